// The landing screen against the program: rows from landing.json, the editor's checks and its hidden
// password, and (with the landing commands) real microsocks landing nodes chained behind a relay in
// the stand-in core, with the exit seen by a line service on port 80.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { eventually, explained, mainWindowFixture, readJson, recordInvokes, settled, shot, toastSeen, waitBoot } from "./pages.mjs";
import { missingCommand, startMicrosocks, subFiles } from "./peers.mjs";

const EVIL = "<img src=x onerror=window.__pwned=1>";

const lndItem = (over) => ({ id: "l1", name: "家宽一", server: "127.0.0.3", port: "1080", username: "u", password: "p", protocol: "socks5", udp: false, latency: 0, ...over });

function writeLanding(app, store) {
  fs.writeFileSync(path.join(app.dataDir, "landing.json"), JSON.stringify(store, null, 2));
}

describe("landing screen: rows and editor", () => {
  let app, page, invoked;
  const rows = () => page.$$eval("#landingList .lnd-row", (els) => els.map((r) => ({
    id: r.dataset.id,
    on: r.classList.contains("on"),
    name: r.querySelector(".lnd-name").textContent,
    line: r.querySelector(".lnd-line").textContent,
    state: r.querySelector(".lnd-state").textContent,
    tip: r.querySelector(".lnd-state").title,
  })));

  const store = {
    enabled: false,
    current: "l2",
    items: [
      lndItem({ id: "l1", name: EVIL + "名", server: EVIL + "srv", username: EVIL + "user", password: "秘密pass1", latency: 120 }),
      lndItem({ id: "l2", name: "", server: "10.0.0.2", port: "7908", username: "", password: "", protocol: "http", latency: 650 }),
      lndItem({ id: "l3", name: "三号", latency: 0 }),
    ],
  };
  const fx = mainWindowFixture({ files: { "landing.json": JSON.stringify(store, null, 2) } });
  before(async () => {
    ({ app, page } = fx);
    invoked = recordInvokes(page);
    await page.click('.sb-item[data-page="landing"]');
  });
  beforeEach(() => page?.evaluate(() => S.logs.splice(0)));

  test("rows: name or server, the line with the user name only, state by latency, none selected while off", async () => {
    const r = await rows();
    assert.deepEqual(r.map((x) => [x.name, x.line, x.state, x.on]), [
      [EVIL + "名", EVIL + "srv:1080 · SOCKS5 · " + EVIL + "user", "120ms", false],
      ["10.0.0.2", "10.0.0.2:7908 · HTTP", "650ms", false],
      ["三号", "127.0.0.3:1080 · SOCKS5 · u", "未测", false],
    ]);
    assert.equal(await page.locator("#landingList img").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(!(await page.textContent("#landingList")).includes("秘密pass1"));
    assert.equal(await page.textContent("#dashLndName"), "10.0.0.2");
  });

  test("the editor: port checks, hidden password with the eye, closes only by cancel or Escape", async () => {
    await page.click("#btnLandingAdd");
    assert.equal(await page.textContent("#lndTitle"), "添加落地");
    assert.equal(await page.textContent("#lndTip"), "保存后立即生效；协议默认 SOCKS5，多数服务商都用它");
    assert.equal(await page.$eval("#lndProto button.on", (b) => b.dataset.proto), "socks5");
    // The caret starts on the server, and a field chosen at once keeps it.
    assert.equal(await page.evaluate(() => document.activeElement?.id), "lndServer");
    await page.focus("#lndName");
    await page.keyboard.type("家");
    await new Promise((r) => setTimeout(r, 200));
    await page.keyboard.type("宽");
    assert.deepEqual([await page.inputValue("#lndName"), await page.inputValue("#lndServer")], ["家宽", ""]);
    await page.fill("#lndName", "");
    const from = invoked.length;

    await page.click("#lndSave");
    assert.equal(await page.textContent("#lndTip"), "地址和端口必填");
    await page.fill("#lndServer", " 127.0.0.3 ");
    for (const p of ["0", "65536", "7a", "123456", "-1", "+80"]) {
      await page.fill("#lndPort", p);
      await page.click("#lndSave");
      assert.equal(await page.textContent("#lndTip"), "端口要是 1~65535 之间的数字", p);
    }
    await page.fill("#lndPort", "");
    await page.click("#lndTest");
    assert.equal(await page.textContent("#lndTip"), "先填地址和端口");
    assert.equal(invoked.slice(from).filter((c) => c.cmd.startsWith("landing_")).length, 0, "nothing sent for bad input");

    assert.equal(await page.getAttribute("#lndPass", "type"), "password");
    assert.equal(await page.$eval("#lndPassEye", (b) => getComputedStyle(b).opacity), "0.6");
    await page.click("#lndPassEye");
    assert.equal(await page.getAttribute("#lndPass", "type"), "text");
    assert.equal(await page.$eval("#lndPassEye", (b) => getComputedStyle(b).opacity), "1");
    assert.equal(await page.getAttribute("#lndPassEye use", "href"), "#i-eye");
    await page.click("#lndPassEye");
    assert.equal(await page.getAttribute("#lndPass", "type"), "password");

    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible("#lndModal"), true, "a click beside it keeps the form");
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#lndModal"), false);

    await page.click("#landingList .lnd-row[data-id=l1]", { button: "right" });
    assert.deepEqual(await page.$$eval("#ctxMenu .ctx-item", (els) => els.map((e) => e.textContent)), ["设为当前落地", "测试延迟", "编辑", "删除"]);
    await page.click('#ctxMenu .ctx-item:has-text("编辑")');
    assert.equal(await page.textContent("#lndTitle"), "编辑落地");
    assert.equal(await page.inputValue("#lndPass"), "秘密pass1");
    assert.equal(await page.getAttribute("#lndPass", "type"), "password");
    await page.click("#lndCancel");
    assert.equal(await page.inputValue("#lndPass"), "", "the password leaves the closed editor");
  });

  test("a failed delete, from the icon or the menu, says so and keeps the row", async () => {
    await page.route("**/__qv/invoke", (route) => {
      if (JSON.parse(route.request().postData()).cmd !== "landing_delete") return route.continue();
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: false, error: "写不进 landing.json" }) });
    });
    const from = invoked.length;
    await page.click("#landingList .lnd-row[data-id=l3] [data-del]");
    await toastSeen(page, "删除失败：写不进 landing.json", 3000);
    // A failure reads the store again (landing_state); the row itself is never clicked (no landing_select).
    assert.deepEqual(invoked.slice(from).map((c) => c.cmd).filter((c) => c.startsWith("landing_") && c !== "landing_state"),
                     ["landing_delete"], "the icon's click never reaches the row");
    await page.evaluate(() => S.logs.splice(0));
    await page.click("#landingList .lnd-row[data-id=l3]", { button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("删除")');
    await toastSeen(page, "删除失败：写不进 landing.json", 3000);
    await page.unroute("**/__qv/invoke");
    assert.deepEqual((await rows()).map((r) => r.id), ["l1", "l2", "l3"]);
  });

  test("self-check of an enabled landing: a failing check marks the row and names why", async () => {
    writeLanding(app, { enabled: true, current: "l3", items: [lndItem({ id: "l3", name: "三号" })] });
    await page.click('.sb-item[data-page="dash"]');
    await page.click('.sb-item[data-page="landing"]');
    await eventually(async () => (await rows()).length === 1 && (await rows())[0].on, 5000, "the enabled row");
    await page.evaluate(() => selfCheckLanding());
    const r = (await rows())[0];
    const check = await page.evaluate(() => S.landing.items[0]._check);
    if (r.state === "不通") {
      assert.equal(r.tip, check);
      assert.ok(check, "a reason");
    } else {
      assert.match(check, /^出口 .+ · \d+ms$/);
    }
  });

  test("screenshots of the list and the editor", async () => {
    // The toasts of the tests before would cover the screens.
    await page.evaluate(() => ($("toast").hidden = true));
    writeLanding(app, {
      enabled: true,
      current: "l2",
      items: [
        lndItem({ id: "l1", name: "🇺🇸 洛杉矶住宅 01", latency: 180 }),
        lndItem({ id: "l2", name: "🇯🇵 东京家宽", server: "138.2.45.220", port: "7908", latency: 320 }),
        lndItem({ id: "l3", name: "备用", server: "45.32.1.9", username: "", latency: 0 }),
      ],
    });
    for (const theme of ["dark", "light"]) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      for (const [w, h] of [[1080, 780], [900, 620]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.click('.sb-item[data-page="dash"]');
        await page.click('.sb-item[data-page="landing"]');
        await settled(page);
        await page.evaluate(() => {
          S.landing.items[2]._bad = true;
          S.landing.items[2]._check = "认证被拒绝（status=1）";
          renderLanding();
        });
        await shot(page, `${theme}-landing-list-${w}x${h}`);
        await page.click("#landingList .lnd-row[data-id=l1]", { button: "right" });
        await shot(page, `${theme}-landing-menu-${w}x${h}`);
        await page.keyboard.press("Escape");
        await page.mouse.click(w - 10, h - 10);
        await page.click("#btnLandingAdd");
        await page.fill("#lndServer", "138.2.45.220");
        await page.fill("#lndPort", "0");
        await page.click("#lndSave");
        await shot(page, `${theme}-landing-editor-${w}x${h}`);
        await page.click("#lndCancel");
      }
    }
  });

  test("a save the core refuses is stored: the list shows it, and saving again edits that node", async () => {
    await page.setViewportSize({ width: 1080, height: 780 });
    await eventually(() => page.evaluate(() => S.running), 10000, "the core running");
    writeLanding(app, { enabled: true, current: "l3", items: [lndItem({ id: "l3", name: "三号" })] });
    // Two nodes of one name: the core refuses every configuration built from it.
    fs.mkdirSync(path.join(app.dataDir, "subs"), { recursive: true });
    fs.writeFileSync(path.join(app.dataDir, "subs", "s9.yaml"), "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.9, port: 1080}\n" +
      "  - {name: n1, type: socks5, server: 127.0.0.8, port: 1080}\nrules:\n  - MATCH,n1\n");
    fs.writeFileSync(path.join(app.dataDir, "subs", "index.json"), JSON.stringify({ active: "s9", items: [{ id: "s9", name: "双胞胎", url: "", updated: 0, nodes: 2, groups: 0 }] }));
    await page.evaluate(() => reloadAll());
    await page.evaluate(() => go("landing"));
    await page.click("#btnLandingAdd");
    await page.fill("#lndName", "新加的");
    await page.fill("#lndServer", "127.0.0.4");
    await page.fill("#lndPort", "1080");
    const from = invoked.length;
    await page.click("#lndSave");
    await eventually(async () => (await page.textContent("#lndTip")).startsWith("保存失败：内核拒绝了新配置，已改为只保留直连："), 20000, "the refusal");
    const saved = readJson(app, "landing.json").items.find((x) => x.name === "新加的");
    assert.ok(saved, "stored before the core refused it");
    await eventually(async () => (await rows()).some((r) => r.id === saved.id), 5000, "the stored node listed");
    await eventually(() => page.evaluate(() => !$("askMask").hidden), 10000, "the degraded dialog");
    await page.click("#askNo");
    await page.click("#lndSave");
    await eventually(() => invoked.slice(from).filter((c) => c.cmd === "landing_save").length === 2, 20000, "the second save");
    assert.equal(invoked.slice(from).filter((c) => c.cmd === "landing_save")[1].args.id, saved.id);
    await eventually(async () => (await page.textContent("#lndTip")).startsWith("保存失败："), 20000, "refused again");
    assert.equal(readJson(app, "landing.json").items.filter((x) => x.name === "新加的").length, 1, "no second node");
    await page.click("#lndCancel");
  });
});

// A line service on 127.0.0.1:80 that answers the caller's address, as the IP-information host.
async function startLineService() {
  const server = http.createServer((req, res) => {
    const body = req.socket.remoteAddress.replace(/^::ffff:/, "") + "\n";
    // A plain body: the raw SOCKS5 test reads what follows the head, no chunk framing.
    res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": Buffer.byteLength(body), Connection: "close" });
    res.end(body);
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(80, "127.0.0.1", ok);
  });
  return { close: () => new Promise((ok) => server.close(ok)) };
}

// The exit a request through the core's mixed port leaves from, as the line service sees it.
function exitThroughCore() {
  return new Promise((resolve) => {
    const req = http.request({ host: "127.0.0.1", port: 17890, method: "GET", path: "http://127.0.0.1/line/?fields=query", headers: { Host: "127.0.0.1" }, timeout: 8000 }, (res) => {
      let body = "";
      res.on("data", (d) => (body += d));
      res.on("end", () => resolve(body.trim()));
    });
    req.on("error", (e) => resolve("error: " + e.message));
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.end();
  });
}

describe("landing nodes end to end", () => {
  let browser, app, page, line, relay, landing, drifting, svcDir;
  const peers = [];
  const store = () => readJson(app, "landing.json");
  let skip = "";
  const live = (name, fn) => test(name, (t) => explained(page, app, () => fn(t)));

  before(async () => {
    line = await startLineService().catch((e) => {
      skip = "the line service needs port 80 in a private network namespace: " + e.message;
      return null;
    });
    relay = await startMicrosocks("127.0.0.2");
    landing = await startMicrosocks("127.0.0.3", "u", "p@ss:w/rd");
    // Listens on one address and leaves from another: its exit never matches its server.
    drifting = await startMicrosocks("127.0.0.4", "", "", "127.0.0.5");
    peers.push(relay, landing, drifting);
    svcDir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-svc-"));
    const serviceFile = path.join(svcDir, "service.json");
    fs.writeFileSync(serviceFile, JSON.stringify({ ip_info_host: "127.0.0.1" }));
    browser = await launchBrowser();
    const relaySub = subFiles({
      yaml:
        `proxies:\n  - {name: 中转一, type: socks5, server: 127.0.0.2, port: ${relay.port}}\n` +
        "proxy-groups:\n  - {name: 中转, type: select, proxies: [中转一]}\nrules:\n  - MATCH,中转\n",
    });
    app = await startApp({ env: { QVANE_SERVICE_FILE: serviceFile }, files: relaySub });
    const context = await browser.newContext({ viewport: { width: 1080, height: 780 } });
    page = await context.newPage();
    await page.goto(app.url);
    await waitBoot(page);
    skip ||= await missingCommand(page, "landing_check");
    await eventually(() => page.evaluate(() => S.running), 10000, "core running");
    await page.click('.sb-item[data-page="landing"]');
  });
  beforeEach(() => page?.evaluate(() => S.logs.splice(0)));
  after(async () => {
    for (const p of peers) p.stop();
    await browser?.close();
    await app?.stop();
    await line?.close();
    if (svcDir) fs.rmSync(svcDir, { recursive: true, force: true });
  });

  live("without a landing the core leaves through the relay", async (t) => {
    if (!line) return t.skip(skip);
    assert.equal(await exitThroughCore(), "127.0.0.2");
  });

  live("add: test the connection with the right and a wrong password, then save", async (t) => {
    if (skip) return t.skip("waiting for the native landing commands: " + skip);
    await page.click("#btnLandingAdd");
    await page.fill("#lndServer", "127.0.0.3");
    await page.fill("#lndPort", String(landing.port));
    await page.fill("#lndUser", " u ");
    await page.fill("#lndPass", "wrong");
    await page.click("#lndTest");
    const tipStarts = (prefix, what) =>
      eventually(async () => (await page.textContent("#lndTip")).startsWith(prefix), 15000, what).catch(async (e) => {
        throw new Error(e.message + " tip: " + (await page.textContent("#lndTip")));
      });
    await tipStarts("连接失败：", "refused");
    assert.match(await page.textContent("#lndTip"), /认证被拒绝/);
    await page.fill("#lndPass", "p@ss:w/rd");
    await page.click("#lndTest");
    await tipStarts("可用 · ", "usable");
    assert.match(await page.textContent("#lndTip"), /^可用 · 出口 127\.0\.0\.3 · \d+ms$/);
    await page.fill("#lndName", "家宽一");
    await page.click("#lndSave");
    const msg = await toastSeen(page, { prefix: "落地已保存" });
    assert.ok(!msg.includes("p@ss:w/rd"));
    assert.equal(await page.isVisible("#lndModal"), false);
    const s = store();
    assert.equal(s.items.length, 1);
    assert.deepEqual([s.items[0].server, s.items[0].port, s.items[0].username, s.items[0].password, s.items[0].protocol], ["127.0.0.3", String(landing.port), "u", "p@ss:w/rd", "socks5"]);
    assert.equal(s.current, s.items[0].id);
    assert.equal(s.enabled, false);
    assert.equal(await exitThroughCore(), "127.0.0.2", "saved, not yet switched on");
  });

  live("a click selects and switches on: the chain leaves from the landing; a second click switches off", async (t) => {
    if (skip) return t.skip("waiting for the native landing commands: " + skip);
    const id = store().items[0].id;
    await page.click(`#landingList .lnd-row[data-id="${id}"]`);
    await toastSeen(page, "落地已切换到 家宽一");
    assert.equal(store().enabled, true);
    await eventually(async () => (await exitThroughCore()) === "127.0.0.3", 10000, "exit through the landing");
    assert.match(fs.readFileSync(path.join(app.dataDir, "config.yaml"), "utf8"), /dialer-proxy: 中转/);
    await eventually(async () => (await page.getAttribute(`#landingList .lnd-row[data-id="${id}"]`, "class")).includes("on"), 5000, "selected");
    await eventually(() => page.evaluate(() => S.landing.enabled), 5000, "the page knows it is on");

    await page.evaluate(() => selfCheckLanding());
    assert.match(await page.evaluate(() => S.landing.items[0]._check), /^出口 127\.0\.0\.3 · \d+ms$/);

    await page.click(`#landingList .lnd-row[data-id="${id}"]`);
    await toastSeen(page, "已关闭住宅 IP 落地，网络改走中转");
    assert.equal(store().enabled, false);
    await eventually(async () => (await exitThroughCore()) === "127.0.0.2", 10000, "exit through the relay again");
  });

  live("test all: one usable, one that refuses", async (t) => {
    if (skip) return t.skip("waiting for the native landing commands: " + skip);
    await page.evaluate(() => raw("landing_save", { id: "", name: "坏的", server: "127.0.0.9", port: "9", username: "", password: "" }));
    await page.click('.sb-item[data-page="dash"]');
    await page.click('.sb-item[data-page="landing"]');
    await page.click("#btnLandingTest");
    const msg = await toastSeen(page, { prefix: "有 1 条不可用：" }, 40000);
    assert.match(msg, /^有 1 条不可用：坏的（TCP 连不上（.+）） *$/);
    const r = await page.$$eval("#landingList .lnd-row .lnd-state", (els) => els.map((e) => e.textContent));
    assert.equal(r[1], "不通");
    assert.match(r[0], /^\d+ms$/);
  });

  live("edit and delete", async (t) => {
    if (skip) return t.skip("waiting for the native landing commands: " + skip);
    const [a, b] = store().items;
    await page.click(`#landingList .lnd-row[data-id="${a.id}"]`, { button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("编辑")');
    await page.fill("#lndName", "家宽一号");
    await page.click('#lndProto [data-proto="http"]');
    await page.click("#lndSave");
    await toastSeen(page, { prefix: "落地已保存" });
    assert.deepEqual([store().items[0].name, store().items[0].protocol, store().items[0].password], ["家宽一号", "http", "p@ss:w/rd"]);

    await page.click(`#landingList .lnd-row[data-id="${b.id}"] [data-del]`);
    await toastSeen(page, "已删除");
    assert.deepEqual(store().items.map((x) => x.id), [a.id]);
    await page.click(`#landingList .lnd-row[data-id="${a.id}"]`, { button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("删除")');
    await eventually(() => store().items.length === 0, 5000, "deleted from the menu");
    await eventually(async () => (await page.textContent("#landingList")).includes("还没有落地。"), 5000, "empty list");
  });
  live("the menu: set as current, a direct test; the self-check warns when the exit is not the landing's", async (t) => {
    if (skip) return t.skip("waiting for the native landing commands: " + skip);
    await page.evaluate((port) => raw("landing_save", { id: "", name: "漂移", server: "127.0.0.4", port: String(port), username: "", password: "" }), drifting.port);
    await page.click('.sb-item[data-page="dash"]');
    await page.click('.sb-item[data-page="landing"]');
    const id = store().items.find((x) => x.name === "漂移").id;
    const row = `#landingList .lnd-row[data-id="${id}"]`;
    await page.click(row, { button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("设为当前落地")');
    await eventually(() => store().current === id && store().enabled, 8000, "current and on");
    await page.click(row, { button: "right" });
    await page.click('#ctxMenu .ctx-item:has-text("测试延迟")');
    assert.match(await toastSeen(page, { prefix: "出口 " }), /^出口 127\.0\.0\.5 · \d+ms$/);

    await eventually(() => page.evaluate(() => S.landing.enabled && S.landing.current), 8000, "the page knows it is on");
    await page.evaluate(() => selfCheckLanding());
    const why = "出口变成了 127.0.0.5（期望 127.0.0.4），说明落地没接上";
    await toastSeen(page, "落地「漂移」异常：" + why + " · 不会改走其他节点，请在落地页换一条或关闭落地", 30000);
    assert.equal(await page.textContent(row + " .lnd-state"), "不通");
    assert.equal(await page.getAttribute(row + " .lnd-state", "title"), why);
    await shot(page, "landing-selfcheck-1080x780");
  });
});
