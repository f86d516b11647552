// Texts the user needs are never cut without a way to read them: on the subscription screen (a long
// name, the usage line and the expiry date) at the 900×620 minimum and at 1080×780, and on the
// update notice while a download stalls, every text cut short shows its whole text as a tooltip.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { serviceFixture } from "./account-pages.mjs";
import { cutWithoutTip, eventually, themeShots } from "./pages.mjs";
import { subYaml } from "./peers.mjs";

const SIZES = [[900, 620], [1080, 780]];
const GIB = 1073741824;
const EXPIRE = Math.floor(Date.UTC(2030, 0, 15, 12) / 1000);

function files() {
  const now = Math.floor(Date.now() / 1000);
  const item = (id, name, extra) => ({ id, name, url: "https://example.com/" + id, updated: now - 7200, nodes: 5000, groups: 12,
                                       flow_used: null, flow_total: null, flow_expire: null, ...extra });
  return {
    "subs/index.json": JSON.stringify({
      active: "s1",
      items: [
        item("s1", "🚀 主力机场 · 香港日本新加坡美国全球高速专线订阅（季付）", { flow_used: 187 * GIB, flow_total: 200 * GIB, flow_expire: EXPIRE }),
        item("s2", "备用订阅", { flow_used: 5 * GIB, flow_total: 0, flow_expire: EXPIRE }),
      ],
    }),
    "subs/s1.yaml": subYaml("节点", 2),
    "subs/s2.yaml": subYaml("备用", 2),
  };
}

describe("cut texts carry their whole text", () => {
  const fx = serviceFixture({ files, clock: true });

  test("subscription cards: the expiry date whole at both sizes, every cut text with its tooltip", async () => {
    const { page } = fx;
    await page.click(".sb-item[data-page=subs]");
    await page.waitForSelector('.sub-card[data-id="s1"]');
    for (const [w, h] of SIZES) {
      await page.setViewportSize({ width: w, height: h });
      await eventually(() => page.evaluate((w) => window.innerWidth === w, w), 3000, "the new size");
      const dates = await page.$$eval(".sub-card[data-id] .sub-foot", (els) => els.map((e) => e.textContent));
      for (const d of dates) assert.match(d, /2030-01-15 到期/, `${w}×${h}: the expiry in the card foot`);
      const expiry = await page.$$eval(".sub-card[data-id] .sub-exp", (els) => els.map((e) => [e.textContent, e.scrollWidth <= e.clientWidth]));
      assert.deepEqual(expiry, [[" · 2030-01-15 到期", true], [" · 2030-01-15 到期", true]], `${w}×${h}: the expiry fits`);
      assert.deepEqual(await cutWithoutTip(page, ["#page-subs", "#sidebar"]), [], `${w}×${h}: cut texts without their tooltip`);
      if (w === 900) await themeShots(page, "subs-card-900x620");
    }
  });

  test("the update notice while the download stalls: the stall text whole", async () => {
    const { page, fake } = fx;
    const FILE = "/files/Quillvane-2.0.90.exe";
    const manifest = JSON.stringify({ 版本: "2.0.90", 说明: "修复连接问题", 大小: 8 * 1048576, 强制: false, 文件: FILE, sha256: "0".repeat(64) });
    await fake.patchState({ update: { manifest, files: { [FILE]: { size: 8 * 1048576, prefix: "MZ" } } } });
    await page.setViewportSize({ width: 900, height: 620 });
    await page.click(".sb-item[data-page=tools]");
    await page.clock.fastForward(11000);
    await eventually(() => page.isVisible("#sbUpd"), 15000, "the notice");
    await fake.fault({ server: "update", path: FILE, kind: "stall", ms: 60000, send: 0, status: 200, body: "MZ" + "x".repeat(4094), content_type: "application/octet-stream" });
    await page.click("#sbUpd");
    await eventually(async () => (await page.textContent("#updTitle")) === "下载中 0%", 8000, "connected");
    await page.clock.fastForward(15000);
    await eventually(async () => /^已等 1[5-9] 秒，仍未收到数据$/.test(await page.textContent("#updDesc")), 5000, "the stall text");
    const desc = await page.$eval("#updDesc", (e) => [e.scrollWidth <= e.clientWidth, e.getBoundingClientRect().bottom <= e.closest("#sbUpd").getBoundingClientRect().bottom]);
    assert.deepEqual(desc, [true, true], "the stall text shows whole inside the notice");
    assert.deepEqual(await cutWithoutTip(page, ["#sidebar", "#page-tools"]), [], "cut texts without their tooltip");
    await themeShots(page, "update-notice-stalled");
  });
});
