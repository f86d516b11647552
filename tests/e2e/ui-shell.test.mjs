// The full interface's frame against the real program: start-up, screens, toasts, the confirm
// queue, settings saves, browser keys and the layout self-report.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { eventually, readJson, readText, recordInvokes, waitBoot } from "./pages.mjs";

// Opens the main window's address; `full` then goes on to the full interface whatever the mode.
async function open(browser, app, { viewport = { width: 1080, height: 780 }, storage = {}, full = false } = {}) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript((kv) => {
    for (const [k, v] of Object.entries(kv)) localStorage.setItem(k, v);
  }, storage);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(app.url);
  if (full) await page.goto(app.origin + "/index.html");
  return { context, page, errors };
}

describe("full interface frame", () => {
  let browser, app, page, errors, invoked;

  before(async () => {
    browser = await launchBrowser();
    app = await startApp();
    ({ page, errors } = await open(browser, app));
    invoked = recordInvokes(page);
    await waitBoot(page);
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test("starts through the bridge and reports its milestones", async () => {
    const diag = await eventually(() => {
      const t = readText(app, "diag.log");
      return /C:boot-ok subs=\d+/.test(t) && t;
    }, 10000, "diag.log with the boot milestone");
    // Each diag call is its own task on the native side, so lines may land out of order.
    for (const m of ["A:script0-start bridge=ok", "B:bindings-ok", "C:boot-ok subs="]) assert.ok(diag.includes(m), diag);
    const st = await page.evaluate(() => ({ settings: S.settings, dir: S.dir, page: S.page, traffic: S.traffic.length }));
    assert.equal(st.settings.mode, "rule", "settings_get reached the page");
    assert.equal(st.page, "dash");
    assert.equal(st.traffic, 6);
    assert.equal(await page.locator("#page-dash").isVisible(), true);
    assert.deepEqual(errors, []);
  });

  test("the sidebar switches screens and marks its entry", async () => {
    for (const k of ["proxy", "subs", "landing", "conn", "tools", "dash"]) {
      await page.click(`.sb-item[data-page="${k}"]`);
      assert.equal(await page.locator("#page-" + k).isVisible(), true, k);
      assert.equal(await page.locator(".page:not([hidden])").count(), 1, k);
      assert.match(await page.getAttribute(`.sb-item[data-page="${k}"]`, "class"), /\bon\b/, k);
      assert.equal(await page.locator(".sb-item.on").count(), 1, k);
    }
    await page.evaluate(() => go("general"));
    assert.equal(await page.locator("#page-general").isVisible(), true);
    assert.match(await page.getAttribute('.sb-item[data-page="tools"]', "class"), /\bon\b/);
    await page.click("#btnGenBack");
    assert.equal(await page.locator("#page-tools").isVisible(), true);
    await page.click("#sbFoot");
    assert.equal(await page.locator("#page-subs").isVisible(), true);
    await page.click('.sb-item[data-page="dash"]');
    await eventually(() => readText(app, "diag.log").includes("GO:subs"), 5000, "GO milestone");
  });

  test("a toast shows as text, replaces the last one and goes into the record", async () => {
    await page.evaluate(() => {
      S.logUnread = 0;
      toast("第一条", 0);
      toast("<b>第二条</b>\n下一行", 0);
    });
    const t = page.locator("#toast");
    assert.equal(await t.isVisible(), true);
    assert.equal(await t.textContent(), "<b>第二条</b>\n下一行");
    assert.equal(await t.locator("b").count(), 0);
    const rec = await page.evaluate(() => ({ first: S.logs[0].msg, unread: S.logUnread, badge: $("logBadge").textContent }));
    assert.deepEqual(rec, { first: "<b>第二条</b>\n下一行", unread: 2, badge: "2" });
    await page.evaluate(() => toast("很快消失", 300));
    await t.waitFor({ state: "hidden", timeout: 3000 });
    await page.evaluate(() => {
      for (let i = 0; i < 301; i++) toast("第 " + i + " 条", 1);
    });
    const capped = await page.evaluate(() => ({ n: S.logs.length, badge: $("logBadge").textContent }));
    assert.deepEqual(capped, { n: 300, badge: "99+" });
    // "99+" sits on the icon's top-right corner and leaves the icon in sight.
    const g = await page.evaluate(() => {
      const icon = $("btnLogs").querySelector(".ic").getBoundingClientRect();
      const b = $("logBadge").getBoundingClientRect();
      const ox = Math.max(0, Math.min(icon.right, b.right) - Math.max(icon.left, b.left));
      const oy = Math.max(0, Math.min(icon.bottom, b.bottom) - Math.max(icon.top, b.top));
      return { covered: (ox * oy) / (icon.width * icon.height), rightHalf: b.left >= icon.left + icon.width / 2, above: b.top < icon.top };
    });
    assert.ok(g.covered < 0.2 && g.rightHalf && g.above, JSON.stringify(g));
  });

  test("confirm requests queue; Enter is no on a dangerous one", async () => {
    await page.evaluate(() => {
      window.__answers = [];
      askConfirm("删除订阅", "删除「<i>x</i>」？", "删除", true).then((v) => __answers.push(["a", v]));
      askConfirm("第二个", "一行\n两行", "好的", false, "算了").then((v) => __answers.push(["b", v]));
    });
    const mask = page.locator("#askMask");
    await mask.waitFor({ state: "visible" });
    assert.equal(await page.textContent("#askTitle"), "删除订阅");
    assert.equal(await page.textContent("#askMsg"), "删除「<i>x</i>」？");
    assert.match(await page.getAttribute("#askYes", "class"), /danger/);
    await page.keyboard.press("Enter");
    await eventually(() => page.evaluate(() => __answers.length === 1), 2000, "first answer");
    await eventually(async () => (await page.textContent("#askTitle")) === "第二个", 2000, "second dialog");
    assert.equal(await page.textContent("#askNo"), "算了");
    assert.match(await page.getAttribute("#askYes", "class"), /primary/);
    await page.click("#askYes");
    await eventually(() => page.evaluate(() => __answers.length === 2), 2000, "second answer");
    assert.deepEqual(await page.evaluate(() => __answers), [["a", false], ["b", true]]);
    assert.equal(await mask.isVisible(), false);
  });

  test("a settings save writes only the changed key", async () => {
    // The native side changes a key after the page has read its copy.
    const file = path.join(app.dataDir, "settings.json");
    fs.writeFileSync(file, JSON.stringify({ tun: true, allow_lan: true }, null, 2));
    await page.evaluate(() => saveSettings({ toast_seconds: 5 }));
    const s = await eventually(() => {
      const v = readJson(app, "settings.json");
      return v.toast_seconds === 5 && v;
    }, 5000, "settings.json with toast_seconds");
    assert.deepEqual(s, { allow_lan: true, toast_seconds: 5, tun: true });
    assert.deepEqual(invoked.filter((c) => c.cmd === "settings_set").at(-1).args, { v: { toast_seconds: 5 } });
    assert.equal(await page.evaluate(() => S.settings.toast_seconds), 5);
  });

  test("a script error goes into the title and a red bar; the page goes on", async () => {
    await page.evaluate(() => setTimeout(() => {
      throw new Error("试一下");
    }));
    await eventually(async () => (await page.title()).startsWith("ERR "), 3000, "error title");
    assert.match(await page.title(), /^ERR Uncaught Error: 试一下 @\d+$/);
    assert.match(await page.textContent("#errBars"), /^脚本错误：Uncaught Error: 试一下 @\d+$/);
    await page.click('.sb-item[data-page="proxy"]');
    assert.equal(await page.locator("#page-proxy").isVisible(), true);
    await page.evaluate(() => $("errBars").remove());
    await page.click('.sb-item[data-page="dash"]');
  });

  test("the frame's buttons and resize zones call their window commands", async () => {
    const cases = [
      ["#btnMin", "win_min", {}],
      ["#btnMax", "win_max", {}],
      ["#btnClose", "win_close", {}],
      [".rz-se", "ui_resize", { dir: "SouthEast" }],
      [".rz-n", "ui_resize", { dir: "North" }],
      [".rz-w", "ui_resize", { dir: "West" }],
    ];
    for (const [sel, cmd, args] of cases) {
      const from = invoked.length;
      const box = await page.locator(sel).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      await eventually(() => invoked.slice(from).some((c) => c.cmd === cmd), 3000, sel);
      assert.deepEqual(invoked.slice(from).find((c) => c.cmd === cmd).args, args, sel);
    }
    assert.equal(await page.getAttribute("#btnClose", "title"), "关闭到托盘");
  });

  test("browser reload and developer keys are swallowed", async () => {
    await page.evaluate(() => (window.__marker = 1));
    for (const k of ["F5", "Control+r", "Control+Shift+I", "F12", "Control+="]) await page.keyboard.press(k);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__marker), 1);
  });
});

describe("full interface start options", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("ui_mode simple hides the landing and connection screens; qvr.diag writes layout.txt", async () => {
    const app = await startApp({ files: { "settings.json": JSON.stringify({ ui_mode: "simple" }) } });
    try {
      // The simple mode's window opens the simple page; the full page still reads the mode.
      const { page } = await open(browser, app, { storage: { "qvr.diag": "1", "qvr.theme": "light" }, full: true });
      await waitBoot(page);
      assert.equal(await page.getAttribute("html", "data-mode"), "simple");
      assert.equal(await page.getAttribute("html", "data-theme"), "light");
      assert.equal(await page.locator('.sb-item[data-page="landing"]').isVisible(), false);
      assert.equal(await page.locator('.sb-item[data-page="conn"]').isVisible(), false);
      assert.equal(await page.locator('.sb-item[data-page="subs"]').isVisible(), true);
      assert.equal(await page.evaluate(() => localStorage.getItem("qvr.ui_mode")), "simple");
      await eventually(() => readText(app, "layout.txt"), 5000, "layout.txt");
      assert.match(readText(app, "diag.log"), /D:layout content=\d+ view=\d+/);
    } finally {
      await app.stop();
    }
  });

  test("without a bridge every command fails and start-up still completes", async () => {
    const app = await startApp();
    try {
      const context = await browser.newContext();
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(e.message));
      // The page as served, less the shell's script object.
      await page.route("**/index.html*", async (route) => {
        const res = await route.fetch();
        const html = (await res.text()).replace(/<script>(?:(?!<\/script>)[\s\S])*__QV__(?:(?!<\/script>)[\s\S])*<\/script>/, "");
        await route.fulfill({ response: res, body: html });
      });
      await page.goto(app.url);
      await waitBoot(page);
      const st = await page.evaluate(() => ({ bridge: BRIDGE, appVer: S.appVer, mode: S.mode, subs: S.subs.length }));
      assert.deepEqual(st, { bridge: null, appVer: "—", mode: "rule", subs: 0 });
      assert.equal(await page.textContent("#cfgName"), "未导入");
      assert.equal(await page.textContent("#stIp"), "未连接");
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      await app.stop();
    }
  });

  test("without qvr.diag there is no layout report; the theme stays dark", async () => {
    const app = await startApp();
    try {
      const { page } = await open(browser, app, { storage: { "qvr.theme": "blue" } });
      await waitBoot(page);
      assert.equal(await page.getAttribute("html", "data-theme"), "dark");
      assert.equal(await page.getAttribute("html", "data-mode"), null);
      await page.waitForTimeout(900);
      assert.equal(readText(app, "layout.txt"), "");
      assert.doesNotMatch(readText(app, "diag.log"), /D:layout/);
    } finally {
      await app.stop();
    }
  });
});
