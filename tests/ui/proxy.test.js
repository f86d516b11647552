// Search, sort order, figures and the worker pool of the proxy screen; the site-check list.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const L = require(path.join(__dirname, "../../ui/index/68-proxy-lib.js"));
const { fmtAgoMs } = require(path.join(__dirname, "../../ui/index/60-lib.js"));

test("search: full-width letters and the ideographic space fold, region codes find Chinese names", () => {
  const names = ["🇯🇵 日本 01", "ｊｐ-02 东京", "JP-03", "🇺🇸 美国 04", "英国 05", "印度 06", "马来西亚 07", "Japan"];
  const find = (q) => names.filter((n) => L.nodeMatches(L.归一(n), L.归一(q.trim())));
  const cases = [
    ["jp", ["🇯🇵 日本 01", "ｊｐ-02 东京", "JP-03"]],
    ["ＪＰ", ["🇯🇵 日本 01", "ｊｐ-02 东京", "JP-03"]],
    [" jp\u3000", ["🇯🇵 日本 01", "ｊｐ-02 东京", "JP-03"]],
    ["usa", ["🇺🇸 美国 04"]],
    ["gb", ["英国 05"]],
    ["in", ["印度 06"]],
    ["my", ["马来西亚 07"]],
    ["jap", ["Japan"]],
    ["日本", ["🇯🇵 日本 01"]],
    ["", names],
    ["constructor", []],
    ["toString", []],
  ];
  for (const [q, want] of cases) assert.deepEqual(find(q), want, JSON.stringify(q));
  assert.equal(Object.keys(L.REGION_ALIAS).length, 25);
  assert.equal(L.归一("ＡＢＣ\u3000！～"), "abc !~");
});

test("sort order: valid delays first, then time-outs, then never measured; runs rank unmeasured as pending", () => {
  const names = ["a", "b", "c", "d", "e", "f"];
  const lat = { a: 300, b: 0, d: 90, e: 300, f: 120 };
  const order = (mode, metric, live, hit) => L.sortOrder(names, mode, metric, live, new Set(hit || [])).map((i) => names[i]);
  const cases = [
    ["latency", lat, false, [], ["d", "f", "a", "e", "b", "c"]],
    ["latency-desc", lat, false, [], ["a", "e", "f", "d", "b", "c"]],
    // While a run is live, a card it has not measured yet ranks with the never-measured ones.
    ["latency", lat, true, ["a", "b"], ["a", "b", "c", "d", "e", "f"]],
    ["latency", lat, true, ["d", "e", "b"], ["d", "e", "b", "a", "c", "f"]],
    ["bw", { a: 10, b: 3000, c: 0 }, false, [], ["b", "a", "c", "d", "e", "f"]],
    ["bw-asc", { a: 10, b: 3000, c: 0 }, false, [], ["a", "b", "c", "d", "e", "f"]],
    ["manual", lat, false, [], names],
  ];
  for (const [mode, metric, live, hit, want] of cases) assert.deepEqual(order(mode, metric, live, hit), want, mode + " " + hit);
});

test("sort by name uses Chinese collation with numbers in order", () => {
  const names = ["香港 10", "香港 2", "北京", "Zürich", "阿里", "香港 1"];
  const got = L.sortOrder(names, "name", {}, false, new Set()).map((i) => names[i]);
  assert.deepEqual(got.filter((n) => n.startsWith("香港")), ["香港 1", "香港 2", "香港 10"]);
  assert.ok(got.indexOf("阿里") < got.indexOf("北京"), got.join(","));
});

test("delay and bandwidth figures and their classes", () => {
  const delays = [[undefined, ["—", ""]], [null, ["—", ""]], [0, ["超时", "slow"]], [199, ["199ms", "fast"]], [200, ["200ms", "mid"]], [499, ["499ms", "mid"]], [500, ["500ms", "slow"]]];
  for (const [v, want] of delays) assert.deepEqual(L.delayBadge(v), want, String(v));
  const bws = [
    [undefined, ["—", ""]],
    [0, ["超时", "slow"]],
    [1023, ["1023 B/s", "slow"]],
    [524287, ["511 KB/s", "slow"]],
    [524288, ["512 KB/s", "mid"]],
    [2097151, ["2.0 MB/s", "mid"]],
    [2097152, ["2.0 MB/s", "fast"]],
    [5.55 * 1048576, ["5.5 MB/s", "fast"]],
  ];
  for (const [v, want] of bws) assert.deepEqual(L.bwBadge(v), want, String(v));
});

test("group kinds: badges and descriptions; GLOBAL in any case", () => {
  assert.deepEqual(L.groupKind("global", "Selector"), ["全局", "全局模式用：所有流量按这里的当前选择走，规则模式不参与"]);
  assert.deepEqual(L.groupKind("节点选择", "Selector"), ["手动", "手动选择：点哪个用哪个"]);
  assert.deepEqual(L.groupKind("x", "Fallback"), ["故障转移", "按顺序试：第一个不通自动换下一个"]);
  assert.deepEqual(L.groupKind("x", "URLTest"), ["自动测速", "自动选延迟最低的，定期重测"]);
  assert.deepEqual(L.groupKind("x", "LoadBalance"), ["负载均衡", "按权重把连接分摊到多个节点"]);
  assert.equal(L.groupKind("x", "Relay"), null);
});

test("drawer members: no DIRECT or REJECT, by delay with unmeasured and timed out last", () => {
  const all = ["香港 2", "DIRECT", "香港 10", "日本", "REJECT", "美国"];
  const lat = { 日本: 300, 美国: 0, "香港 10": 40 };
  assert.deepEqual(L.drawerMembers(all, lat, true), ["香港 10", "日本", "美国", "香港 2"]);
  assert.deepEqual(L.drawerMembers(all, lat, false), ["香港 2", "香港 10", "日本", "美国"]);
  assert.deepEqual(L.drawerMembers(undefined, lat, true), []);
});

test("site checks: a new check keeps what the last one knew; failures count as unreachable", () => {
  assert.deepEqual(L.SVC_LIST.map((s) => s.key), ["google", "github", "youtube", "chatgpt", "claude", "gemini", "netflix", "disney", "prime"]);
  assert.equal(L.svcIcon("disney"), "D+");
  assert.equal(L.svcIcon("bing"), "·");
  const first = L.svcPending(null);
  assert.equal(first.length, 9);
  assert.deepEqual(first[0], { key: "google", name: "Google", ok: null, ms: 0, _busy: true });
  const again = L.svcPending([{ key: "github", name: "GitHub", ok: true, ms: 88 }]);
  assert.deepEqual(again[1], { key: "github", name: "GitHub", ok: true, ms: 88, _busy: true });
  const site = L.SVC_LIST[0];
  for (const ans of [null, "x", {}, { ok: true, ms: 5 }]) assert.deepEqual(L.svcAnswer(site, ans), { key: "google", name: "Google", ok: false, ms: 0 });
  assert.deepEqual(L.svcCount([{ ok: true }, { ok: false }, { ok: null }]), { ok: 1, total: 3 });
  const now = 1e12;
  const ago = [[0, "刚刚"], [59999, "刚刚"], [60000, "1 分钟前"], [3600000, "1 小时前"], [86400000 * 3, "3 天前"]];
  for (const [d, want] of ago) assert.equal(fmtAgoMs(now - d, now), want, String(d));
});

test("the worker pool keeps n in flight, takes items in turn and stops a worker on false", async () => {
  let inFlight = 0;
  let most = 0;
  const seen = [];
  await L.runPool([...Array(20).keys()], 6, async (i) => {
    seen.push(i);
    most = Math.max(most, ++inFlight);
    await new Promise((r) => setTimeout(r, 5 + (i % 3)));
    inFlight--;
  });
  assert.equal(most, 6);
  assert.deepEqual(seen, [...Array(20).keys()]);

  const taken = [];
  await L.runPool([...Array(10).keys()], 2, async (i) => {
    taken.push(i);
    await new Promise((r) => setTimeout(r, 1));
    return i < 3;
  });
  assert.ok(taken.length < 10, taken.join(","));
  await L.runPool([], 6, () => assert.fail("no items, no calls"));
});

test("a node choice moves the exit only in a group that carries the traffic under the mode", () => {
  const proxies = {
    GLOBAL: { type: "Selector", now: "节点选择", all: ["节点选择", "自动选择", "DIRECT"] },
    节点选择: { type: "Selector", now: "自动选择", all: ["自动选择", "香港 01"] },
    自动选择: { type: "URLTest", now: "香港 01", all: ["香港 01"] },
    备用: { type: "Selector", now: "香港 01", all: ["香港 01"] },
    "香港 01": { type: "Socks5" },
  };
  const cases = [
    ["rule", "节点选择", true],
    ["rule", "备用", true],
    ["rule", "GLOBAL", false],
    ["global", "GLOBAL", true],
    ["global", "节点选择", true],
    ["global", "自动选择", true],
    ["global", "备用", false],
    ["direct", "节点选择", false],
  ];
  for (const [mode, group, want] of cases) assert.equal(L.choiceMovesExit(group, proxies, mode), want, mode + " " + group);
  // A choice loop in the map ends the walk.
  const loop = { GLOBAL: { now: "a", all: ["a"] }, a: { now: "GLOBAL", all: ["GLOBAL"] } };
  assert.equal(L.choiceMovesExit("b", loop, "global"), false);
});
