// Formatting, escaping and the state transforms the tickers use.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const L = require(path.join(__dirname, "../../ui/index/60-lib.js"));

test("rate picks B/s, KB/s or MB/s and counts a missing value as 0", () => {
  const cases = [
    [undefined, ["0", "B/s"]],
    [null, ["0", "B/s"]],
    [1023.4, ["1023", "B/s"]],
    [1024, ["1.0", "KB/s"]],
    [1048575, ["1024.0", "KB/s"]],
    [1048576, ["1.00", "MB/s"]],
    [10 * 1048576 + 4000, ["10.00", "MB/s"]],
  ];
  for (const [b, want] of cases) assert.deepEqual(L.rate(b), want, String(b));
});

test("total steps through B, KB, MB and GB; missing counts as 0", () => {
  const cases = [
    [undefined, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1048576 * 5.25, "5.3 MB"],
    [1073741824 - 1, "1024.0 MB"],
    [1073741824 * 5, "5.00 GB"],
  ];
  for (const [b, want] of cases) assert.equal(L.total(b), want, String(b));
});

test("esc and escA make markup inert; null gives empty text", () => {
  const name = '🇭🇰 <img src=x onerror="alert(1)"> & co';
  assert.equal(L.esc(name), '🇭🇰 &lt;img src=x onerror="alert(1)"&gt; &amp; co');
  assert.equal(L.escA(name), "🇭🇰 &lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; co");
  assert.equal(L.esc(null), "");
  assert.equal(L.escA(undefined), "");
  assert.equal(L.esc(0), "0");
  assert.equal(L.ICON("x", 'a"b'), '<svg class="ic a&quot;b" aria-hidden="true"><use href="#i-x"></use></svg>');
});

test("uptime shows hours only when there are any", () => {
  const t0 = 1_000_000;
  assert.equal(L.uptimeText(0, t0), "—");
  assert.equal(L.uptimeText(t0, t0 + 309_999), "05:09");
  assert.equal(L.uptimeText(t0, t0 + 3_909_000), "1:05:09");
  assert.equal(L.uptimeText(t0, t0 - 5000), "00:00");
});

test("toast duration: the caller's, else the stored seconds", () => {
  assert.equal(L.toastWait(1500, { toast_seconds: 5 }), 1500);
  assert.equal(L.toastWait(0, {}), 0);
  assert.equal(L.toastWait(undefined, {}), 3000);
  assert.equal(L.toastWait(undefined, { toast_seconds: 5 }), 5000);
  assert.equal(L.toastWait(undefined, { toast_seconds: "5" }), 0);
  assert.equal(L.badgeText(99), "99");
  assert.equal(L.badgeText(100), "99+");
});

test("stripCode drops a leading code and keeps other texts", () => {
  assert.equal(L.stripCode("NETWORK|连不上服务器"), "连不上服务器");
  assert.equal(L.stripCode("重启后内核退出"), "重启后内核退出");
  assert.equal(L.stripCode("a|b"), "a|b");
  assert.equal(L.stripCode(new Error("boom")), "boom");
});

test("changedMembers sends only what differs from what the native side has", () => {
  const sent = { tun: false, toast_seconds: 3, sub: { a: 1 } };
  const next = { tun: false, toast_seconds: 5, sub: { a: 1 }, ui_mode: "simple" };
  assert.deepEqual(L.changedMembers(sent, next), { toast_seconds: 5, ui_mode: "simple" });
  assert.deepEqual(L.changedMembers(sent, sent), {});
});

test("speed scale follows a burst at once and sinks 3 % a second, never below 1024", () => {
  const hist = L.newFlow();
  let scale = 1024;
  const step = (v) => {
    L.pushFlowInto(hist, 0, v);
    scale = L.fitScale(scale, Math.max(...hist.down));
  };
  step(10 * 1048576);
  assert.equal(scale, 10 * 1048576 * 1.15);
  const top = scale;
  for (let i = 0; i < 59; i++) step(0);
  assert.equal(scale, top, "the peak is still inside the 60-second window");
  step(0);
  assert.equal(scale, top * 0.97);
  for (let i = 0; i < 1000; i++) step(0);
  assert.equal(scale, 1024);
  L.pushFlowInto(hist, -5, undefined);
  assert.equal(hist.up.at(-1), 0);
  assert.equal(hist.down.at(-1), 0);
  assert.equal(hist.down.length, L.FLOW_N);
});

test("connections are mapped with host, chain and rule fallbacks", () => {
  const now = Date.parse("2026-01-01T00:01:00Z");
  const full = L.mapConn(
    {
      id: "1",
      metadata: { host: "a.com", destinationIP: "1.1.1.1" },
      chains: ["node", "PROXY"],
      rule: { type: "DomainSuffix", payload: "a.com" },
      download: 10,
      upload: 20,
      start: "2026-01-01T00:00:30Z",
    },
    now,
  );
  assert.deepEqual(full, { id: "1", host: "a.com", chain: "PROXY → node", rule: "a.com", down: 10, up: 20, dur: 30 });
  const cases = [
    [{ metadata: { destinationIP: "1.1.1.1" } }, { host: "1.1.1.1", chain: "—", rule: "—" }],
    [{ chains: [], rule: { type: "Match" } }, { host: "—", chain: "—", rule: "Match" }],
    [{ rule: "DomainSuffix", rulePayload: "b.com" }, { rule: "b.com" }],
    [{ rule: "Match", rulePayload: "" }, { rule: "Match" }],
    [{ start: "2026-01-01T00:02:00Z" }, { dur: 0 }],
    [{ start: "garbage" }, { dur: 0, down: 0, up: 0 }],
  ];
  for (const [c, want] of cases) {
    const got = L.mapConn(c, now);
    for (const k of Object.keys(want)) assert.equal(got[k], want[k], JSON.stringify(c) + " " + k);
  }
});

test("recent requests keep one entry per host, newest first, at most 60", () => {
  let recent = [];
  for (let i = 0; i < 61; i++) recent = L.mergeRecent(recent, [{ host: "h" + i }, { host: "h" + i }], 60);
  assert.equal(recent.length, 60);
  assert.equal(recent[0].host, "h60");
  assert.equal(recent.at(-1).host, "h1");
  recent = L.mergeRecent(recent, [{ host: "h30" }], 60);
  assert.equal(recent[0].host, "h60", "a known host does not move");
});

test("groups: selectable types in map order, GLOBAL last", () => {
  const proxies = {
    GLOBAL: { type: "Selector" },
    PROXY: { type: "Selector" },
    auto: { type: "URLTest" },
    lb: { type: "LoadBalance" },
    fb: { type: "fallback" },
    n1: { type: "Shadowsocks" },
    DIRECT: { type: "Direct" },
    "REJECT-DROP": { type: "RejectDrop" },
    PASS: { type: "Pass" },
  };
  assert.deepEqual(L.groupList(proxies), ["PROXY", "auto", "fb", "GLOBAL"]);
  assert.equal(L.countNodes(proxies), 1, "only n1: LoadBalance is a group");
  const fromSub = L.proxiesFromSub({
    proxies: { n1: { type: "ss" } },
    groups: [{ name: "G", type: "Selector", all: ["n1"] }, { name: "H", type: "URLTest", now: "n1", all: null }],
  });
  assert.deepEqual(fromSub, {
    n1: { type: "ss" },
    G: { type: "Selector", now: "", all: ["n1"] },
    H: { type: "URLTest", now: "n1", all: [] },
  });
  assert.deepEqual(L.proxiesFromSub(null), {});
});

test("a subscription's YAML group types read as the core's, so groups show and are not nodes", () => {
  const types = [
    ["select", "Selector"],
    ["url-test", "URLTest"],
    ["fallback", "Fallback"],
    ["load-balance", "LoadBalance"],
    ["relay", "Relay"],
    ["URL-Test", "URLTest"],
    ["Selector", "Selector"],
    ["smart", "smart"],
    ["", ""],
  ];
  for (const [yaml, core] of types) assert.equal(L.coreGroupType(yaml), core, yaml);

  // Three nodes and two selectable groups, as sub_proxies answers them with the core down.
  const p = L.proxiesFromSub({
    proxies: { a: { type: "ss" }, b: { type: "vmess" }, c: { type: "socks5" } },
    groups: [
      { name: "选择", type: "select", now: "", all: ["自动", "a", "b", "c"] },
      { name: "自动", type: "url-test", now: "", all: ["a", "b", "c"] },
    ],
  });
  assert.deepEqual(L.groupList(p), ["选择", "自动"]);
  assert.equal(L.countNodes(p), 3);
  // Groups the page cannot select still never count as nodes, under any name for their type.
  const more = { ...p, lb: { type: "LoadBalance", all: ["a"] }, chain: { type: "Relay", all: ["a", "b"] }, odd: { type: "smart", all: ["c"] } };
  assert.equal(L.countNodes(more), 3);
  assert.deepEqual(L.groupList(more), ["选择", "自动"]);
});

test("port owner: the first that is neither the core nor this program", () => {
  assert.equal(
    L.foreignOwner([{ name: "mihomo", pid: 1, core: true }, { name: "me", pid: 2, self: true }, { name: "nginx", pid: 3 }]),
    "nginx（PID 3）",
  );
  assert.equal(L.foreignOwner([{ name: "mihomo", pid: 1, core: true }]), null);
  assert.equal(L.foreignOwner(undefined), null);
});

test("ages in seconds since 1970", () => {
  const now = 1_000_000;
  const cases = [[now - 59, "刚刚更新"], [now - 60, "1 分钟前"], [now - 7200, "2 小时前"], [now - 86400 * 3, "3 天前"], [now + 50, "刚刚更新"]];
  for (const [ts, want] of cases) assert.equal(L.fmtAgoSec(ts, now), want);
});
