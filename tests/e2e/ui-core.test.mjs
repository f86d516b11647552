// The full interface against the program with the stand-in core: polling shows the core's state,
// node names stay text, the 700 ms race keeps a stalled controller from clearing anything, and the
// core watch speaks up when the core hangs or dies.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { bootOnSubscription, eventually, recordInvokes, settled, shot } from "./pages.mjs";

const EVIL = "<img src=x onerror=window.__pwned=1>🇭🇰 香港";
const SUB_YAML = `proxies:
  - {name: '${EVIL}', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇯🇵 日本 02', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇺🇸 美国 03', type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ['${EVIL}', '🇯🇵 日本 02', '🇺🇸 美国 03']}
rules:
  - MATCH,节点选择
`;
const INDEX = {
  active: "s1",
  items: [{ id: "s1", name: "测试订阅", url: "https://example.com/sub", updated: Math.floor(Date.now() / 1000) - 7200, nodes: 3, groups: 1,
            flow_used: null, flow_total: null, flow_expire: null }],
};

describe("full interface with the core", () => {
  let browser, app, page, invoked;
  const switches = (v) => fs.writeFileSync(path.join(app.dataDir, "minicore.json"), JSON.stringify(v));
  const dialogTitle = () => page.evaluate(() => ($("askMask").hidden ? "" : $("askTitle").textContent));

  before(async () => {
    browser = await launchBrowser();
    app = await startApp();
    fs.mkdirSync(path.join(app.dataDir, "subs"), { recursive: true });
    fs.writeFileSync(path.join(app.dataDir, "subs", "index.json"), JSON.stringify(INDEX, null, 2));
    fs.writeFileSync(path.join(app.dataDir, "subs", "s1.yaml"), SUB_YAML);
    const context = await browser.newContext({ viewport: { width: 1080, height: 780 } });
    page = await context.newPage();
    invoked = recordInvokes(page);
    await bootOnSubscription(page, app);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test("polling finds the running core and shows it", async () => {
    await eventually(() => page.evaluate(() => S.running && S.version !== "—" && S.mem > 0 && S.groups.length > 0), 15000, "core state in S");
    await page.click('.sb-item[data-page="tools"]');
    await eventually(async () => (await page.textContent("#toolState")) === "运行中", 5000, "tools state");
    assert.match(await page.textContent("#toolVer"), /\S/);
    assert.notEqual(await page.textContent("#toolVer"), "—");
    await page.click('.sb-item[data-page="dash"]');
    await eventually(async () => Number(await page.textContent("#memNum")) > 0, 7000, "memory on the dashboard");
    assert.match(await page.getAttribute("#sbDot", "class"), /\bon\b/);
    assert.equal(await page.textContent("#dashConnBody"), "暂无活动连接");
    assert.equal(await page.textContent("#sbSubName"), "测试订阅");
    assert.equal(await page.textContent("#cfgName"), "测试订阅");
  });

  test("a node name holding markup is shown as text", async () => {
    await eventually(async () => (await page.textContent("#dashGroups")).includes(EVIL), 8000, "group card");
    assert.equal(await page.locator("#dashGroups img").count(), 0);
    assert.equal(await page.locator("#dashGroups .grp-now").first().textContent(), EVIL);
    await page.click('.sb-item[data-page="proxy"]');
    // The screen may have settled on GLOBAL while the set-up's empty core ran; the tab picks the group.
    await page.click('#groupTabs button[data-group="节点选择"]');
    await eventually(() => page.locator("#proxyGrid .node-card").count(), 5000, "node cards");
    const cards = await page.$$eval("#proxyGrid .node-card", (els) => els.map((c) => [c.dataset.name, c.querySelector(".nc-name").textContent]));
    for (const [name, text] of cards) assert.equal(text, name);
    const names = cards.map((c) => c[0]);
    assert.ok([EVIL, "🇯🇵 日本 02", "🇺🇸 美国 03"].every((n) => names.includes(n)), JSON.stringify(names));
    assert.match(await page.textContent("#proxySub"), /^节点选择 · \d+ 个节点 · 当前 /);
    assert.ok((await page.textContent("#proxySub")).endsWith("当前 " + EVIL));
    assert.equal(await page.locator("#page-proxy img, #page-dash img:not(.play-btn img)").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    for (const [w, h] of [[1080, 780], [900, 620]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const k of ["dash", "proxy", "subs"]) {
        await page.click(`.sb-item[data-page="${k}"]`);
        await settled(page);
        await shot(page, `core-${k}-${w}x${h}`);
      }
    }
    await page.setViewportSize({ width: 1080, height: 780 });
  });

  test("a stalled controller: queries give up after 700 ms, nothing is cleared", async () => {
    switches({ controller: "stall" });
    const r = await page.evaluate(async () => {
      const t0 = performance.now();
      const err = await inv("nodes_list").then(() => null, (e) => e);
      return { err, ms: performance.now() - t0 };
    });
    assert.equal(r.err, "timeout");
    assert.ok(r.ms >= 650 && r.ms < 3000, String(r.ms));
    // Two full rounds of every ticker while the controller stays silent.
    await page.waitForTimeout(7000);
    const st = await page.evaluate(() => ({ running: S.running, groups: S.groups, hasNode: Object.keys(S.proxies).length > 0 }));
    assert.deepEqual(st, { running: true, groups: ["节点选择", "GLOBAL"], hasNode: true });
    assert.ok((await page.textContent("#dashGroups")).includes(EVIL));
    assert.equal(await dialogTitle(), "", "a stall that still accepts is not an alert");
  });

  test("a controller that stops accepting: 内核无响应, quiet again once it answers", async () => {
    switches({ controller: "closed" });
    await eventually(async () => (await dialogTitle()) === "内核无响应", 12000, "the unresponsive dialog");
    assert.equal(
      await page.textContent("#askMsg"),
      "Quillvane内核（mihomo）还在，但控制接口没有响应，可能卡住了。\n现在界面上的连接、切换节点、修改设置都不会生效 —— 真正干活的是内核。",
    );
    await page.click("#askNo");
    switches({ controller: "normal" });
    await eventually(() => page.evaluate(() => coreAlertAt === 0), 12000, "the watch back to quiet");
  });

  test("killing the core brings up 内核已退出; a restart from the dialog brings it back", async () => {
    const pid = Number([...app.log().matchAll(/\[core\] 启动 PID (\d+)/g)].at(-1)[1]);
    const from = invoked.length;
    process.kill(pid, "SIGKILL");
    await eventually(async () => (await dialogTitle()) === "内核已退出", 8000, "the dead-core dialog");
    assert.ok(invoked.slice(from).some((c) => c.cmd === "win_show"), "the main window is brought out");
    assert.equal(
      await page.textContent("#askMsg"),
      "Quillvane内核（mihomo）已经不在了，可能被其他工具或任务管理器结束。\n现在界面上的连接、切换节点、修改设置都不会生效 —— 真正干活的是内核。",
    );
    assert.equal(await page.textContent("#askYes"), "重启内核");
    await shot(page, "core-dead-dialog-1080x780");
    await page.click("#askNo");
    // No second alert within the gap, one as soon as the gap has passed.
    await page.waitForTimeout(6500);
    assert.equal(await dialogTitle(), "");
    await page.evaluate(() => (coreAlertAt -= CORE_ALERT_GAP));
    await eventually(async () => (await dialogTitle()) === "内核已退出", 8000, "the alert after the gap");
    await page.click("#askYes");
    const shown = await eventually(async () => { const t = await page.textContent("#toast"); return t && t !== "内核已重启" && !t.startsWith("重启失败") ? false : t; }, 15000, "the restart toast");
    assert.equal(shown, "内核已重启");
    await eventually(() => page.evaluate(() => S.running && coreAlertAt === 0), 5000, "running again");
    assert.equal(await dialogTitle(), "");
  });
});
