// The proxy screen against the program with the stand-in core and two microsocks nodes: choosing a
// node (read back from the controller), search, the six sort modes, the latency run with its six
// at a time and its restart, the bandwidth run through per-node listeners with its release, the
// line speed dialog, the subscription update from the "more" menu, and the group drawer.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import { launchBrowser, startApp } from "./harness.mjs";
import { serviceFile, startOrigin } from "./fakes.mjs";
import { assertNoOverflow, eventually, fakeCommands, openBooted, readText, recordInvokes, shot, waitBoot } from "./pages.mjs";
import { startMicrosocks, startSubServer } from "./peers.mjs";

const A = "🇭🇰 香港 IEPL 01";
const B = "🇯🇵 日本 02";
const EVIL = "<img src=x onerror=window.__pwned=1>坏名字";
const DEAD = ["ｊｐ-03 东京", "JP 高速 04", "🇺🇸 美国 05", "🇸🇬 新加坡 06", "🇬🇧 英国 07", EVIL];
const ALL = [A, B, ...DEAD];

const subYaml = (pa, pb) => `proxies:
  - {name: '${A}', type: socks5, server: 127.0.0.4, port: ${pa}}
  - {name: '${B}', type: socks5, server: 127.0.0.5, port: ${pb}}
${DEAD.map((n, i) => `  - {name: '${n}', type: ${i % 2 ? "http" : "socks5"}, server: 127.0.0.1, port: 9}`).join("\n")}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [${ALL.map((n) => `'${n}'`).join(", ")}]}
  - {name: 测速组, type: select, proxies: ['${A}', '${B}', '${DEAD[2]}']}
  - {name: 自动选择, type: url-test, proxies: ['${A}', '${B}']}
rules:
  - MATCH,节点选择
`;

describe("the proxy screen", () => {
  let browser, app, page, invoked, na, nb, origin, svc, subSrv, yaml;
  const S_ = (fn, arg) => page.evaluate(fn, arg);
  const text = (sel) => page.textContent(sel);
  const switches = (v) => fs.writeFileSync(path.join(app.dataDir, "minicore.json"), JSON.stringify({ request_log: true, ...v }));
  const forget = () => S_(() => (S.logs.length = 0));
  const toasted = (msg, ms = 15000) =>
    eventually(() => S_((m) => S.logs.map((l) => l.msg).find((t) => (typeof m === "string" ? t === m : t.startsWith(m.prefix))), msg), ms, "toast " + JSON.stringify(msg));
  const dialogTitle = () => S_(() => ($("askMask").hidden ? "" : $("askTitle").textContent));
  const cards = () => S_(() => $$("#proxyGrid .node-card").map((c) => c.dataset.name));
  const visible = () => S_(() => $$("#proxyGrid .node-card:not(.hide)").map((c) => c.dataset.name));
  const figures = () => S_(() => Object.fromEntries($$("#proxyGrid .node-card").map((c) => [c.dataset.name, [c.querySelector(".nc-delay").textContent, c.querySelector(".nc-bw").textContent]])));
  const menu = () => S_(() => ($("ctxMenu").hidden ? [] : $$("#ctxMenu .ctx-item").map((b) => b.textContent)));
  const pickMenu = async (label) => {
    await page.locator("#ctxMenu .ctx-item", { hasText: label }).first().click();
  };
  const group = async (g) => {
    await page.click(`#groupTabs button[data-group="${g}"]`);
    await eventually(async () => (await text("#proxySub")).startsWith(g + " · "), 3000, "group " + g);
  };
  // Every call of cmd the page makes, with when it was sent and answered (ms since the test began).
  function track(cmd) {
    const t0 = Date.now();
    const calls = [];
    const mine = (r) => r.url().endsWith("/__qv/invoke") && JSON.parse(r.postData() || "{}").cmd === cmd;
    const onReq = (r) => mine(r) && calls.push({ req: r, args: JSON.parse(r.postData()).args, sent: Date.now() - t0, done: null });
    const onDone = (r) => {
      const c = calls.find((x) => x.req === r);
      if (c) c.done = Date.now() - t0;
    };
    page.on("request", onReq);
    page.on("requestfinished", onDone);
    page.on("requestfailed", onDone);
    return {
      calls,
      most() {
        const ev = calls.flatMap((c) => [[c.sent, 1], [c.done ?? Infinity, -1]]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
        let n = 0;
        let m = 0;
        for (const [, d] of ev) m = Math.max(m, (n += d));
        return m;
      },
      stop() {
        page.off("request", onReq);
        page.off("requestfinished", onDone);
        page.off("requestfailed", onDone);
      },
    };
  }

  before(async () => {
    na = await startMicrosocks("127.0.0.4");
    nb = await startMicrosocks("127.0.0.5");
    origin = await startOrigin();
    subSrv = await startSubServer();
    yaml = subYaml(na.port, nb.port);
    subSrv.routes["/sub"] = { body: yaml, headers: { "profile-name": "proxy-test" } };
    svc = serviceFile({ generate_204: origin.url("/generate_204"), speedtest_host: origin.host, speedtest_alt_host: origin.host,
      mirror_host_1: "127.0.0.1:9", mirror_host_2: "127.0.0.1:9" });
    const now = Math.floor(Date.now() / 1000);
    const index = {
      active: "s1",
      items: [{ id: "s1", name: "🚀 主力订阅", url: subSrv.url("/sub"), updated: now - 7200, nodes: ALL.length, groups: 3, flow_used: null, flow_total: null, flow_expire: null }],
    };
    app = await startApp({
      env: { QVANE_SERVICE_FILE: svc.file },
      files: {
        "subs/index.json": JSON.stringify(index, null, 2),
        "subs/s1.yaml": yaml,
        "settings.json": JSON.stringify({ test_timeout: 1500, disclaimer_version: "1.0" }, null, 2),
        "minicore.json": JSON.stringify({ request_log: true }),
      },
    });
    browser = await launchBrowser();
    page = await openBooted(browser, app, (p) => (invoked = recordInvokes(p)));
    await eventually(() => S_(() => S.running && S.groups.includes("测速组")), 15000, "the subscription's groups");
    // The start tail's first latency run is over before the tests measure anything.
    await eventually(() => S_(() => speedRun > 0 && !speedLive), 30000, "the first latency run");
    await page.click('.sb-item[data-page="proxy"]');
    await group("节点选择");
  });
  beforeEach(async () => {
    while (await dialogTitle()) await page.click("#askNo");
    await S_(() => { closeSpeedDlg(); closeGroupDrawer(); hideCtx(); });
    await forget();
  });
  after(async () => {
    await browser?.close();
    await app?.stop();
    na?.stop();
    nb?.stop();
    origin?.stop();
    await subSrv?.close();
    svc?.remove();
  });

  test("choosing a node changes the core's selection; a refused choice goes back", async () => {
    const card = (n) => page.locator("#proxyGrid .node-card").filter({ has: page.locator(".nc-label", { hasText: n }) }).first();
    await card(B).click();
    await toasted("已切换到 " + B);
    const now = await S_(() => raw("nodes_list").then((p) => p["节点选择"].now));
    assert.equal(now, B);
    assert.deepEqual(await S_(() => $$("#proxyGrid .node-card.on").map((c) => [c.dataset.name, !!c.querySelector(".nc-check")])), [[B, true]]);
    assert.match(await text("#proxySub"), new RegExp("^节点选择 · 8 个节点 · 当前 " + B + "$"));

    // Markup in a name stays text, in the card, the subtitle and the toast.
    await card("坏名字").click();
    await toasted("已切换到 " + EVIL);
    assert.ok((await text("#proxySub")).endsWith("当前 " + EVIL));
    assert.equal(await page.locator("#page-proxy img").count(), 0);
    assert.equal(await S_(() => window.__pwned), undefined);

    // With the controller gone the core watch may put up its dialog at any moment: the choice is
    // made the way a card click makes it.
    switches({ controller: "closed" });
    try {
      await page.waitForTimeout(400);
      await S_((a) => 用节点(a), A);
      await toasted({ prefix: "切换失败：" });
    } finally {
      switches({});
    }
    assert.deepEqual(await S_(() => $$("#proxyGrid .node-card.on").map((c) => c.dataset.name)), [EVIL]);
    await eventually(() => S_((e) => raw("nodes_list").then((p) => p["节点选择"].now === e, () => false), EVIL), 5000, "the controller back");
    // The core watch may have seen the closed controller meanwhile.
    await page.waitForTimeout(3500);
    while (await dialogTitle()) await page.click("#askNo");

    await S_(() => raw("core_stop"));
    await eventually(() => S_(() => !S.running), 8000, "the core seen stopped");
    await card(A).click();
    await toasted("启动内核后才能切换节点");
    await eventually(async () => (await text("#proxySub")) === "内核未启动", 8000, "the subtitle");
    await S_(() => raw("core_start"));
    await eventually(() => S_(() => S.running), 10000, "the core back");
    await card(A).click();
    await toasted("已切换到 " + A);
  });

  test("search: region codes find Chinese names, full-width letters fold, Escape closes", async () => {
    // The group's own subtitle (its chosen node may change with a ticker meanwhile).
    const own = /^节点选择 · 8 个节点 · 当前 /;
    await page.click("#btnSearch");
    await page.locator("#searchInput").waitFor({ state: "visible" });
    const cases = [
      ["jp", [B, "ｊｐ-03 东京", "JP 高速 04"]],
      ["ＪＰ", [B, "ｊｐ-03 东京", "JP 高速 04"]],
      ["uk", ["🇬🇧 英国 07"]],
      ["  香港 ", [A]],
      ["没有这个", []],
    ];
    for (const [q, want] of cases) {
      await page.fill("#searchInput", q);
      assert.deepEqual((await visible()).sort(), want.slice().sort(), q);
      assert.equal(await text("#proxySub"), "匹配 " + want.length + " 个节点");
    }
    // A redraw by the tickers keeps the filter.
    await page.fill("#searchInput", "jp");
    await S_(() => renderProxy());
    assert.equal((await visible()).length, 3);
    assert.equal(await text("#proxySub"), "匹配 3 个节点");
    await page.fill("#searchInput", "");
    assert.match(await text("#proxySub"), own);
    await page.fill("#searchInput", "sg");
    await page.press("#searchInput", "Escape");
    assert.equal(await page.isHidden("#searchWrap"), true);
    assert.equal((await visible()).length, ALL.length);
    assert.match(await text("#proxySub"), own);
  });

  test("latency: the core's delays, six at a time, sorted with time-outs after valid delays", async () => {
    // Six at a time: with every node slow, six are in flight until the first answers.
    switches({ delays: Object.fromEntries(ALL.map((n) => [n, "timeout"])) });
    const slow = track("speed_test_node");
    await page.click("#btnSpeed");
    await toasted("测速完成：0/8 个可用");
    slow.stop();
    assert.equal(slow.most(), 6);
    await forget();
    switches({ delays: { [A]: 42, [B]: 180, "ｊｐ-03 东京": 350, "JP 高速 04": "error", ...Object.fromEntries(DEAD.slice(2).map((n) => [n, "timeout"])) } });
    await S_(() => { S.latency = {}; localStorage.setItem("sortMode", "latency"); sortMode = "latency"; renderProxy(); });
    const calls = track("speed_test_node");
    await page.click("#btnSpeed");
    assert.ok(await S_(() => $("btnSpeed").classList.contains("testing")));
    await toasted("测速完成：3/8 个可用");
    calls.stop();
    assert.equal(calls.calls.length, ALL.length);
    assert.ok(calls.most() <= 6);
    const f = await figures();
    assert.deepEqual([f[A][0], f[B][0], f["ｊｐ-03 东京"][0], f["JP 高速 04"][0], f[EVIL][0]], ["42ms", "180ms", "350ms", "超时", "超时"]);
    assert.deepEqual(await S_(() => [$$("#proxyGrid .node-card .nc-delay.fast").length, $$("#proxyGrid .nc-delay.mid").length]), [2, 1]);
    const order = await cards();
    assert.deepEqual(order.slice(0, 3), [A, B, "ｊｐ-03 东京"]);
    assert.deepEqual(order.slice(3).sort(), ["JP 高速 04", ...DEAD.slice(2)].sort());
    assert.equal(await S_(() => $("btnSpeed").classList.contains("testing") || $("btnSpeed").disabled), false);
  });

  test("latency: pressing again during a run starts over, and the old run's answers change nothing", async () => {
    const slow = Object.fromEntries(ALL.map((n) => [n, "timeout"]));
    switches({ delays: slow });
    await page.click("#btnSpeed");
    await page.waitForTimeout(300);
    // The second run gives A and B answers at once; its others take two rounds of time-outs.
    switches({ delays: { ...slow, [A]: 77, [B]: 66 } });
    await page.click("#btnSpeed");
    await toasted("已中止上一轮，重新开始测速");
    // The first run's answers arrive while the second still runs: the button keeps spinning.
    await page.waitForTimeout(1900);
    assert.equal(await S_(() => $("btnSpeed").classList.contains("testing")), true);
    assert.deepEqual([(await figures())[A][0], (await figures())[B][0]], ["77ms", "66ms"]);
    await toasted("测速完成：2/8 个可用", 20000);
    const f = await figures();
    assert.deepEqual([f[A][0], f[B][0]], ["77ms", "66ms"]);
    assert.deepEqual((await cards()).slice(0, 2), [B, A]);
    switches({});
  });

  test("sorting: the six modes from the menu, kept across a reload", async () => {
    await S_(([a, b, c, d]) => {
      S.latency = { [a]: 300, [b]: 90, [c]: 0 };
      S.bw = { [a]: 5e6, [b]: 1e5, [d]: 0 };
      renderProxy();
    }, [A, B, DEAD[0], DEAD[1]]);
    const head = async (n) => (await cards()).slice(0, n);
    await page.click("#btnSort");
    assert.deepEqual(await menu(), ["✓ 按延迟 · 低到高", "   按延迟 · 高到低", "   按带宽 · 快→慢", "   按带宽 · 慢→快", "   按名称 · A→Z", "   保持原始顺序"]);
    // With look, the choice and the look at the cards are one evaluation, and the cards are the
    // answer: a ticker's redraw in between would rightly put the group's order back.
    const choose = async (label, short, look = false) => {
      if ((await menu()).length === 0) await page.click("#btnSort");
      await forget();
      const seen = look
        ? await S_((l) => {
            $$("#ctxMenu .ctx-item").find((b) => b.textContent.trim() === l).click();
            return $$("#proxyGrid .node-card").map((c) => c.dataset.name);
          }, label)
        : await pickMenu(label);
      await toasted("排序：" + short);
      assert.equal(await page.getAttribute("#btnSort", "title"), "排序方式：" + short);
      return seen;
    };
    assert.deepEqual(await head(3), [B, A, DEAD[0]]);
    await choose("按延迟 · 高到低", "延迟↓");
    assert.deepEqual(await head(3), [A, B, DEAD[0]]);
    await choose("按带宽 · 快→慢", "带宽↓");
    assert.deepEqual(await head(3), [A, B, DEAD[1]]);
    await choose("按带宽 · 慢→快", "带宽↑");
    assert.deepEqual(await head(3), [B, A, DEAD[1]]);
    await choose("按名称 · A→Z", "名称");
    const byName = await cards();
    assert.deepEqual(byName, ALL.slice().sort(new Intl.Collator("zh", { numeric: true }).compare));
    assert.deepEqual(await choose("保持原始顺序", "原始", true), byName, "manual keeps the last drawing");
    await S_(() => { drawnMembers = null; renderProxy(); });
    assert.deepEqual(await cards(), ALL, "a new drawing in the group's order");
    assert.equal(await S_(() => localStorage.getItem("sortMode")), "manual");
    await page.reload();
    await waitBoot(page);
    assert.equal(await page.getAttribute("#btnSort", "title"), "排序方式：原始");
    await S_(() => { localStorage.setItem("sortMode", "latency"); sortMode = "latency"; paintSortTip(); go("proxy"); });
    // The core lists its groups by name: the page opens on the first that is not GLOBAL.
    await eventually(async () => (await cards()).length > 0, 8000, "the cards again");
    assert.equal(await S_(() => S.curGroup), "测速组");
    await group("节点选择");
  });

  test("bandwidth: refused with the proxy off; two live nodes measured through their own listeners, then released", async () => {
    await group("测速组");
    await page.click("#btnMore");
    assert.deepEqual(await menu(), ["测速全部延迟", "测速全部宽带", "当前网络宽带测速", "更新订阅"]);
    await pickMenu("测速全部宽带");
    await toasted("请先开启代理再测带宽");

    await S_(() => raw("sys_proxy_set", { enable: true }));
    await eventually(() => S_(() => S.sysProxy), 8000, "the proxy seen on");
    const tests = track("bw_node_test");
    await page.click("#btnMore");
    await pickMenu("测速全部宽带");
    await toasted("带宽测速完成：2/3 个节点可用", 30000);
    tests.stop();
    assert.equal(tests.calls.length, 3);
    assert.ok(tests.most() <= 2, "two at a time");
    const f = await figures();
    assert.match(f[A][1], /^\d+\.\d MB\/s$/);
    assert.match(f[B][1], /^\d+\.\d MB\/s$/);
    assert.equal(f[DEAD[2]][1], "超时");
    await app.waitForLog(/\[bw\] 测速端口已释放/);
    assert.doesNotMatch(readText(app, "config.yaml"), /bw-0/);
    const prep = invoked.filter((c) => c.cmd === "bw_node_prepare").at(-1);
    // The cards as the grid holds them: the test exits are nodes, never groups.
    assert.deepEqual(prep.args.names, await cards());
    assert.deepEqual(prep.args.names.slice().sort(), [A, B, DEAD[2]].sort());
  });

  test("bandwidth runs started while one prepares: the voided ones never release the newest run's listeners", async () => {
    const preps = track("bw_node_prepare");
    const finishes = track("bw_node_finish");
    // The first sends its prepare; the second waits for it and is voided by the third before it sends.
    await S_(() => { S.bw = {}; runNodeBandwidthTest(); runNodeBandwidthTest(); runNodeBandwidthTest(); });
    await toasted("已中止上一轮带宽测速，重新开始");
    await toasted("带宽测速完成：2/3 个节点可用", 30000);
    await page.waitForTimeout(500);
    preps.stop();
    finishes.stop();
    const [p1, p3, extra] = preps.calls;
    assert.ok(p1 && p3 && !extra, "two prepares: " + preps.calls.length);
    assert.ok(p3.sent >= p1.done, "the newest prepare went out once the older one was back: " + JSON.stringify([p1.done, p3.sent]));
    const answer = await p3.req.response().then((r) => r.json());
    assert.deepEqual(finishes.calls.map((c) => c.args), [{ run: answer.value[0].run }]);
    const f = await figures();
    assert.ok(/MB\/s$/.test(f[A][1]) && /MB\/s$/.test(f[B][1]), JSON.stringify(f));
    await app.waitForLog(/\[bw\] 测速端口已释放/);
    assert.doesNotMatch(readText(app, "config.yaml"), /bw-0/);
  });

  test("a newer run whose prepare fails releases the listeners an older run left open", async () => {
    const finishes = track("bw_node_finish");
    const preps = track("bw_node_prepare");
    const released = () => (app.log().match(/\[bw\] 测速端口已释放/g) || []).length;
    const before = released();
    let n = 0;
    // The first run's tests take a while, so the second starts while its listeners are open.
    const unfake = await fakeCommands(page, (cmd) => {
      if (cmd === "bw_node_test") return 1500;
      if (cmd === "bw_node_prepare" && ++n === 2) return { error: "测试：端口准备失败" };
    });
    try {
      await S_(() => { runNodeBandwidthTest(); });
      await eventually(() => S_(() => bwOpenRun !== null), 10000, "the first run's listeners open");
      await S_(() => { runNodeBandwidthTest(); });
      await toasted("无法准备测速端口：测试：端口准备失败");
      await eventually(() => released() > before, 10000, "the listeners released");
    } finally {
      await unfake();
    }
    finishes.stop();
    preps.stop();
    const first = await preps.calls[0].req.response().then((r) => r.json());
    assert.deepEqual(finishes.calls.map((c) => c.args), [{ run: first.value[0].run }]);
    assert.doesNotMatch(readText(app, "config.yaml"), /bw-0/);
    assert.equal(await S_(() => bwLive), false);
  });

  test("the line speed dialog: a download through the proxy, then one with every source down", async () => {
    await page.click("#btnMore");
    await pickMenu("当前网络宽带测速");
    await page.locator("#spdMask").waitFor({ state: "visible" });
    assert.equal(await text("#spdSrc"), "当前走代理");
    assert.equal(await text("#spdTip"), "点「开始测速」");
    await page.click("#spdStart");
    await eventually(async () => (await text("#spdStart")) === "重新测速", 30000, "the test done");
    const got = await S_(() => ["spdMbps", "spdBytes", "spdTime", "spdTtf", "spdSrc", "spdTip"].map((id) => $(id).textContent));
    assert.match(got[0], /^\d+(\.\d)?$/, JSON.stringify(got));
    assert.equal(got[1], "100.0 MB");
    assert.match(got[2], /^\d+\.\d s$/);
    assert.match(got[3], /^\d+ ms$/);
    assert.deepEqual(got.slice(4), ["Cloudflare · 代理", "完整采样"]);
    // The bar grows to full width.
    await eventually(() => S_(() => $("spdBar").offsetWidth === $("spdBar").parentNode.clientWidth), 3000, "the bar full");
    await shot(page, "proxy-speed-dialog-1080x780");

    const good = JSON.parse(fs.readFileSync(svc.file, "utf8"));
    svc.write({ ...good, speedtest_host: "127.0.0.1:9" });
    try {
      await page.click("#spdStart");
      await eventually(async () => (await text("#spdTip")) === "所有测速源都不可达（检查网络或代理是否可用）", 30000, "the failure");
      assert.equal(await text("#spdMbps"), "—");
      assert.equal(await text("#spdStart"), "重新测速");
    } finally {
      svc.write(good);
    }
    await page.mouse.click(10, 400);
    await page.locator("#spdMask").waitFor({ state: "hidden" });
    await S_(() => raw("sys_proxy_set", { enable: false }));
  });

  test("the subscription update from the more menu", async () => {
    await page.click("#btnMore");
    await pickMenu("更新订阅");
    await toasted("正在更新「🚀 主力订阅」…");
    const msg = await toasted({ prefix: "「" }, 20000);
    assert.match(msg, /^「.+」已更新 · 8 个节点 · /);
  });

  test("the grid's messages take the centred layout, and only while one shows", async () => {
    // One evaluation, so no ticker redraws between the states.
    const got = await S_(() => {
      const saved = { subs: S.subs, proxies: S.proxies, running: S.running, groups: S.groups, curGroup: S.curGroup };
      const look = () => [$("proxySub").textContent, $("proxyGrid").classList.contains("is-empty"), $("proxyGrid").innerText.trim(), $$("#proxyGrid .node-card").length > 0];
      const out = [];
      try {
        S.subs = [];
        renderProxy();
        out.push(look());
        S.subs = saved.subs;
        S.proxies = {};
        renderProxy();
        out.push(look());
        // A subscription whose groups the screen cannot list.
        S.proxies = { 负载: { type: "LoadBalance", all: ["a"] }, a: { type: "Socks5" } };
        renderProxy();
        out.push(look().slice(1));
        S.proxies = saved.proxies;
        S.running = false;
        renderProxy();
        out.push(look().slice(0, 2).concat(look()[3]));
      } finally {
        Object.assign(S, saved);
        renderProxy();
      }
      return out;
    });
    assert.deepEqual(got, [
      ["未导入订阅", true, "还没有订阅。\n去「订阅」页导入后，这里会列出节点。", false],
      ["读取中", true, "正在读取订阅里的节点…", false],
      [true, "这个策略组没有成员", false],
      ["内核未启动", false, true],
    ]);
    assert.equal(await S_(() => $("proxyGrid").classList.contains("is-empty")), false);
  });

  test("the group drawer: groups with their kind, members by delay, a test of its own", async () => {
    await group("节点选择");
    await S_(([a, b]) => { S.latency = { [a]: 300, [b]: 90 }; }, [A, B]);
    await page.click('.sb-item[data-page="dash"]');
    await page.click('#dashGroups .grp-row[data-group="自动选择"]');
    await page.locator("#pgDrawer").waitFor({ state: "visible" });
    const tabs = await S_(() => $$("#pgGroups button").map((b) => [b.dataset.group, b.querySelector(".kind") && b.querySelector(".kind").textContent, b.title]));
    const now = await S_(() => S.proxies["测速组"].now);
    assert.deepEqual(tabs.map((t) => t.slice(0, 2)), [["测速组", "手动"], ["自动选择", "自动测速"], ["节点选择", "手动"], ["GLOBAL", "全局"]]);
    assert.equal(tabs[0][2], "手动选择：点哪个用哪个 · 当前 " + now);
    assert.match(tabs[3][2], /^全局模式用：所有流量按这里的当前选择走，规则模式不参与 · 当前 /);
    assert.deepEqual(await S_(() => $$("#pgGroups button.on").map((b) => b.dataset.group)), ["自动选择"]);
    await page.click('#pgGroups button[data-group="节点选择"]');
    const list = () => S_(() => $$("#pgList .pg-item").map((i) => [i.dataset.name, i.querySelector(".pg-ms").textContent]));
    assert.deepEqual((await list()).slice(0, 2), [[B, "90ms"], [A, "300ms"]]);
    assert.equal(await page.locator("#pgList img").count(), 0);
    await page.click("#pgSort");
    assert.deepEqual((await list()).map((x) => x[0]), ALL);

    switches({ delays: { [A]: 55, [B]: 44, ...Object.fromEntries(DEAD.map((n) => [n, "error"])) } });
    await forget();
    await page.click("#pgSpeed");
    await toasted("正在测速（8 个节点）…");
    await toasted("测速完成：8 个节点");
    const after = Object.fromEntries(await list());
    assert.deepEqual([after[A], after[B], after[DEAD[0]]], ["55ms", "44ms", ""]);
    assert.equal(await S_((n) => n in S.latency, DEAD[0]), false, "a failed test leaves no delay");
    switches({});

    await page.click('#pgGroups button[data-group="测速组"]');
    await page.click(`#pgList .pg-item[data-name="${B}"]`);
    await toasted("已切换到 " + B);
    assert.equal(await S_(() => raw("nodes_list").then((p) => p["测速组"].now)), B);
    assert.deepEqual(await S_(() => $$("#pgList .pg-item.on").map((i) => i.dataset.name)), [B]);
    await shot(page, "proxy-group-drawer-1080x780");
    await page.click("#pgClose");
    await page.locator("#pgDrawer").waitFor({ state: "hidden" });
  });

  for (const theme of ["dark", "light"]) {
    test(`screenshots of the proxy screen, ${theme} theme`, async () => {
      await page.evaluate((t) => localStorage.setItem("qvr.theme", t), theme);
      await page.reload();
      await waitBoot(page);
      await eventually(() => S_(() => S.running && S.groups.includes("节点选择")), 15000, "the groups");
      await eventually(() => S_(() => speedRun > 0 && !speedLive), 30000, "the first latency run");
      await page.click('.sb-item[data-page="proxy"]');
      await group("节点选择");
      await S_(() => { $("toast").hidden = true; });
      await S_(([a, b, dead]) => {
        Object.assign(S.latency, { [a]: 86, [b]: 320, [dead[0]]: 0, [dead[1]]: 640 });
        Object.assign(S.bw, { [a]: 3.4 * 1048576, [b]: 700 * 1024, [dead[0]]: 0 });
        renderProxy();
      }, [A, B, DEAD]);
      for (const [w, h] of [[1080, 780], [900, 620]]) {
        await page.setViewportSize({ width: w, height: h });
        await page.waitForTimeout(300);
        await assertNoOverflow(page, assert, `proxy ${w}x${h} ${theme}`);
        await shot(page, `proxy-${theme}-${w}x${h}`);
        await page.click("#btnSearch");
        await page.fill("#searchInput", "jp");
        await page.click("#btnMore");
        await page.waitForTimeout(200);
        await assertNoOverflow(page, assert, `proxy search ${w}x${h} ${theme}`);
        await shot(page, `proxy-search-menu-${theme}-${w}x${h}`);
        await S_(() => { hideCtx(); closeSearch(); });
      }
      await page.setViewportSize({ width: 1080, height: 780 });
    });
  }

  test("a group of 400 nodes: only the rows near the screen are in the page; scrolling, search, a run and a choice reach all", async () => {
    const big = Array.from({ length: 400 }, (_, i) => (i === 399 ? "🇯🇵 日本 0400" : `🇭🇰 香港 ${String(i + 1).padStart(4, "0")}`));
    const y = "proxies:\n" + big.map((n) => `  - {name: '${n}', type: socks5, server: 127.0.0.1, port: 9}`).join("\n") +
      `\nproxy-groups:\n  - {name: 大组, type: select, proxies: [${big.map((n) => `'${n}'`).join(", ")}]}\nrules:\n  - MATCH,DIRECT\n`;
    await S_(() => { localStorage.setItem("sortMode", "latency"); sortMode = "latency"; paintSortTip(); });
    await S_((t) => raw("sub_import_text", { name: "大订阅", text: t }).then(() => reloadAll()), y);
    await eventually(() => S_(() => (S.proxies["大组"]?.all || []).length === 400), 15000, "the big group");
    await page.click('.sb-item[data-page="proxy"]');
    await group("大组");
    const inPage = () => S_(() => $$("#proxyGrid .node-card").map((c) => c.dataset.name));
    const first = await inPage();
    assert.ok(first.length > 0 && first.length < 200, "cards in the page: " + first.length);
    assert.deepEqual(first, big.slice(0, first.length));
    await S_(() => ($("main").scrollTop = $("main").scrollHeight));
    await eventually(async () => (await inPage()).includes(big[399]), 3000, "the last card after scrolling");
    await S_(() => ($("main").scrollTop = 0));

    await page.click("#btnSearch");
    await page.fill("#searchInput", "jp");
    assert.deepEqual(await inPage(), [big[399]]);
    assert.equal(await text("#proxySub"), "匹配 1 个节点");
    await page.press("#searchInput", "Escape");

    switches({ delays: { [big[399]]: 5, [big[200]]: 9 } });
    const calls = track("speed_test_node");
    await forget();
    await page.click("#btnSpeed");
    await toasted("测速完成：2/400 个可用", 60000);
    calls.stop();
    assert.equal(calls.calls.length, 400, "every card is measured, on the page or not");
    assert.ok(calls.most() <= 6);
    assert.deepEqual((await inPage()).slice(0, 2), [big[399], big[200]]);
    switches({});
    await page.locator("#proxyGrid .node-card").first().click();
    await toasted("已切换到 " + big[399]);
    assert.equal(await S_(() => raw("nodes_list").then((p) => p["大组"].now)), big[399]);
  });
});
