// Beside the screens: the usage report counted once across reloads, the toast record, the problem
// report with the newest run-log lines, and the disclaimer at a first start.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { bothThemes, hits, serviceFixture } from "./account-pages.mjs";
import { eventually, readJson, recordInvokes, shot, waitBoot } from "./pages.mjs";

const SUB_YAML = `proxies:
  - {name: 服务节点, type: socks5, server: 127.0.0.1, port: 9}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [服务节点]}
rules:
  - MATCH,节点选择
`;
const traffic = (up, down) => JSON.stringify({ traffic: [{ up: 0, down: 0, upTotal: up, downTotal: down }], traffic_after: "silence" });

function withServiceSub(fake) {
  const now = Math.floor(Date.now() / 1000);
  const sub = { id: "s1", name: "Quillvane-USAGE-1", url: fake.origin("resource") + "/sub/usage-1?flag=clashmeta", updated: now,
    nodes: 1, groups: 1, flow_used: null, flow_total: null, flow_expire: null };
  return {
    "subs/index.json": JSON.stringify({ active: "s1", items: [sub] }, null, 2),
    "subs/s1.yaml": SUB_YAML,
    "minicore.json": traffic(1000, 5000),
  };
}

describe("usage report, toast record and problem report", () => {
  const fx = serviceFixture({ files: withServiceSub, clock: true });
  const usage = async () => (await hits(fx.fake, "resource", "/res/api/v1/sub/usage", "POST")).map((r) => JSON.parse(r.body));
  const totals = () => fx.page.evaluate(() => raw("get_traffic").then((t) => t[2] + t[3]));

  test("the usage report counts the service subscription's traffic once across reloads", async () => {
    const { page, fake, app } = fx;
    await fake.patchState({ usage_traffic_gb: 50 });
    await eventually(async () => (await totals()) === 6000, 15000, "the core's totals");
    await page.evaluate(() => 上报用量(false));
    await eventually(async () => (await usage()).length === 1, 5000, "the first report");
    assert.deepEqual(await usage(), [{ code: "USAGE-1", bytes: 6000 }]);
    const post = (await hits(fake, "resource", "/res/api/v1/sub/usage", "POST"))[0];
    const names = post.headers.map(([k]) => k.toLowerCase());
    assert.ok(!names.includes("cookie") && !names.includes("authorization"), "sent without credentials");
    assert.equal((await hits(fake, "resource", "/res/api/v1/sub/usage", "OPTIONS")).length, 1, "the preflight");
    const row = await page.evaluate(() => activeSubRow());
    assert.deepEqual([row.flow_used, row.flow_total], [6000, 50 * 1073741824]);

    // A reload (as after a cloud download) and the next turns of the timer send nothing again.
    await page.reload();
    await waitBoot(page);
    await page.clock.fastForward(310000);
    await page.evaluate(() => 上报用量(false));
    await page.waitForTimeout(1500);
    assert.equal((await usage()).length, 1);

    // New traffic goes out as its difference only; leaving the page sends it.
    fs.writeFileSync(path.join(app.dataDir, "minicore.json"), traffic(2000, 7500));
    await page.evaluate(() => raw("core_restart"));
    await eventually(() => page.evaluate(() => S.traffic[2] + S.traffic[3] === 9500), 15000, "the page's reading of the new totals");
    await page.clock.fastForward(25000);
    await page.reload();
    await eventually(async () => (await usage()).length === 2, 8000, "the report sent while leaving");
    assert.deepEqual((await usage())[1], { code: "USAGE-1", bytes: 3500 });
    await waitBoot(page);
    await page.clock.fastForward(310000);
    await page.evaluate(() => 上报用量(true));
    await page.waitForTimeout(1500);
    assert.equal((await usage()).length, 2, "what left with the page is not sent again");
  });

  test("the toast record lists every toast, newest first, as text", async () => {
    const { page } = fx;
    await page.evaluate(() => go("dash"));
    await page.click("#btnLogs");
    await page.click("#logClear");
    assert.equal(await page.textContent("#logList"), "本次启动还没有任何提示");
    assert.equal(await page.textContent("#logCount"), "0 条");
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#logMask"), false);
    await page.evaluate(() => {
      toast("第一条 <i>不是标记</i>", 1);
      toast("第二条", 1);
    });
    assert.equal(await page.textContent("#logBadge"), "2");
    await page.click("#btnLogs");
    assert.equal(await page.isVisible("#logBadge"), false);
    assert.deepEqual(await page.$$eval("#logList .log-msg", (m) => m.map((x) => x.textContent)), ["第二条", "第一条 <i>不是标记</i>"]);
    assert.equal(await page.$$eval("#logList i", (i) => i.length), 0);
    await page.evaluate(() => toast("打开时来的", 1));
    assert.equal(await page.textContent("#logCount"), "3 条");
    await bothThemes(page, "notices-toast-record");
    await page.click("#logClose");
  });

  test("the problem report carries the newest 60 toasts and the newest part of the run log", async () => {
    const { page, fake, app } = fx;
    const logs = path.join(app.dataDir, "logs");
    const runLog = path.join(logs, fs.readdirSync(logs).filter((f) => f.startsWith("run-")).sort().at(-1));
    const filler = "x".repeat(480);
    fs.appendFileSync(runLog, Array.from({ length: 900 }, (_, i) => `MARK-${String(i).padStart(4, "0")} ${filler}\n`).join(""));
    await page.evaluate(() => {
      S.logs.length = 0;
      for (let i = 1; i <= 61; i++) toast("提示 " + i, 1);
    });
    await page.click("#btnLogs");
    await page.click("#btnBugFromLogs");
    await page.waitForSelector("#bugMask #bugText");
    assert.equal(await page.getAttribute("#bugText", "placeholder"), "例如：点启动没反应\n例如：某个节点一直连不上\n例如：支付成功后没收到卡密");
    await page.fill("#bugText", "点启动没反应");
    await bothThemes(page, "notices-problem-report");
    await page.click("#bugSend");
    await eventually(async () => /^已提交，工单号 FB[0-9a-f]+。客服会尽快处理。$/.test(await page.textContent("#bugTip")), 10000, "the ticket");
    const body = JSON.parse((await hits(fake, "resource", "/res/api/v1/feedback", "POST")).at(-1).body);
    assert.equal(body.text, "点启动没反应");
    assert.equal(body.platform, await page.evaluate(() => navigator.userAgent));
    assert.equal(body.version, await page.evaluate(() => S.version));
    assert.equal(body.logs.length, 60);
    assert.match(body.logs[0], /^\d\d:\d\d:\d\d 提示 61$/);
    assert.match(body.logs[59], /提示 2$/);
    assert.equal(body.runlog.length, 400000);
    assert.ok(body.runlog.includes("MARK-0899 "), "the newest lines are kept");
    assert.ok(!body.runlog.includes("MARK-0000 "), "the oldest are dropped");
    await eventually(async () => !(await page.$("#bugMask")), 4000, "the dialog goes");

    // The service refuses: the dialog stays with the reason and the button comes back.
    await fake.fault({
      server: "resource", path: "/res/api/v1/feedback", kind: "status", status: 200,
      headers: { "Access-Control-Allow-Origin": "*" }, content_type: "application/json", body: { ok: false, msg: "工单系统维护中" },
    });
    await page.click("#btnBugFromLogs");
    await page.click("#bugSend");
    await eventually(async () => (await page.textContent("#bugTip")).startsWith("提交失败：工单系统维护中"), 10000, "the refusal");
    assert.equal(await page.isDisabled("#bugSend"), false);
    await page.click("#bugCancel");
    await page.click("#logClose");
  });
});

describe("the disclaimer at a first start", () => {
  const fx = serviceFixture({ firstRun: true });

  test("must be scrolled through and counted down before it can be accepted; the answer is kept", async () => {
    const { page, app } = fx;
    await page.waitForSelector("#dlgMask", { state: "visible" });
    assert.equal(await page.isDisabled("#dlgOk"), true);
    assert.equal(await page.textContent("#dlgOk"), "我已阅读并同意");
    assert.equal(await page.isVisible("#dlgReject"), true);
    assert.match(await page.textContent("#dlgTip"), /^请向下滚动阅读全部条款（[1-5] 秒后可确认）$/);
    assert.match(await page.textContent("#dlgVer"), /^(v2\.0\.89|—)$/);
    await shot(page, "notices-disclaimer-dark");
    await page.evaluate(() => ($("dlgBody").scrollTop = $("dlgBody").scrollHeight));
    await eventually(async () => /^(已到底部，请在 [1-5] 秒后确认|已阅读完毕，可以确认)$/.test(await page.textContent("#dlgTip")), 3000, "read");
    await eventually(async () => !(await page.isDisabled("#dlgOk")), 7000, "the countdown");
    assert.equal(await page.textContent("#dlgTip"), "已阅读完毕，可以确认");
    await page.click("#dlgOk");
    assert.equal(await page.isVisible("#dlgMask"), false);
    await eventually(() => readJson(app, "settings.json").disclaimer_version === "1.0", 5000, "the accepted version stored");

    // Read again later: closes at once, nothing to refuse.
    await page.evaluate(() => openDisclaimer(false));
    assert.equal(await page.textContent("#dlgOk"), "关闭");
    assert.equal(await page.isVisible("#dlgReject"), false);
    assert.equal(await page.isDisabled("#dlgOk"), false);
    assert.equal(await page.textContent("#dlgTip"), "可滚动查看完整条款");
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
    await page.waitForTimeout(400);
    await shot(page, "notices-disclaimer-light");
    await page.click("#dlgOk");
    assert.equal(await page.isVisible("#dlgMask"), false);
  });

  test("refusing asks the program to exit", async () => {
    const { page } = fx;
    const calls = recordInvokes(page);
    await page.evaluate(() => openDisclaimer(true));
    await page.click("#dlgReject");
    await eventually(() => calls.some((c) => c.cmd === "app_exit"), 3000, "app_exit");
  });
});
