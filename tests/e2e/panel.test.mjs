// The tray panel's view (index.html?panel=1, 256×400) against the program with the stand-in core: the
// outbound mode, the system-proxy switch and toggle with what they leave in the registry store, the
// texts while the core is down, and the menu's window and exit entries.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { eventually, missing, proxyKey, readJson, recordInvokes, shot, subscriptionFiles } from "./pages.mjs";
import { nextAnswer } from "./peers.mjs";

describe("the tray panel", () => {
  let browser, app, main, panel, invoked;
  const text = (id) => panel.textContent("#" + id);
  const switches = (v) => fs.writeFileSync(path.join(app.dataDir, "minicore.json"), JSON.stringify(v));
  const swOn = async () => /\bon\b/.test(await panel.getAttribute("#pSwSys", "class"));

  before(async () => {
    browser = await launchBrowser();
    app = await startApp({ files: { ...subscriptionFiles(), "landing.json": JSON.stringify({
      enabled: true, current: "l2",
      items: [{ id: "l2", name: "", server: "203.0.113.7", port: "1080", username: "", password: "", protocol: "socks5", udp: false, latency: 0 }],
    }) } });
    const context = await browser.newContext({ viewport: { width: 1080, height: 780 } });
    main = await context.newPage();
    await main.goto(app.url);
    panel = await context.newPage();
    await panel.setViewportSize({ width: 256, height: 400 });
    invoked = recordInvokes(panel);
    await panel.goto(app.origin + "/index.html?panel=1");
    await panel.waitForFunction(() => document.title === "QuillvaneClash｜panel-ready", null, { timeout: 20000 });
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
  });

  test("the view stands in for the full interface, which stays hidden", async () => {
    assert.equal(await panel.evaluate(() => document.body.className), "panelbody");
    assert.equal(await panel.locator(".app").isVisible(), false);
    for (const id of ["toast", "ctxMenu", "askMask"]) assert.equal(await panel.locator("#" + id).isVisible(), false, id);
    // A dialog or toast asked for in the panel window shows nothing there.
    assert.equal(await panel.evaluate(() => askConfirm("删除订阅", "x", "删除", true)), false);
    await panel.evaluate(() => toast("panel toast", 0));
    assert.equal(await panel.locator("#toast").isVisible(), false);
    assert.equal(await main.locator("#pWrap").count(), 0, "the main window has no panel view");
    await eventually(async () => (await text("pSub")) === "测试订阅", 8000, "the subscription row");
    assert.equal(await text("pLanding"), "203.0.113.7 · 出口锁定", "a nameless landing shows its server");
    const box = await panel.evaluate(() => {
      const r = document.getElementById("pWrap").getBoundingClientRect();
      return [r.width, r.height, document.documentElement.scrollHeight];
    });
    assert.deepEqual(box, [256, 400, 400]);
  });

  test("modes switch through the core and a refused switch keeps the previous entry", async () => {
    const selected = () => panel.$$eval("#pSegs button.on", (b) => b.map((x) => x.dataset.m));
    await panel.click('#pSegs button[data-m="global"]');
    assert.deepEqual(await selected(), ["global"]);
    await eventually(() => readJson(app, "settings.json").mode === "global", 5000, "mode global stored");
    await app.waitForLog(/\[mode\] 已切换为 global/);
    await panel.click('#pSegs button[data-m="direct"]');
    await eventually(() => readJson(app, "settings.json").mode === "direct", 5000, "mode direct stored");
    // The setting is stored before the core is asked: the refusal switch must wait for the core's answer.
    await app.waitForLog(/\[mode\] 已切换为 direct/);

    switches({ ignore_mode: true });
    await panel.click('#pSegs button[data-m="rule"]');
    // A slow tick may read the mode while the native side briefly holds the refused one: the next one
    // corrects it.
    await eventually(async () => (await selected())[0] === "direct" && readJson(app, "settings.json").mode === "direct" &&
      invoked.some((c) => c.cmd === "mode_set" && c.args.mode === "rule"), 14000, "the previous entry back").catch(async (e) => {
      const calls = invoked.filter((c) => c.cmd.startsWith("mode")).map((c) => c.cmd + " " + (c.args.mode || ""));
      const log = app.log().split("\n").filter((l) => /\[(mode|core|config)\]/.test(l)).slice(-12);
      throw new Error([e.message, "shown " + (await selected()), "stored " + readJson(app, "settings.json").mode, ...calls.slice(-6), ...log].join("\n  "));
    });
    await panel.waitForTimeout(1000);
    assert.deepEqual(await selected(), ["direct"]);
    switches({});
  });

  test("the switch and the toggle turn the system proxy on and off", async () => {
    await panel.click("#pSwSys");
    await eventually(() => proxyKey(app).ProxyEnable === 1, 5000, "ProxyEnable 1");
    assert.equal(proxyKey(app).ProxyServer, "127.0.0.1:17890");
    await eventually(async () => (await text("pState")) === "代理已开启", 4000, "state text on");
    assert.equal((await text("pToggle")).trim(), "关闭代理");
    assert.match(await panel.getAttribute("#pDot", "class"), /\bon\b/);
    await eventually(async () => / (B|KB|MB)\/s$/.test(await text("pUp")) && / (B|KB|MB)\/s$/.test(await text("pDown")), 4000, "rates");
    assert.match(await text("pTotal"), /^\d+(\.\d+)? (B|KB|MB|GB)$/);
    assert.equal(await panel.getAttribute("#pIp", "class"), "pip");
    await shot(panel, "panel-on-256x400");

    const from = invoked.length;
    await panel.evaluate(() => {
      $("pToggle").click();
      $("pToggle").click();
    });
    await eventually(() => proxyKey(app).ProxyEnable === 0, 5000, "ProxyEnable 0");
    await panel.waitForTimeout(500);
    const sets = invoked.slice(from).filter((c) => c.cmd === "sys_proxy_set");
    assert.deepEqual(sets.map((c) => c.args), [{ enable: false }], "a second click while busy does nothing");
    // Core running, proxy off: no rates, but the amount since switch-on still shows.
    await eventually(async () => (await text("pState")) === "代理未开启" && !(await swOn()) && (await text("pUp")) === "—", 4000, "off again");
    assert.equal(await text("pDown"), "—");
    assert.match(await text("pTotal"), /^\d+(\.\d+)? (B|KB|MB|GB)$/);
    await shot(panel, "panel-off-256x400");
  });

  test("with the core down nothing is counted; a core that will not start leaves the proxy alone", async () => {
    await main.evaluate(() => raw("core_stop"));
    switches({ fail_starts: -1, fail_text: "测试：启动失败" });
    await eventually(async () => (await text("pIp")) === "未连接", 5000, "IP line idle");
    assert.equal(await panel.getAttribute("#pIp", "class"), "pip idle");
    for (const id of ["pUp", "pDown", "pTotal"]) assert.equal(await text(id), "—", id);
    await shot(panel, "panel-core-down-256x400");

    const from = invoked.length;
    await panel.click("#pToggle");
    await eventually(() => invoked.slice(from).some((c) => c.cmd === "core_start"), 3000, "core_start called");
    await eventually(async () => (await text("pToggle")).trim() === "开启代理" && !(await panel.evaluate(() => P.busy)), 10000, "toggle back");
    // The fast tick may paint the switch off while its start is still failing: the test switches go
    // back only once that start has answered.
    const started = nextAnswer(panel, "core_start");
    await panel.click("#pSwSys");
    assert.equal((await started).ok, false);
    await eventually(async () => invoked.slice(from).filter((c) => c.cmd === "core_start").length === 2 && !(await swOn()), 10000, "switch back off: " + JSON.stringify(invoked.slice(from).filter((c) => !["diag", "get_traffic", "stats_get", "core_status", "sys_proxy_get"].includes(c.cmd))));
    assert.deepEqual(invoked.slice(from).filter((c) => c.cmd === "sys_proxy_set"), [], "sys_proxy_set never called");
    assert.equal(proxyKey(app).ProxyEnable ?? 0, 0);

    switches({});
    await main.evaluate(() => raw("core_start"));
    await eventually(async () => (await text("pIp")) !== "未连接", 6000, "the core back");
  });

  test("开启代理 right after the core stopped starts it before it points the proxy at it", async () => {
    assert.equal(proxyKey(app).ProxyEnable ?? 0, 0);
    await main.evaluate(() => raw("core_stop"));
    // At once: the panel's own reading of the core may still say it runs.
    const from = invoked.length;
    await panel.click("#pToggle");
    await eventually(() => proxyKey(app).ProxyEnable === 1, 10000, "ProxyEnable 1");
    assert.equal(await main.evaluate(() => raw("core_status")), true, "a core behind the proxy");
    const cmds = invoked.slice(from).map((c) => c.cmd);
    assert.ok(cmds.includes("core_start") && cmds.indexOf("core_start") < cmds.indexOf("sys_proxy_set"), cmds.join(" "));
    await eventually(async () => (await text("pToggle")).trim() === "关闭代理" && (await text("pIp")) !== "未连接", 5000, "shown on");
    await shot(panel, "panel-core-started-256x400");
    await panel.click("#pToggle");
    await eventually(() => proxyKey(app).ProxyEnable === 0, 5000, "ProxyEnable 0");
  });

  test("Escape and 打开主界面 hide the panel; 打开主界面 shows the main window", async (t) => {
    const gaps = await missing(panel, ["win_show", "panel_hide"]);
    if (gaps.length) return t.skip("the window commands are not in this build yet: " + gaps.join(", "));
    const visible = (page) => page.evaluate(() => window.__QV__.window.getCurrent().isVisible());
    await panel.evaluate(() => window.__QV__.window.getCurrent().show());
    assert.equal(await visible(panel), true);
    await panel.keyboard.press("Escape");
    await eventually(async () => !(await visible(panel)), 3000, "panel hidden by Escape");

    await main.evaluate(() => window.__QV__.window.getCurrent().hide());
    await panel.evaluate(() => window.__QV__.window.getCurrent().show());
    assert.equal(await visible(main), false);
    await panel.click("#pMain");
    await eventually(async () => (await visible(main)) && !(await visible(panel)), 5000, "main shown, panel hidden");
    const calls = invoked.filter((c) => c.cmd === "win_show" || c.cmd === "panel_hide").map((c) => c.cmd);
    assert.deepEqual(calls.slice(-2), ["win_show", "panel_hide"]);
  });

  test("退出Quillvane ends the program", async (t) => {
    // Asking app_exit whether it is there would end the program: the window commands come together.
    if ((await missing(panel, ["panel_hide"])).length) return t.skip("app_exit and the window commands are not in this build yet");
    await panel.click("#pExit");
    const { code } = await app.exited;
    assert.equal(code, 0);
    assert.equal(proxyKey(app).ProxyEnable ?? 0, 0);
  });
});

describe("the same page without panel=1", () => {
  test("shows the full interface and no panel view", async () => {
    const browser = await launchBrowser();
    const app = await startApp();
    try {
      const page = await browser.newPage();
      await page.goto(app.url);
      await page.waitForFunction(() => document.title === "QuillvaneClash｜boot-ok", null, { timeout: 20000 });
      assert.equal(await page.locator("#pWrap").count(), 0);
      assert.notEqual(await page.evaluate(() => document.body.className), "panelbody");
      assert.equal(await page.locator(".app").isVisible(), true);
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
