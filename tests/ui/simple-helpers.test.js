// The simple interface's pure helpers: formatting, the line choice, the usage bar, error texts,
// expiry days and the plan rules.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const L = require(path.join(__dirname, "../../ui/simple/app/10-lib.js"));

test("bytes, rates and the clock", () => {
  const sizes = [
    [undefined, "0 B"], ["x", "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [1048575, "1024.0 KB"],
    [1048576 * 2.25, "2.3 MB"], [1073741824 * 3.5, "3.50 GB"],
  ];
  for (const [n, want] of sizes) assert.equal(L.bytes(n), want, String(n));
  assert.equal(L.rateText(2048), "2.0 KB/s");
  const clocks = [[-5000, "00:00:00"], [999, "00:00:00"], [61000, "00:01:01"], [3600000 * 100 + 5000, "100:00:05"]];
  for (const [ms, want] of clocks) assert.equal(L.hms(ms), want, String(ms));
});

test("error texts lose their code; a bar at the very start is no code", () => {
  const cases = [
    ["NETWORK|连不上资源服务器", "连不上资源服务器"],
    ["|x", "|x"],
    ["plain", "plain"],
    [new Error("A|b|c"), "b|c"],
  ];
  for (const [e, want] of cases) assert.equal(L.errText(e), want);
});

test("esc makes outside text inert in content and double-quoted attributes", () => {
  assert.equal(L.esc('<b x="1">&</b>'), "&lt;b x=&quot;1&quot;&gt;&amp;&lt;/b&gt;");
  assert.equal(L.esc(null), "");
  assert.equal(L.esc(0), "0");
});

test("the line group: selectors first, then groups of more than one, then a name with 选择", () => {
  const cases = [
    ["the first select group, the core's GLOBAL after the subscription's", { GLOBAL: { type: "Selector", now: "A", all: ["DIRECT", "A"] }, 节点选择: { type: "Selector", all: ["B"] }, 手动: { type: "Selector", all: ["C"] } },
      { group: "节点选择", nodes: ["B"], now: "" }],
    ["GLOBAL when it is the only selector", { GLOBAL: { type: "Selector", now: "A", all: ["DIRECT", "A"] }, auto: { type: "URLTest", all: ["A"] } },
      { group: "GLOBAL", nodes: ["A"], now: "A" }],
    ["no selector: the first group with two members", { auto: { type: "URLTest", all: ["x"] }, lb: { type: "LoadBalance", now: "y", all: ["y", "z"] } },
      { group: "lb", nodes: ["y", "z"], now: "y" }],
    ["a name holding 选择 without members", { one: { type: "Fallback", all: ["q"] }, 手动选择: { type: "Unknown" } },
      { group: "手动选择", nodes: [], now: "" }],
    ["junk, DIRECT and REJECT filtered", { G: { type: "select", now: "HK", all: ["剩余流量：10G", "套餐到期：2027", "direct", "Reject", "HK", "TG群"] } },
      { group: "G", nodes: ["HK"], now: "HK" }],
    ["all junk: every name shown", { G: { type: "select", all: ["官网 example", "DIRECT"] } },
      { group: "G", nodes: ["官网 example", "DIRECT"], now: "" }],
  ];
  for (const [what, map, want] of cases) assert.deepEqual(L.chooseLines(map), want, what);
  assert.equal(L.chooseLines({ a: { type: "Direct" }, b: { type: "Fallback", all: ["x"] } }), null, "nothing fits: keep");
  assert.equal(L.chooseLines({}), "empty");
  assert.equal(L.chooseLines(null), "empty");
  assert.ok(L.isJunk("客服 QQ") && L.isJunk("Expire 过期") && !L.isJunk("🇭🇰 香港 01"));
});

test("latency labels and the sort by rank", () => {
  assert.deepEqual([undefined, 0, -1, 150, 300, 800].map((v) => L.latLabel(v)), [
    { text: "—", cls: "" }, { text: "—", cls: "" }, { text: "超时", cls: "bad" },
    { text: "150 ms", cls: "fast" }, { text: "300 ms", cls: "mid" }, { text: "800 ms", cls: "slow" },
  ]);
  const lat = { a: -1, b: 0, c: 300, d: 120, f: 120 };
  assert.deepEqual(L.sortLines(["e", "a", "b", "c", "f", "d"], lat), ["d", "f", "c", "b", "a", "e"]);
});

test("the usage bar: hidden without a total, clamped, warning from 70 %", () => {
  const G = 1073741824;
  const cases = [
    [{ flow_total: null, flow_used: 5 }, null],
    [{ flow_total: 0 }, null],
    [{ flow_total: Infinity }, null],
    [{ flow_total: 10 * G, flow_used: 7 * G }, { pct: 70, text: "70% · 剩 3.0G", scale: "0.700", warn: true }],
    [{ flow_total: 10 * G, flow_used: 12 * G }, { pct: 100, text: "100% · 剩 0K", scale: "1.000", warn: true }],
    [{ flow_total: 100 * 1048576, flow_used: null }, { pct: 0, text: "0% · 剩 100M", scale: "0.000", warn: false }],
    [{ flow_total: 2048, flow_used: -9 }, { pct: 0, text: "0% · 剩 2K", scale: "0.000", warn: false }],
  ];
  for (const [sub, want] of cases) assert.deepEqual(L.flowBar(sub), want, JSON.stringify(sub));
});

test("account and shop messages", () => {
  const am = [
    ["INVALID_CREDENTIALS|邮箱或密码错误", "邮箱或密码错误"],
    ["SERVER|服务返回 502", "服务暂时不可用"],
    ["BAD_CODE|兑换码无效", "兑换码无效"],
    ["WEIRD|", "操作失败"],
    ["|x", "|x"],
    ["", "操作失败"],
    ["toString|x", "x"],
  ];
  for (const [e, want] of am) assert.equal(L.amsg(e), want, e);
  const se = [["NETWORK|连不上", "连不上"], ["|", "操作失败"], ["", "操作失败"], ["plain", "plain"]];
  for (const [e, want] of se) assert.equal(L.shopErr(e), want, e);
  assert.equal(L.元(1990), "19.90");
  assert.equal(L.元(undefined), "0.00");
});

test("days left count from the local midnight that starts the date", () => {
  const noon = new Date(2027, 4, 10, 12, 0, 0).getTime();
  const cases = [["2027-05-10", 0], ["2027-05-09", -1], ["2027-05-11", 1], ["2027-05-18", 8], ["soon", null], ["", null]];
  for (const [d, want] of cases) assert.equal(L.daysLeft(d, noon), want, d);
  assert.equal(String(L.daysLeft("2027-05-10", noon)), "0", "today prints as 0, not -0");
});

test("avatar letters and the domain order", () => {
  assert.equal(L.avatarLetter({ nickname: "  小明", email: "a@b" }), "小");
  assert.equal(L.avatarLetter({ email: " bob@x.com" }), "B");
  assert.equal(L.avatarLetter({}), "?");
  assert.equal(L.avatarLetter(null), "?");
  assert.deepEqual(L.sortDomains(["z.com", "gmail.com", "a.com", "qq.com", "a.com", 7], ["qq.com", "163.com", "gmail.com"]),
    ["qq.com", "gmail.com", "a.com", "z.com"]);
  assert.ok(L.LOCAL_PART.test("a.b_c-1") && !L.LOCAL_PART.test("ab") && !L.LOCAL_PART.test("a+b@c") && !L.LOCAL_PART.test("x".repeat(33)));
});

test("plans: tiers, the tier on show, prices and colours", () => {
  const tiered = { traffic_tiers: '[{"gb":100,"add":0},{"gb":200,"add":10,"default":true},{"gb":0,"add":30}]', price_low: 3000, days: 30 };
  const tiers = L.planTiers(tiered);
  assert.deepEqual(tiers.map((t) => t.gb), [100, 200, 0]);
  assert.equal(L.chosenTier(tiers, undefined).gb, 200, "the default tier");
  assert.equal(L.chosenTier(tiers, 0).gb, 0, "a picked tier, even unlimited");
  assert.equal(L.priceText(tiered, L.chosenTier(tiers, undefined)), "¥40/30 天");
  assert.equal(L.priceText({ price_low: 1550 }, { add: 0 }), "¥15.50/30 天");
  assert.equal(L.priceText({ price_low: 0 }, { add: 0 }), null);
  for (const bad of ["[]", "not json", null, '{"gb":1}']) {
    const t = L.planTiers({ traffic_tiers: bad, traffic: "50GB" });
    assert.deepEqual(t, [{ gb: 0, add: 0, label: "50GB", stand_in: true }], String(bad));
  }
  assert.equal(L.planTiers({}).at(0).label, "默认");
  const colours = [[undefined, 0], [1, 0], [0, 0], [-3, 0], [6, 5], [7, 0], [8, 1]];
  for (const [n, i] of colours) assert.deepEqual(L.planColors(n), L.planColors(i + 1), String(n));
  assert.deepEqual(L.planColors(2), ["#00A8E8", "#7B61FF"]);
});

test("redeemed subscription addresses and the daily picture address", () => {
  assert.equal(L.subAddress("https://x/sub/A", "http://site"), "https://x/sub/A");
  assert.equal(L.subAddress("/sub/A", "http://site/"), "http://site/sub/A");
  assert.equal(L.subAddress("sub/A", "http://site"), "http://site/sub/A");
  assert.equal(L.qrPictureUrl("http://res:9/", new Date(2027, 0, 5)), "http://res:9/res/qr.png?v=202715");
  assert.equal(L.qrPictureUrl("http://res", new Date(2027, 10, 25)), "http://res/res/qr.png?v=20271125");
});
