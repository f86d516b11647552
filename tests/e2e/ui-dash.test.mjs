// The dashboard against the program with the stand-in core, a microsocks relay node, nine local
// HTTPS sites and local IP-information services: the state card's ways on and off (core down, a
// core that does not come up, a core that dies), the exit IP and what is known about it, the speed
// figures, the outbound mode, the site checks, the landing quick switch with a chained landing,
// and the refusal while the configuration is broken.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { BROKEN_YAML, proxyRegistry, serviceFile, startIpServices, startSites } from "./fakes.mjs";
import { assertNoOverflow, eventually, fakeCommands, openBooted, readJson, readText, recordInvokes, settled, shot, waitBoot } from "./pages.mjs";
import { startMicrosocks } from "./peers.mjs";

const RELAY_IP = "127.0.0.2";
const LANDING_IP = "127.0.0.3";
const IP_INFO = {
  [RELAY_IP]: { countryCode: "hk", hosting: true, proxy: true, org: "Relay DC 中转机房" },
  [LANDING_IP]: { countryCode: "us", hosting: false, proxy: false, org: "Example 家宽 ISP 🏠" },
};
// Seven sites answer below 400; one refuses, one never answers (the check gives up after 4 s).
const SITE_STATUS = { google: 204, github: 200, youtube: 200, chatgpt: 200, claude: 403, gemini: 200, netflix: 200, disney: "hang", prime: 302 };

const subYaml = (relayPort) => `proxies:
  - {name: '🇭🇰 香港 中转 01', type: socks5, server: ${RELAY_IP}, port: ${relayPort}}
  - {name: '🇯🇵 日本 02', type: socks5, server: 127.0.0.1, port: 9}
  - {name: '🇺🇸 美国 03', type: http, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: ['🇭🇰 香港 中转 01', '🇯🇵 日本 02', '🇺🇸 美国 03']}
  - {name: 自动选择, type: url-test, proxies: ['🇯🇵 日本 02', '🇺🇸 美国 03']}
rules:
  - MATCH,节点选择
`;
describe("the dashboard", () => {
  let browser, app, page, invoked, relay, landing, sites, ipsvc, svc;
  const text = (sel) => page.textContent(sel);
  const S_ = (fn, arg) => page.evaluate(fn, arg);
  const switches = (v) => fs.writeFileSync(path.join(app.dataDir, "minicore.json"), JSON.stringify({ request_log: true, ...v }));
  const count = (cmd, from = 0) => invoked.slice(from).filter((c) => c.cmd === cmd).length;
  // Toasts since the last forget(): one equal to msg, or beginning with msg.prefix; answers it.
  const forget = () => S_(() => (S.logs.length = 0));
  const act = async (sel) => {
    await forget();
    await page.click(sel);
  };
  const toasted = (msg, ms = 15000) =>
    eventually(() => S_((m) => S.logs.map((l) => l.msg).find((t) => (typeof m === "string" ? t === m : t.startsWith(m.prefix))), msg), ms, "toast " + JSON.stringify(msg));
  const dialogTitle = () => S_(() => ($("askMask").hidden ? "" : $("askTitle").textContent));
  const proxyOn = async () => {
    const r = proxyRegistry(app);
    return r.ProxyEnable === 1 ? r.ProxyServer : "";
  };
  const running = () => S_(() => S.running);
  const coreUp = async () => {
    await S_(() => raw("core_start").catch(() => {}));
    await eventually(running, 10000, "the core running");
  };
  const coreDown = async () => {
    await S_(() => raw("core_stop"));
    await eventually(async () => !(await running()), 8000, "the core seen stopped");
  };
  // Answers whatever dialog the core watch put up meanwhile.
  const settle = async () => {
    while (await dialogTitle()) {
      await page.click("#askNo");
      await page.waitForTimeout(150);
    }
  };
  // Waits until a switch of the state card has ended and its busy mark is gone.
  const cardIdle = () => eventually(() => S_(() => !$("playBtn").classList.contains("busy")), 15000, "the card idle");

  before(async () => {
    relay = await startMicrosocks(RELAY_IP);
    landing = await startMicrosocks(LANDING_IP, "lnd", "p@ss:w/rd");
    svc = serviceFile();
    sites = await startSites(svc.dir, SITE_STATUS);
    ipsvc = await startIpServices("127.0.0.9", IP_INFO);
    const settings = { ca_file: sites.caFile, ip_info_host: ipsvc.host, checkip_host_1: ipsvc.host, checkip_host_2: ipsvc.host };
    for (const k of Object.keys(sites.hosts)) settings["site_" + k] = sites.hosts[k];
    svc.write(settings);
    const now = Math.floor(Date.now() / 1000);
    const index = {
      active: "s1",
      items: [{ id: "s1", name: "🚀 主力订阅", url: "https://example.com/sub", updated: now - 600, nodes: 3, groups: 2, flow_used: null, flow_total: null, flow_expire: null }],
    };
    app = await startApp({
      env: { QVANE_SERVICE_FILE: svc.file },
      files: {
        "subs/index.json": JSON.stringify(index, null, 2),
        "subs/s1.yaml": subYaml(relay.port),
        "minicore.json": JSON.stringify({ request_log: true }),
      },
    });
    browser = await launchBrowser();
    page = await openBooted(browser, app, (p) => (invoked = recordInvokes(p)));
    await eventually(() => S_(() => S.running && S.groups.includes("节点选择")), 15000, "the subscription's groups");
  });
  beforeEach(() => settle());
  after(async () => {
    await browser?.close();
    await app?.stop();
    await sites?.close();
    await ipsvc?.close();
    relay?.stop();
    landing?.stop();
    svc?.remove();
  });

  test("with the core down, the state card starts it, points the proxy at the mixed port and stores the choice", async () => {
    await coreDown();
    await eventually(async () => (await text("#stIp")) === "未连接", 3000, "no exit while the core is down");
    const from = invoked.length;
    // A second click while the switch runs is ignored.
    await act("#cardState");
    await page.click("#cardState");
    await toasted("代理已开启，系统流量开始走代理");
    assert.equal(await running(), true, "the core was started first");
    assert.equal(await proxyOn(), "127.0.0.1:17890");
    const stored = (v) => eventually(() => { try { return readJson(app, "settings.json").system_proxy === v; } catch { return false; } }, 5000, "system_proxy " + v);
    await stored(true);
    // And so is one within 400 ms of its end.
    await page.click("#cardState");
    await cardIdle();
    assert.equal(count("sys_proxy_set", from), 1);
    assert.ok(invoked.slice(from).findIndex((c) => c.cmd === "core_start") < invoked.slice(from).findIndex((c) => c.cmd === "sys_proxy_set"));

    const look = await S_(() => ({
      chips: [$("stChip").className, $("stChip").textContent, $("hdChip").textContent],
      play: [$("playBtn").classList.contains("stop"), $("playBtn").title, $("cardState").title],
      sw: $("swSys").getAttribute("aria-checked"),
    }));
    assert.deepEqual(look, { chips: ["chip on", "代理已开启", "代理已开启"], play: [true, "关闭代理", "点击关闭代理"], sw: "true" });
    await eventually(async () => /^\d\d:\d\d$/.test(await text("#stUptime")), 5000, "the uptime counting");

    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
    assert.equal(await proxyOn(), "");
    await stored(false);
    assert.equal(await text("#stUptime"), "—");
    assert.equal(await text("#stChip"), "代理未开启");
  });

  test("a core that ended after the page's last reading is started before the proxy points at it", async () => {
    await coreUp();
    await S_(() => raw("core_stop"));
    // As if the poll had not come round yet.
    await S_(() => (S.running = true));
    const from = invoked.length;
    await act("#cardState");
    await toasted("代理已开启，系统流量开始走代理");
    await cardIdle();
    const cmds = invoked.slice(from).map((c) => c.cmd);
    assert.ok(cmds.includes("core_start") && cmds.indexOf("core_start") < cmds.indexOf("sys_proxy_set"), cmds.join(" "));
    assert.equal(await S_(() => raw("core_status")), true, "a core behind the proxy");
    assert.equal(await proxyOn(), "127.0.0.1:17890");
    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
  });

  test("a switch on that outlasts the polls' hold-off (a slow core start) is not drawn back", async () => {
    await coreDown();
    const unfake = await fakeCommands(page, (cmd) => cmd === "core_start" && 4000);
    try {
      await act("#cardState");
      await toasted("代理已开启，系统流量开始走代理", 20000);
    } finally {
      await unfake();
    }
    // For the next polls: shown on, as it is.
    for (let i = 0; i < 8; i++) {
      assert.deepEqual(await S_(() => [S.sysProxy, $("stChip").textContent, $("swSys").getAttribute("aria-checked")]), [true, "代理已开启", "true"], "sample " + i);
      await page.waitForTimeout(500);
    }
    await cardIdle();
    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
  });

  test("a core that does not come up: the proxy is never pointed at its port", async () => {
    // The core starts but is seen down right after: a core that dies at once.
    const unfake = await fakeCommands(page, (cmd) => cmd === "core_status" && { value: false });
    try {
      await eventually(async () => !(await running()), 8000, "the core seen down");
      const from = invoked.length;
      await act("#cardState");
      await toasted("操作失败：内核没起来（可能没导入订阅），已取消开启代理");
      await cardIdle();
      await act("#swSys");
      await toasted("内核没起来（可能没导入订阅），已取消开启代理");
      assert.ok(count("core_start", from) >= 2, "both tried to start the core");
      assert.equal(count("sys_proxy_set", from), 0);
      assert.equal(await proxyOn(), "");
      assert.deepEqual(await S_(() => [S.sysProxy, $("stChip").textContent, $("swSys").getAttribute("aria-checked")]), [false, "代理未开启", "false"]);
    } finally {
      await unfake();
    }
    await eventually(running, 8000, "the core seen again");
  });

  test("a core start that fails: its error, and the proxy stays off", async () => {
    await coreDown();
    const unfake = await fakeCommands(page, (cmd) => cmd === "core_start" && { error: "测试：内核起不来" });
    try {
      const from = invoked.length;
      await act("#cardState");
      await toasted("操作失败：测试：内核起不来");
      await cardIdle();
      assert.equal(count("sys_proxy_set", from), 0);
      assert.equal(await proxyOn(), "");
      assert.equal(await text("#stChip"), "代理未开启");
    } finally {
      await unfake();
    }
    await coreUp();
  });

  test("a core that dies while the proxy is on: the watch speaks up, and the card still switches the proxy off", async () => {
    await act("#cardState");
    await toasted("代理已开启，系统流量开始走代理");
    await cardIdle();
    const pid = Number([...app.log().matchAll(/\[core\] 启动 PID (\d+)/g)].at(-1)[1]);
    process.kill(pid, "SIGKILL");
    await eventually(async () => (await dialogTitle()) === "内核已退出", 10000, "the dead-core dialog").catch(async (e) => {
      const st = await S_(() => ({ coreAlertAt, coreWatching, running: S.running, now: Date.now(), ask: $("askMask").hidden ? "" : $("askTitle").textContent }));
      throw new Error(e.message + " pid " + pid + " " + JSON.stringify(st) + "\n" + app.log().split("\n").filter((l) => l.includes("[core]")).slice(-8).join("\n"));
    });
    assert.match(await text("#askMsg"), /⚠ 系统代理还开着，内核不在时可能直接上不了网，建议先关掉代理。$/);
    await page.click("#askNo");
    await eventually(async () => !(await running()), 8000, "the core seen gone");
    const from = invoked.length;
    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
    assert.equal(await proxyOn(), "");
    assert.equal(count("core_start", from), 0, "switching off does not need the core");
    await coreUp();
  });

  test("what is known about an exit IP is shown only for that IP", async () => {
    const cases = [
      ["203.0.113.7", { query: "203.0.113.7", countryCode: "jp", hosting: true, proxy: false, org: "Example Cloud" }, ["JP", false, "机房", "flag warn", "质量 普通", "flag warn", "Example Cloud", "st-ip"]],
      ["203.0.113.7", { query: "203.0.113.7", countryCode: "us", hosting: false, proxy: false, isp: "家宽运营商" }, ["US", false, "住宅", "flag good", "质量 优", "flag good", "家宽运营商", "st-ip"]],
      ["203.0.113.7", { query: "203.0.113.7", countryCode: "de", hosting: false, proxy: null }, ["DE", false, "住宅", "flag good", null, null, "—", "st-ip"]],
      ["203.0.113.7", { query: "203.0.113.7", countryCode: "sg" }, ["SG", false, null, null, null, null, "—", "st-ip"]],
      // Without a country the flags stay hidden; the organisation is still this IP's own.
      ["203.0.113.7", { query: "203.0.113.7", hosting: true, proxy: false, org: "无国家机房" }, ["--", true, null, null, null, null, "无国家机房", "st-ip"]],
      // Information about the previous IP never lends the new one its country.
      ["198.51.100.9", { query: "203.0.113.7", countryCode: "us", hosting: false, proxy: false, org: "旧出口" }, ["--", true, null, null, null, null, "—", "st-ip"]],
      ["2001:db8:85a3::8a2e:370:7334", { query: "2001:db8:85a3::8a2e:370:7334", countryCode: "nl", hosting: true, proxy: true, org: "<b>AS</b> & co" },
        ["NL", false, "机房", "flag warn", "质量 普通", "flag warn", "<b>AS</b> & co", "st-ip long"]],
    ];
    for (const [ip, info, want] of cases) {
      const got = await S_(([ip, info]) => {
        S.exitIp = ip;
        S.ipInfo = info;
        renderDash();
        const flag = (id) => ($(id).hidden ? [null, null] : [$(id).textContent, $(id).className]);
        return [$("stCc").textContent, $("stCc").classList.contains("dim"), ...flag("stKind"), ...flag("stQual"), $("stOrg").textContent, $("stIp").className];
      }, [ip, info]);
      assert.deepEqual(got, want, ip + " " + JSON.stringify(info));
    }
    assert.equal(await page.locator("#cardState b").count(), 0, "an organisation is text, never markup");
    await S_(() => {
      S.exitIp = "";
      S.ipInfo = null;
      S.ipTimeout = true;
      renderDash();
    });
    assert.equal(await text("#stIp"), "获取超时 · 点击重试");
    const from = invoked.length;
    await page.click("#stIp");
    await eventually(() => count("ip_refresh", from) === 1, 3000, "the retry");
    assert.equal(count("sys_proxy_set", from), 0, "a retry is not a switch");
    assert.equal(await text("#stIp"), "正在获取当前 IP…");
  });

  test("the exit IP, country, network kind and organisation follow the exit", async () => {
    await act("#cardState");
    await toasted("代理已开启，系统流量开始走代理");
    await cardIdle();
    const card = () => S_(() => [$("stIp").textContent, $("stCc").textContent, $("stKind").textContent, $("stQual").textContent, $("stOrg").textContent]);
    await eventually(async () => (await text("#stIp")) === RELAY_IP && (await text("#stCc")) === "HK", 20000, "the relay's exit");
    assert.deepEqual(await card(), [RELAY_IP, "HK", "机房", "质量 普通", "Relay DC 中转机房"]);
    assert.equal(await page.getAttribute("#stOrg", "title"), "Relay DC 中转机房");
    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
    // Direct: the local line, as the check-IP service sees it.
    await eventually(async () => (await text("#stOrg")) === "本机宽带", 20000, "the local line");
    assert.deepEqual(await card(), ["127.0.0.1", "CN", "住宅", "质量 优", "本机宽带"]);
  });

  test("speeds, amounts and curves show only while the proxy is on", async () => {
    const blank = (id) => S_((id) => {
      const c = $(id);
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      return d.every((v) => v === 0);
    }, id);
    const figures = () => S_(() => ["downNum", "upNum", "downAcc", "upAcc", "downPeak", "upPeak"].map((id) => $(id).textContent));
    // The core carries traffic of its own meanwhile (delay tests).
    await S_(() => raw("speed_test_node", { name: "🇭🇰 香港 中转 01" }));
    await page.waitForTimeout(1500);
    assert.deepEqual(await figures(), ["—", "—", "—", "—", "—", "—"]);
    assert.ok((await blank("downSpark")) && (await blank("upSpark")), "both curves empty");

    await act("#cardState");
    await toasted("代理已开启，系统流量开始走代理");
    await cardIdle();
    await eventually(async () => !(await blank("downSpark")) && !(await blank("upSpark")), 5000, "the curves drawn");
    const f = await figures();
    assert.match(f[0], /^\d+(\.\d+)?(B|KB|MB)\/s$/);
    assert.match(f[2], /^\d+(\.\d+)? (B|KB|MB|GB)$/);
    assert.match(f[4], /^\d+(\.\d+)? (B|KB|MB)\/s$/);
    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
    await eventually(async () => (await blank("downSpark")) && (await figures()).every((x) => x === "—"), 3000, "blank again");
  });

  test("the outbound mode goes to the core; a mode the core does not take is put back", async () => {
    const on = () => S_(() => $$("#modeSeg button.on").map((b) => b.dataset.mode));
    await act('#modeSeg [data-mode="global"]');
    await toasted("正在切到全局…");
    await toasted("出站模式：全局 · 全部流量走代理");
    assert.deepEqual(await on(), ["global"]);
    assert.ok(readText(app, "requests.log").split("\n").some((l) => l.includes('"method":"PATCH"') && l.includes('{\\"mode\\":\\"global\\"}')));

    switches({ ignore_mode: true });
    await act('#modeSeg [data-mode="direct"]');
    await toasted("切换失败：内核模式仍是 global，切换未生效");
    assert.deepEqual(await on(), ["global"]);
    switches({});
    await act('#modeSeg [data-mode="rule"]');
    await toasted("出站模式：规则");
    assert.equal(await S_(() => S.mode), "rule");
  });

  test("the TUN switch: refused without the driver and put back; on and off with it", async () => {
    const state = () => S_(() => [S.tun, $("swTun").getAttribute("aria-checked"), $("tunHint").textContent]);
    await act("#swTun");
    await toasted("缺少 wintun.dll，无法启用 TUN。把 wintun.dll 放到内核目录或系统目录后重试");
    assert.deepEqual(await state(), [false, "false", "TUN 全局接管"]);
    fs.writeFileSync(path.join(app.root, "install", "内核", "wintun.dll"), "");
    await act("#swTun");
    await toasted("TUN 已开启", 20000);
    assert.deepEqual(await state(), [true, "true", "已接管全部流量"]);
    await eventually(running, 10000, "the core back after its TUN start");
    await act("#swTun");
    await toasted({ prefix: "TUN 已关闭 · " }, 20000);
    assert.deepEqual(await state(), [false, "false", "TUN 全局接管"]);
  });

  test("site checks: nine local sites, seven reachable; one site again on its own", async () => {
    await page.click("#svcMore");
    await page.locator("#svcDrawer").waitFor({ state: "visible" });
    await act("#btnSvcCheck");
    await page.waitForTimeout(300);
    await page.click("#btnSvcCheck");
    await toasted("正在检测中…");
    await toasted("检测完成：可用 7 / 9", 12000);
    assert.match(await text("#svcSub"), /^可用 7 \/ 9 · 刚刚$/);
    const rows = await S_(() => $$("#svcList .svc-row").map((r) => [r.querySelector(".svc-badge").textContent, r.querySelector(".svc-name").textContent,
      r.querySelector(".svc-line").textContent, r.querySelector(".svc-ms").textContent.replace(/^\d+ ms$/, "N ms"), r.querySelector(".svc-dot").className]));
    const good = (b, n) => [b, n, "可访问", "N ms", "svc-dot on"];
    const bad = (b, n) => [b, n, "不可访问或超时", "—", "svc-dot bad"];
    assert.deepEqual(rows, [good("G", "Google"), good("GH", "GitHub"), good("YT", "YouTube"), good("AI", "ChatGPT"), bad("C", "Claude"),
      good("GM", "Gemini"), good("N", "Netflix"), bad("D+", "Disney+"), good("P", "Prime Video")]);
    assert.equal(await page.locator("#svcMini .svc-row").count(), 2);
    await shot(page, "dash-sites-1080x780");

    SITE_STATUS.claude = 200;
    await page.click('#svcList button[data-key="claude"]');
    await eventually(async () => (await text("#svcSub")).startsWith("可用 8 / 9"), 6000, "claude reachable");
    await page.click("#btnSvcClose");
    await page.locator("#svcDrawer").waitFor({ state: "hidden" });
  });

  test("the landing quick switch: no landing opens the landing screen; a failed switch shows the stored state again", async () => {
    assert.match(await page.getAttribute("#dashLanding", "class"), /\bnolnd\b/);
    await page.click("#dashLanding");
    await eventually(() => S_(() => S.page === "landing"), 3000, "the landing screen");
    await page.click('.sb-item[data-page="dash"]');

    const store = (current) => fs.writeFileSync(path.join(app.dataDir, "landing.json"), JSON.stringify({
      enabled: false,
      current,
      items: [
        { id: "l0", name: "", server: "127.0.0.1", port: "9", username: "", password: "", protocol: "socks5", udp: false, latency: 0 },
        { id: "l1", name: "洛杉矶家宽", server: LANDING_IP, port: String(landing.port), username: "lnd", password: "p@ss:w/rd", protocol: "socks5", udp: false, latency: 0 },
      ],
    }, null, 2));
    store("l0");
    await S_(() => reloadAll());
    assert.equal(await text("#dashLndName"), "127.0.0.1", "a node without a name goes by its server");
    // The store cannot be written: its temporary sibling is a folder.
    fs.mkdirSync(path.join(app.dataDir, "landing.tmp"));
    try {
      await act("#dashLanding");
      assert.match(await toasted({ prefix: "落地切换失败：" }), /^落地切换失败：落地保存失败：/);
      await toasted("落地节点 127.0.0.1:9 连不上，可能无法上网");
      await eventually(() => S_(() => !S._lndBusy), 5000, "the switch free again");
      assert.deepEqual(await S_(() => [$("swLandingDash").getAttribute("aria-checked"), $("dashLanding").classList.contains("lit")]), ["false", false]);
      assert.equal(JSON.parse(readText(app, "landing.json")).enabled, false);
    } finally {
      fs.rmSync(path.join(app.dataDir, "landing.tmp"), { recursive: true, force: true });
    }
    store("l1");
    await S_(() => reloadAll());
    assert.equal(await text("#dashLndName"), "洛杉矶家宽");
  });

  test("a chained landing: switched on from the dashboard, the exit becomes the landing's own address", async () => {
    await act("#cardState");
    await toasted("代理已开启，系统流量开始走代理");
    await cardIdle();
    await act("#dashLanding");
    await toasted("正在启用落地，等待出口切换…");
    await toasted("落地已启用 · 出口 127.0.0.3 (US)", 40000);
    assert.match(readText(app, "config.yaml"), /dialer-proxy/);
    const check = await S_(() => raw("landing_check"));
    assert.equal(check.ok, true, JSON.stringify(check));
    assert.equal(check.exit, LANDING_IP);
    assert.deepEqual(await S_(() => [$("stIp").textContent, $("stKind").textContent, $("stOrg").textContent, $("swLandingDash").getAttribute("aria-checked")]),
      [LANDING_IP, "住宅", "Example 家宽 ISP 🏠", "true"]);
    await shot(page, "dash-landing-on-1080x780");
    await act("#dashLanding");
    await toasted("已关闭落地 · 出口 127.0.0.2 (HK)", 40000);
    assert.doesNotMatch(readText(app, "config.yaml"), /dialer-proxy/);
    await act("#cardState");
    await toasted("代理已关闭，流量恢复直连");
    await cardIdle();
  });

  test("while the configuration is broken, the state card explains and switches nothing on", async () => {
    const refused = await S_((y) => raw("sub_import_text", { name: "坏订阅", text: y }).then(() => "", (e) => errText(e)), BROKEN_YAML);
    assert.ok(refused.startsWith("内核拒绝了新配置，已改为只保留直连："), refused);
    const r = { id: await S_(async () => (await raw("subs_list")).find((s) => s.name === "坏订阅").id) };
    await eventually(() => S_(() => !!S.degraded), 10000, "the degraded state");
    await eventually(async () => (await dialogTitle()) === "订阅配置无法识别", 5000, "the degraded dialog");
    await page.click("#askNo");
    await page.waitForTimeout(150);
    // A landing switched on now is stored, but the core falls back again: the chain is not in force.
    await act("#dashLanding");
    assert.match(await toasted({ prefix: "落地切换失败：" }), /^落地切换失败：内核拒绝了新配置，已改为只保留直连：/);
    await eventually(() => S_(() => !S._lndBusy), 5000, "the switch free again");
    assert.equal(JSON.parse(readText(app, "landing.json")).enabled, true);
    await eventually(async () => (await text("#dashLndName")) === "洛杉矶家宽 · 未生效", 5000, "the chain shown not in force");
    assert.equal(await S_(() => $("swLandingDash").getAttribute("aria-checked")), "true");
    const from = invoked.length;
    await page.click("#cardState");
    await eventually(async () => (await dialogTitle()) === "订阅配置无法识别", 5000, "the refusal");
    assert.equal(await text("#askMsg"), "「坏订阅」的配置文件有错误，请切换订阅或联系订阅提供方修复。");
    await page.click("#askYes");
    await eventually(() => S_(() => S.page === "subs"), 3000, "the subscription screen");
    await cardIdle();
    assert.equal(count("sys_proxy_set", from), 0);
    assert.equal(await proxyOn(), "");
    await S_((id) => raw("sub_delete", { id }).then(() => raw("sub_use", { id: "s1" })).then(() => reloadAll()), r.id);
    await eventually(() => S_(() => !S.degraded), 10000, "the normal state back");
    await S_(() => raw("landing_toggle", { enable: false }).then(() => reloadAll()));
    await eventually(async () => (await text("#dashLndName")) === "洛杉矶家宽", 5000, "the landing off again");
  });

  for (const theme of ["dark", "light"]) {
    test(`screenshots of the dashboard, ${theme} theme`, async () => {
      await page.evaluate((t) => localStorage.setItem("qvr.theme", t), theme);
      await page.reload();
      await waitBoot(page);
      await eventually(() => S_(() => S.running && S.groups.includes("节点选择") && !!S.services && !S.svcBusy), 20000, "groups and site results");
      await act("#cardState");
      await toasted("代理已开启，系统流量开始走代理");
      await cardIdle();
      await page.waitForTimeout(2500);
      for (const [w, h] of [[1080, 780], [900, 620]]) {
        await page.setViewportSize({ width: w, height: h });
        await settled(page);
        await assertNoOverflow(page, assert, `dash ${w}x${h} ${theme}`);
        await eventually(async () => (await text("#stIp")) === RELAY_IP, 20000, "the exit IP");
        await S_(() => ($("toast").hidden = true));
        await shot(page, `dash-${theme}-${w}x${h}`);
        await page.click("#svcMore");
        await page.locator("#svcDrawer").waitFor({ state: "visible" });
        await settled(page);
        await shot(page, `dash-sites-${theme}-${w}x${h}`);
        await page.click("#btnSvcClose");
      }
      await page.setViewportSize({ width: 1080, height: 780 });
      await act("#cardState");
      await toasted("代理已关闭，流量恢复直连");
      await cardIdle();
    });
  }
});
