// Screenshots of the main screens at the window's default and smallest sizes, in both themes, kept
// in output/ as test output; every screen must fit its width.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { assertNoOverflow, settled, shot, waitBoot } from "./pages.mjs";

const SIZES = [
  [1080, 780],
  [900, 620],
];
const SCREENS = ["dash", "proxy", "subs", "landing", "conn", "tools", "general"];

describe("screens at the window sizes", () => {
  let browser, app, page;
  before(async () => {
    browser = await launchBrowser();
    app = await startApp();
    const context = await browser.newContext({ viewport: { width: SIZES[0][0], height: SIZES[0][1] } });
    page = await context.newPage();
    await page.goto(app.url);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  for (const theme of ["dark", "light"]) {
    test(`every screen fits, ${theme} theme`, async () => {
      await page.evaluate((t) => localStorage.setItem("qvr.theme", t), theme);
      await page.reload();
      await waitBoot(page);
      assert.equal(await page.getAttribute("html", "data-theme"), theme);
      for (const [w, h] of SIZES) {
        await page.setViewportSize({ width: w, height: h });
        for (const k of SCREENS) {
          await page.evaluate((k) => go(k), k);
          await settled(page);
          await assertNoOverflow(page, assert, `${k} ${w}x${h} ${theme}`);
          await shot(page, `${theme}-${k}-${w}x${h}`);
        }
        await page.evaluate(() => {
          go("dash");
          askConfirm(
            "内核已退出",
            "Quillvane内核（mihomo）已经不在了，可能被其他工具或任务管理器结束。\n现在界面上的连接、切换节点、修改设置都不会生效 —— 真正干活的是内核。",
            "重启内核",
            false,
            "暂不处理",
          );
          toast("内核已重启", 0);
        });
        await settled(page);
        await shot(page, `${theme}-confirm-${w}x${h}`);
        await page.click("#askNo");
        await page.evaluate(() => ($("toast").hidden = true));
      }
    });
  }
});
