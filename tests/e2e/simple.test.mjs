// The simple interface (ui_mode "simple", 480×680) against the program with the stand-in core: the
// ring as the system proxy's switch, the lines with their latency test, the subscription screen's
// import by address with its usage bar, the static IP drawer, the settings drawer, the watches, a core
// that dies or will not start under the ring, the must-accept disclaimer and auto-connect at start.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { eventually, lastCorePid, missing, proxyKey, readJson, recordInvokes, shot, subscriptionFiles } from "./pages.mjs";
import { getThrough, subFiles } from "./peers.mjs";

const SIMPLE = { ui_mode: "simple", disclaimer_version: "1.0" };
const GiB = 1073741824;
const IMPORTED_YAML = `proxies:
  - {name: '🇸🇬 新加坡 A', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇺🇸 美国 B', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '剩余流量：30 GB', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '<b>粗体</b> C', type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 手动选择, type: select, proxies: ['🇸🇬 新加坡 A', '🇺🇸 美国 B', '剩余流量：30 GB', '<b>粗体</b> C', DIRECT]}
rules:
  - MATCH,手动选择
`;

// A subscription server on loopback: /sub/a answers the YAML with a usage header of 7.5 of 10 GiB.
async function subServer() {
  const srv = http.createServer((req, res) => {
    if (!req.url.startsWith("/sub/a")) return res.writeHead(404).end();
    res.writeHead(200, {
      "Content-Type": "text/yaml; charset=utf-8",
      "subscription-userinfo": `upload=${GiB / 2}; download=${7 * GiB}; total=${10 * GiB}; expire=0`,
      "profile-name": "loopback-sub",
    });
    res.end(IMPORTED_YAML);
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${srv.address().port}/sub/a`, close: () => srv.close() };
}

const toastOn = (page) => page.evaluate(() => ($("toast").classList.contains("on") ? $("toast").textContent : ""));
const toastIs = (page, want, ms = 6000) => eventually(async () => (await toastOn(page)) === want, ms, "toast " + want);

// The ring's face as the user sees it: its title and its hint.
const ringFace = (page) =>
  page.evaluate(() => {
    const f = [...document.querySelectorAll("#ringBtn .face")].find((el) => getComputedStyle(el).display !== "none");
    return f ? [f.querySelector(".r-t").textContent, f.querySelector(".r-s").textContent] : null;
  });

// Waits until the ring is no longer busy and its change of face has ended (before screenshots).
const ringSettled = (page) =>
  eventually(() => page.evaluate(() => !$("ringBtn").classList.contains("busy") && !$("ringBtn").getAnimations({ subtree: true }).length), 5000, "the ring settled");

async function openSimple(browser, app, viewport = { width: 480, height: 680 }) {
  const page = await (await browser.newContext({ viewport })).newPage();
  const invoked = recordInvokes(page);
  await page.goto(app.url);
  assert.match(page.url(), /\/simple\/index\.html$/);
  await page.waitForFunction(() => document.documentElement.dataset.boot === "ok", null, { timeout: 20000 });
  return { page, invoked };
}

// One program in the simple mode with its window (booted) for the tests of a describe block, and a
// loopback peer started first; the answer's fields are there once before() has run.
function simpleFixture(files, startPeer) {
  const fx = {};
  before(async () => {
    fx.peer = await startPeer();
    fx.browser = await launchBrowser();
    fx.app = await startApp({ files: { "settings.json": JSON.stringify(SIMPLE), ...files } });
    Object.assign(fx, await openSimple(fx.browser, fx.app));
  });
  after(async () => {
    await fx.browser?.close();
    await fx.app?.stop();
    fx.peer?.close();
  });
  return fx;
}

describe("the simple interface", () => {
  let app, page, invoked, subs;
  const text = (sel) => page.textContent(sel);
  const toastText = () => toastOn(page);
  const waitToast = (want, ms) => toastIs(page, want, ms);
  const switches = (v) => fs.writeFileSync(path.join(app.dataDir, "minicore.json"), JSON.stringify(v));

  const fx = simpleFixture(subscriptionFiles("家里的订阅"), subServer);
  before(() => ({ app, page, invoked, peer: subs } = fx));

  test("the home screen at rest", async () => {
    assert.equal(await page.title(), "QuillvaneClash 简化版");
    assert.equal(await page.evaluate(() => document.body.classList.contains("offline")), true);
    assert.equal(await text("#clock"), "00:00:00");
    assert.equal(await text("#subName"), "家里的订阅");
    assert.equal(await text("#landName"), "不使用");
    assert.equal(await text("#accName"), "未登录");
    assert.equal(await page.locator("#svcList .svc").count(), 9);
    assert.equal(await page.locator("#svcList .svc.ok, #svcList .svc.bad").count(), 0, "sites neutral while off");
    await eventually(async () => (await text("#nodeName")) !== "未选择", 6000, "the lines loaded");
    await shot(page, "simple-home-off-480x680");
  });

  test("the ring connects and disconnects the system proxy; two quick clicks send one call", async () => {
    const from = invoked.length;
    await page.evaluate(() => {
      $("ringBtn").click();
      $("ringBtn").click();
    });
    await eventually(() => proxyKey(app).ProxyEnable === 1, 5000, "ProxyEnable 1");
    assert.equal(proxyKey(app).ProxyServer, "127.0.0.1:17890");
    await waitToast("已连接");
    assert.equal(invoked.slice(from).filter((c) => c.cmd === "sys_proxy_set").length, 1);
    assert.match(await page.getAttribute("#ringBtn", "class"), /\bon\b/);
    assert.equal(await page.evaluate(() => document.body.classList.contains("offline")), false);
    await eventually(async () => (await text("#clock")) >= "00:00:02", 5000, "the clock counting");
    assert.match(await text("#spDown"), /^\d+(\.\d+)? (B|KB|MB)\/s$/);
    assert.ok(invoked.slice(from).some((c) => c.cmd === "service_check"), "sites checked on connect");
    await shot(page, "simple-home-on-480x680");

    await page.click("#ringBtn");
    await eventually(() => proxyKey(app).ProxyEnable === 0, 5000, "ProxyEnable 0");
    await waitToast("已断开");
    assert.equal(await text("#clock"), "00:00:00");
    assert.equal(await text("#ipText"), "—");
    assert.equal(await text("#spSum"), "0 B");
  });

  test("a proxy switched elsewhere reaches the ring within 2.5 s", async () => {
    await page.evaluate(() => inv("sys_proxy_set", { enable: true }));
    await eventually(async () => /\bon\b/.test(await page.getAttribute("#ringBtn", "class")), 4000, "ring on");
    await page.evaluate(() => inv("sys_proxy_set", { enable: false }));
    await eventually(async () => !/\bon\b/.test(await page.getAttribute("#ringBtn", "class")), 4000, "ring off");
  });

  test("a core on its fallback configuration refuses to connect", async () => {
    switches({ fail_starts: 1, fail_text: "测试：配置坏了" });
    await page.evaluate(() => inv("core_restart").catch(() => {}));
    await eventually(() => page.evaluate(() => inv("core_degraded").then((r) => !!r)), 10000, "the core degraded");
    const from = invoked.length;
    await page.click("#ringBtn");
    await waitToast("订阅配置无法识别，请先在设置里切换订阅");
    assert.equal(invoked.slice(from).filter((c) => c.cmd === "sys_proxy_set").length, 0);
    assert.equal(proxyKey(app).ProxyEnable ?? 0, 0);
    switches({});
    await page.evaluate(() => inv("core_restart"));
    await eventually(() => page.evaluate(() => inv("core_degraded").then((r) => !r)), 10000, "the core healthy");
  });

  test("lines: the list, a switch, a refused switch put back, the latency test and the sort", async () => {
    await page.click("#rowNode");
    await eventually(() => page.locator("#ndList .item").count(), 6000, "line rows");
    assert.match(await text("#ndList .list-h"), /^共 \d+ 条 · 点一下切换$/);
    const names = await page.$$eval("#ndList .item-n", (els) => els.map((e) => e.textContent));
    assert.ok(names.includes("🇭🇰 香港 01") && names.includes("🇯🇵 日本 02"), JSON.stringify(names));
    assert.ok(!names.includes("DIRECT") && !names.includes("REJECT"));

    const cur = await page.evaluate(() => S.curNode);
    const other = ["🇯🇵 日本 02", "🇭🇰 香港 01"].find((n) => n !== cur);
    const back = ["🇯🇵 日本 02", "🇭🇰 香港 01"].find((n) => n !== other);
    await page.locator("#ndList .item", { hasText: other }).click();
    await waitToast("已切换到 " + other);
    assert.equal(await text("#nodeName"), other);
    const group = await page.evaluate(() => S.group);
    const now = await page.evaluate((g) => inv("nodes_list").then((m) => m[g].now), group);
    assert.equal(now, other);

    switches({ controller: "closed" });
    await page.waitForTimeout(500);
    await page.locator("#ndList .item", { hasText: back }).click();
    await eventually(async () => (await page.evaluate(() => S.curNode)) === other, 8000, "the line put back");
    assert.equal(await page.locator("#ndList .item.cur .item-n").textContent(), other);
    switches({ delays: { "🇭🇰 香港 01": 420, "🇯🇵 日本 02": 90, GLOBAL: 50, 节点选择: 60 } });
    await page.waitForTimeout(700);

    await page.click("#ndSpeed");
    await eventually(async () => (await toastText()).startsWith("测速完成 · "), 15000, "the test done");
    const lat = await page.$$eval("#ndList .item", (els) => els.map((e) => [e.querySelector(".item-n").textContent, e.querySelector(".lat").textContent, e.querySelector(".lat").className]));
    const of = (n) => lat.find((r) => r[0] === n);
    assert.deepEqual(of("🇯🇵 日本 02").slice(1), ["90 ms", "lat fast"]);
    assert.deepEqual(of("🇭🇰 香港 01").slice(1), ["420 ms", "lat mid"]);
    assert.equal(await text("#lineInfo"), other + " · " + (other === "🇯🇵 日本 02" ? 90 : 420) + " ms");
    await page.click("#ndSort");
    await waitToast("已按延迟从低到高排序");
    const sorted = await page.$$eval("#ndList .item-n", (els) => els.map((e) => e.textContent));
    assert.ok(sorted.indexOf("🇯🇵 日本 02") < sorted.indexOf("🇭🇰 香港 01"), JSON.stringify(sorted));
    await shot(page, "simple-lines-480x680");
    switches({});
    await page.click("#ndBack");
  });

  test("subscriptions: a bad address is refused, an import by address becomes the active one with its usage", async () => {
    await page.click("#rowSub");
    await eventually(() => page.locator("#sbList .item").count(), 5000, "subscription rows");
    assert.equal(await text("#sbList .list-h"), "已导入 · 1 条");
    assert.equal((await text("#sbList .item.cur .item-r")).trim(), "2 线路 · 使用中");
    await page.fill("#sbUrl", "ftp://example.com/x");
    await page.click("#sbAdd");
    await waitToast("请粘贴 http(s) 开头的订阅链接");

    await page.fill("#sbUrl", "  " + subs.url + "  ");
    await page.click("#sbAdd");
    await waitToast("订阅已导入", 15000);
    assert.equal(await page.inputValue("#sbUrl"), "");
    assert.equal(await text("#sbAdd"), "导入");
    await eventually(async () => (await text("#sbList .list-h")) === "已导入 · 2 条", 5000, "two subscriptions");
    const active = await text("#sbList .item.cur .item-n");
    assert.notEqual(active, "家里的订阅");
    assert.equal(await text("#subName"), active);
    assert.equal(await page.evaluate(() => $("subFlow").hidden), false, "the home row shows the usage");
    assert.equal(await text("#subFlowText"), "75% · 剩 2.5G");
    assert.match(await page.getAttribute("#subFlow", "class"), /\bwarn\b/);
    await shot(page, "simple-subs-480x680");

    // The lines follow the new subscription; its notice entry and DIRECT are no lines, markup is text.
    await eventually(async () => (await page.evaluate(() => S.nodes)).includes("<b>粗体</b> C"), 8000, "the new lines");
    const lines = await page.evaluate(() => S.nodes);
    assert.ok(!lines.includes("剩余流量：30 GB") && !lines.includes("DIRECT"), JSON.stringify(lines));

    await page.locator("#sbList .item", { hasText: "家里的订阅" }).click();
    await waitToast("已切换订阅");
    await eventually(async () => (await text("#sbList .item.cur .item-n")) === "家里的订阅", 5000, "switched back");
    assert.equal(readJson(app, "subs/index.json").active, "s1");
    await eventually(() => page.evaluate(() => $("subFlow").hidden), 4000, "no usage data, no bar");
    await page.click("#sbBack");
  });

  test("the static IP drawer chooses a landing and turns it off again", async () => {
    await page.evaluate(() => inv("landing_save", { id: "", name: "东京家宽", server: "198.51.100.4", port: "1080", username: "", password: "", protocol: "socks5" }));
    await page.click("#rowLand");
    await eventually(() => page.locator("#landList .item").count().then((n) => n === 2), 5000, "two rows");
    assert.equal(await text("#landList .item.cur .item-n"), "不使用静态 IP");
    await page.waitForTimeout(400);
    await shot(page, "simple-static-ip-480x680");
    await page.locator("#landList .item", { hasText: "东京家宽" }).click();
    await waitToast("已切换到静态 IP");
    assert.equal(await text("#landName"), "东京家宽");
    assert.equal(readJson(app, "landing.json").enabled, true);
    assert.equal(await page.evaluate(() => $("landDrawer").classList.contains("on")), false);
    await page.click("#rowLand");
    await page.locator("#landList .item", { hasText: "不使用静态 IP" }).click();
    await waitToast("已关闭静态 IP");
    assert.equal(await text("#landName"), "不使用");
    assert.equal(readJson(app, "landing.json").enabled, false);
  });

  test("settings: auto-connect is stored; auto-start goes through the Run key or writes nothing", async () => {
    await page.click("#btnSet");
    await eventually(() => page.evaluate(() => $("setDrawer").classList.contains("on")), 4000, "the drawer open");
    await page.waitForTimeout(300);
    await shot(page, "simple-settings-480x680");
    await page.click("#swConnect");
    await eventually(() => readJson(app, "settings.json").auto_connect === true, 4000, "auto_connect stored");
    assert.equal(readJson(app, "settings.json").ui_mode, "simple");
    await page.click("#swConnect");
    await eventually(() => readJson(app, "settings.json").auto_connect === false, 4000, "auto_connect off");

    await page.click("#swAuto");
    if ((await missing(page, ["autostart_get"])).length) {
      await waitToast("设置失败");
      assert.equal(readJson(app, "settings.json").auto_start ?? false, false);
    } else {
      await eventually(() => readJson(app, "settings.json").auto_start === true, 4000, "auto_start stored");
      const run = JSON.parse(fs.readFileSync(path.join(app.root, "xdg", "quillvane-os", "registry.json"), "utf8"));
      const key = Object.keys(run).find((k) => k.endsWith("\\Run"));
      assert.match(run[key].Quillvane, / --silent$/);
    }
    await page.click("#setClose");
  });

  test("the core watch speaks once when the core dies, and not again within three minutes", async () => {
    await page.click("#ringBtn");
    await waitToast("已连接");
    process.kill(lastCorePid(app), "SIGKILL");
    await eventually(() => page.evaluate(() => inv("core_watch").then((s) => s === "dead")), 8000, "core dead");
    await page.evaluate(() => watchCore());
    await waitToast("内核已退出，现在可能上不了网。点一下圆环重连可恢复");
    await page.evaluate(() => {
      $("toast").classList.remove("on");
      return watchCore();
    });
    assert.equal(await toastText(), "");
    await page.evaluate(() => inv("core_start"));
    await page.evaluate(() => watchCore());
    assert.equal(await page.evaluate(() => coreAlertAt), 0, "a running core resets the gap");
    assert.equal((await ringFace(page))[0], "已连接", "a core started elsewhere ends the break");
    await page.click("#ringBtn");
    await waitToast("已断开");
  });

  test("收起 hides the window to the tray", async () => {
    const visible = () => page.evaluate(() => window.__QV__.window.getCurrent().isVisible());
    assert.equal(await visible(), true);
    await page.click("#btnMin");
    await eventually(async () => !(await visible()), 4000, "the window hidden");
    await page.evaluate(() => window.__QV__.window.getCurrent().show());
  });

  test("the smallest window keeps every screen inside it", async () => {
    await page.setViewportSize({ width: 420, height: 600 });
    for (const [open, name] of [[null, "home"], ["#rowNode", "lines"], ["#rowSub", "subs"]]) {
      if (open) await page.click(open);
      await page.waitForTimeout(300);
      const wide = await page.evaluate(() =>
        Array.from(document.querySelectorAll(".pg.on *")).filter((el) => el.getBoundingClientRect().right > innerWidth + 1).map((el) => el.id || el.className));
      assert.deepEqual(wide, [], name);
      await shot(page, `simple-${name}-420x600`);
      if (open) await page.evaluate(() => showPage("home"));
    }
    await page.setViewportSize({ width: 480, height: 680 });
  });
});

// Two subscriptions whose traffic goes direct, so that a request through the mixed port reaches a
// server on loopback.
function directSubs() {
  const a = subFiles();
  const b = subFiles({ id: "s2", name: "备用订阅" });
  const index = JSON.parse(a["subs/index.json"]);
  index.items.push(...JSON.parse(b["subs/index.json"]).items);
  return { ...a, ...b, "subs/index.json": JSON.stringify(index) };
}

async function pongServer() {
  const srv = http.createServer((req, res) => res.end("pong"));
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${srv.address().port}/ping`, close: () => srv.close() };
}

const MIXED = 17890;

describe("the simple interface after a core death", () => {
  let app, page, invoked, web;
  const ring = () => ringFace(page);
  const at = (from, want) => invoked.slice(from).findIndex((c) => c.cmd === want.cmd && (!want.args || JSON.stringify(c.args) === JSON.stringify(want.args)));
  const switches = (v) => fs.writeFileSync(path.join(app.dataDir, "minicore.json"), JSON.stringify(v));
  const killCore = async () => {
    const pid = lastCorePid(app);
    process.kill(pid, "SIGKILL");
    await eventually(() => page.evaluate(() => inv("core_status").then((r) => r === false)), 8000, "core gone");
    return pid;
  };
  // A new core process runs and carries a request through the mixed port.
  const coreBack = async (dead) => {
    await eventually(async () => lastCorePid(app) !== dead && (await page.evaluate(() => inv("core_status"))) === true, 15000, "a new core");
    process.kill(lastCorePid(app), 0);
    assert.equal(await getThrough(MIXED, web.url), "200 pong");
  };
  // The core watch's round, as its 60 s timer runs it, once the native side reads the core dead.
  const watchSeesDead = async () => {
    await eventually(() => page.evaluate(() => inv("core_watch").then((s) => s === "dead")), 8000, "core dead");
    await page.evaluate(() => watchCore());
  };

  const fx = simpleFixture(directSubs(), pongServer);
  before(() => ({ app, page, invoked, peer: web } = fx));

  test("the ring leaves 已连接 after the watch; the advised click starts a core and traffic flows again", async () => {
    await page.click("#ringBtn");
    await toastIs(page, "已连接");
    assert.equal(await getThrough(MIXED, web.url), "200 pong");
    const dead = await killCore();
    await watchSeesDead();
    await toastIs(page, "内核已退出，现在可能上不了网。点一下圆环重连可恢复");
    assert.deepEqual(await ring(), ["连接中断", "内核已退出 · 点一下重连"]);
    assert.equal(await page.textContent("#clock"), "00:00:00");
    // The system proxy still points at the port, which nobody serves; reading it keeps the break shown.
    assert.match(await getThrough(MIXED, web.url), /^error: /);
    await page.evaluate(() => watchProxy());
    assert.equal((await ring())[0], "连接中断");
    await ringSettled(page);
    await shot(page, "simple-core-died-480x680");

    const from = invoked.length;
    await page.click("#ringBtn");
    await toastIs(page, "已连接", 15000);
    const start = at(from, { cmd: "core_start" });
    assert.ok(start >= 0 && start < at(from, { cmd: "sys_proxy_set" }), "core_start before sys_proxy_set");
    assert.equal((await ring())[0], "已连接");
    await coreBack(dead);
    await ringSettled(page);
    await shot(page, "simple-core-back-480x680");
  });

  test("a subscription switch while connected starts a core that died", async () => {
    const dead = await killCore();
    await page.click("#rowSub");
    await page.locator("#sbList .item", { hasText: "备用订阅" }).click();
    await toastIs(page, "已切换订阅");
    await coreBack(dead);
    assert.equal((await ring())[0], "已连接");
    assert.equal(proxyKey(app).ProxyEnable, 1);
    await page.click("#sbBack");
  });

  test("a core stopped while connected shows the break too, and the click starts it again", async () => {
    const stopped = lastCorePid(app);
    await page.evaluate(() => inv("core_stop"));
    await eventually(() => page.evaluate(() => inv("core_watch").then((s) => s === "stopped")), 8000, "core stopped");
    await page.evaluate(() => watchCore());
    assert.deepEqual(await ring(), ["连接中断", "内核已退出 · 点一下重连"]);
    await page.click("#ringBtn");
    await toastIs(page, "已连接", 15000);
    await coreBack(stopped);
  });

  // After the break the proxy still points at the dead port: a reconnect that fails takes it off.
  for (const [name, prepare] of [
    ["after the break", () => killCore().then(watchSeesDead)],
    ["from off", async () => {}],
  ]) {
    test("a core that cannot start leaves the system proxy off with the start's own error: " + name, async () => {
      switches({ fail_starts: -1, fail_text: "测试：启动失败" });
      await prepare();
      const err = await page.evaluate(() => inv("core_start").then(() => "", (e) => errText(e)));
      assert.ok(err, "the start fails");
      const from = invoked.length;
      await page.click("#ringBtn");
      await toastIs(page, err, 20000);
      await ringSettled(page);
      assert.equal(at(from, { cmd: "sys_proxy_set", args: { enable: true } }), -1, "never pointed at the port");
      assert.equal(proxyKey(app).ProxyEnable ?? 0, 0);
      assert.deepEqual(await ring(), ["连接", "点这里即可上网"]);
      if (name === "from off") await shot(page, "simple-core-fails-480x680");
    });
  }
});

describe("switching to the full interface", () => {
  test("stores the mode, restarts the program, and the new start opens the full interface", async () => {
    const browser = await launchBrowser();
    const app = await startApp({ files: { "settings.json": JSON.stringify(SIMPLE) } });
    try {
      const { page } = await openSimple(browser, app);
      await page.click("#btnSet");
      await eventually(() => page.evaluate(() => $("setDrawer").classList.contains("on")), 4000, "the drawer open");
      await page.click("#setToFull");
      assert.equal(await page.textContent("#setToFullT"), "正在切换并重启…");
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      assert.equal(readJson(app, "settings.json").ui_mode, "full");
      await app.waitForLog(/\[app\] 切换界面模式，重启/);
      const again = await app.address(1, 40000);
      assert.equal(new URL(again).pathname, "/index.html");
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});

describe("the simple interface at start", () => {
  test("with auto-connect on it connects by itself", async () => {
    const browser = await launchBrowser();
    const app = await startApp({ files: { "settings.json": JSON.stringify({ ...SIMPLE, auto_connect: true }), ...subscriptionFiles() } });
    try {
      const { page } = await openSimple(browser, app);
      await eventually(() => proxyKey(app).ProxyEnable === 1, 8000, "ProxyEnable 1");
      assert.match(await page.getAttribute("#ringBtn", "class"), /\bon\b/);
    } finally {
      await browser.close();
      await app.stop();
    }
  });

  test("with auto-connect on and a core that cannot start, the proxy stays off with the start's error", async () => {
    const browser = await launchBrowser();
    const app = await startApp({ files: {
      "settings.json": JSON.stringify({ ...SIMPLE, auto_connect: true }), ...subscriptionFiles(),
      "minicore.json": JSON.stringify({ fail_starts: -1, fail_text: "测试：启动失败" }),
    } });
    try {
      const { page, invoked } = await openSimple(browser, app);
      const shown = await toastOn(page);
      const err = await page.evaluate(() => inv("core_start").then(() => "", (e) => errText(e)));
      assert.ok(err, "the start fails");
      assert.equal(shown, err);
      assert.deepEqual(invoked.filter((c) => c.cmd === "sys_proxy_set"), []);
      assert.equal(proxyKey(app).ProxyEnable ?? 0, 0);
      assert.equal((await ringFace(page))[0], "连接");
    } finally {
      await browser.close();
      await app.stop();
    }
  });

  test("a first start is blocked by the disclaimer for five seconds and until it is read", async () => {
    const browser = await launchBrowser();
    const app = await startApp({ files: { "settings.json": JSON.stringify({ ui_mode: "simple" }) } });
    try {
      const { page } = await openSimple(browser, app);
      const yes = () => page.evaluate(() => [$("dlgYes").textContent, $("dlgYes").disabled]);
      assert.equal(await page.evaluate(() => $("dlg").classList.contains("on")), true);
      const [first] = await yes();
      assert.match(first, /^我已阅读并同意（[45]s）$/);
      await shot(page, "simple-disclaimer-480x680");
      // Scrolling early does not shorten the countdown.
      await page.evaluate(() => ($("dlgDoc").scrollTop = 1e6));
      await page.waitForTimeout(1200);
      assert.match((await yes())[0], /^我已阅读并同意（[1-4]s）$/);
      assert.equal((await yes())[1], true);
      await page.evaluate(() => ($("dlgDoc").scrollTop = 0));
      await eventually(async () => (await yes())[0] === "请向下滚动阅读全部条款", 7000, "the scroll hint");
      assert.equal((await yes())[1], true);
      await page.evaluate(() => ($("dlgDoc").scrollTop = 1e6));
      await eventually(async () => JSON.stringify(await yes()) === JSON.stringify(["我已阅读并同意", false]), 3000, "enabled at the end");
      await page.click("#dlgYes");
      await eventually(() => readJson(app, "settings.json").disclaimer_version === "1.0", 4000, "the version stored");
      await eventually(() => page.evaluate(() => !$("dlg").classList.contains("on")), 3000, "the mask gone once the write answered");
    } finally {
      await browser.close();
      await app.stop();
    }
  });
});
