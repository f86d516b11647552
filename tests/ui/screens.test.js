// The texts and checks of the subscription, landing and settings screens, built from native answers.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
Object.assign(globalThis, require(path.join(__dirname, "../../ui/index/60-lib.js")));
const L = require(path.join(__dirname, "../../ui/index/67-screen-lib.js"));

const GIB = 1073741824;
const MIB = 1048576;

test("traffic block: unlimited, levels, units and a used amount over the total", () => {
  const cases = [
    [{ flow_used: 5 * GIB, flow_total: 0 }, { pct: "", left: "已用 5.0 GB / 无限制", right: "", style: "unl", fill: 1 }],
    [{ flow_used: 5 * GIB, flow_total: null }, { pct: "", left: "已用 5.0 GB / 无限制", right: "", style: "unl", fill: 1 }],
    [{ flow_used: 0, flow_total: 0 }, null],
    [{ flow_used: null, flow_total: null }, null],
    [{ flow_used: 7 * GIB, flow_total: 10 * GIB }, { pct: "70%", left: "已用 7.0 / 10 GB", right: "剩 3.0 GB", style: "warn", fill: 0.7 }],
    [{ flow_used: 89.4 * GIB, flow_total: 100 * GIB }, { pct: "89%", left: "已用 89.4 / 100 GB", right: "剩 10.6 GB", style: "warn", fill: 0.89 }],
    [{ flow_used: 95 * GIB, flow_total: 100 * GIB }, { pct: "95%", left: "已用 95.0 / 100 GB", right: "剩 5.0 GB", style: "bad", fill: 0.95 }],
    [{ flow_used: 12 * GIB, flow_total: 10 * GIB }, { pct: "100%", left: "已用 10.0 / 10 GB", right: "剩 0 B", style: "bad", fill: 1 }],
    [{ flow_used: -5, flow_total: 10 * GIB }, { pct: "0%", left: "已用 0.0 / 10 GB", right: "剩 10.0 GB", style: "", fill: 0 }],
    [{ flow_used: 300 * MIB, flow_total: 512 * MIB }, { pct: "59%", left: "已用 300.0 / 512 MB", right: "剩 212.0 MB", style: "", fill: 0.59 }],
    [{ flow_used: 512, flow_total: 2048 }, { pct: "25%", left: "已用 512 B / 2.0 KB", right: "剩 1.5 KB", style: "", fill: 0.25 }],
  ];
  for (const [s, want] of cases) assert.deepEqual(L.subFlow(s), want, JSON.stringify(s));
});

test("expiry text only for a valid time after 1970", () => {
  const t = new Date(2030, 0, 9, 15, 30).getTime() / 1000;
  assert.equal(L.subExpireText(t), " · 2030-01-09 到期");
  for (const v of [0, null, undefined, -1, "x", 1e20]) assert.equal(L.subExpireText(v), "", String(v));
});

test("clipboard: the first http(s) address, cut at white space, quotes and angle brackets", () => {
  const cases = [
    ["复制：https://a.example/sub/xyz?t=1 然后", "https://a.example/sub/xyz?t=1"],
    ['<a href="http://b.example/s">x</a>', "http://b.example/s"],
    ["'http://c.example/s' and https://d.example", "http://c.example/s"],
    ["ftp://e.example/s", null],
    ["", null],
    [null, null],
  ];
  for (const [text, want] of cases) assert.equal(L.clipUrl(text), want, String(text));
});

test("import accepts .yaml, .yml, .txt and .conf in any letter case", () => {
  for (const n of ["a.yaml", "B.YML", "c.Txt", "d.conf", "/x/中文.yaml"]) assert.ok(L.importable(n), n);
  for (const n of ["a.json", "yaml", "a.yaml.bak", "", null, "/dir/"]) assert.ok(!L.importable(n), String(n));
});

test("landing ports: 1 to 5 digits within 1..65535", () => {
  for (const p of ["1", "7908", "65535", "00080"]) assert.ok(L.landingPortOk(p), p);
  for (const p of ["0", "65536", "7a", "123456", "", "+80", "-1", " 80", "8 0"]) assert.ok(!L.landingPortOk(p), p);
});

test("landing rows show the user name, never the password; the state follows marks and latency", () => {
  const it = { server: "1.2.3.4", port: "7908", protocol: "socks5", username: "u1", password: "s3cret" };
  assert.equal(L.landingLine(it), "1.2.3.4:7908 · SOCKS5 · u1");
  assert.equal(L.landingLine({ server: "h", port: "1" }), "h:1 · HTTP");
  assert.ok(!L.landingLine(it).includes("s3cret"));
  const cases = [
    [{ _bad: true, _check: "认证被拒绝", latency: 80 }, ["不通", "bad", "认证被拒绝"]],
    [{ _bad: true }, ["不通", "bad", "不可用"]],
    [{ latency: 199 }, ["199ms", "fast", ""]],
    [{ latency: 200 }, ["200ms", "mid", ""]],
    [{ latency: 500 }, ["500ms", "slow", ""]],
    [{ latency: 0 }, ["未测", "", ""]],
    [{}, ["未测", "", ""]],
  ];
  for (const [x, want] of cases) assert.deepEqual(L.landingState(x), want, JSON.stringify(x));
});

test("test-all toast: all usable, or the failures only with their reasons", () => {
  const ok = [
    { id: "a", name: "家宽一", server: "1.1.1.1", ok: true, msg: "出口 1.1.1.1 · 80ms" },
    { id: "b", name: "", server: "2.2.2.2", ok: true, msg: "出口 2.2.2.2 · 90ms" },
  ];
  assert.deepEqual(L.testAllToast(ok), ["全部可用：家宽一 出口 1.1.1.1 · 80ms · 2.2.2.2 出口 2.2.2.2 · 90ms", 5000]);
  const mixed = [ok[0], { id: "c", name: "坏的", server: "3.3.3.3", ok: false, msg: "TCP 连不上" }, { id: "d", server: "4.4.4.4", ok: false, msg: "端口无效" }];
  assert.deepEqual(L.testAllToast(mixed), ["有 2 条不可用：坏的（TCP 连不上）；4.4.4.4（端口无效）", 9000]);
});

test("self-check reasons", () => {
  assert.equal(L.selfCheckWhy({ reason: "mismatch", exit: "9.9.9.9", expect: "1.2.3.4" }), "出口变成了 9.9.9.9（期望 1.2.3.4），说明落地没接上");
  assert.equal(L.selfCheckWhy({ reason: "core-down" }), "内核未运行");
  for (const reason of ["unreachable", "no-item", "proxy", undefined]) assert.equal(L.selfCheckWhy({ reason }), "访问不通");
});

test("port card: the core alone, nobody, foreign owners with and without a readable path", () => {
  const core = { pid: 40, name: "mihomo", path: "/app/内核/mihomo", core: true, self: false };
  const self = { pid: 10, name: "quillvane", path: "/app/quillvane", core: false, self: true };
  const cases = [
    [{ owners: [core] }, { state: "正常", owner: "mihomo · PID 40（本程序内核）", path: "/app/内核/mihomo" }],
    [{ owners: [] }, { state: "空闲", owner: "无", path: "—" }],
    [{ owners: [self] }, { state: "空闲", owner: "无", path: "—" }],
    [{}, { state: "空闲", owner: "无", path: "—" }],
    [
      { owners: [core, { pid: 77, name: "nc", path: "/usr/bin/nc" }, { pid: 78, name: "未知进程（权限不足，可用管理员运行）", path: "" }] },
      {
        state: "被占用",
        owner: "nc · PID 77；未知进程（权限不足，可用管理员运行） · PID 78",
        path: "/usr/bin/nc\n（路径读不到，可用管理员身份运行本程序后再检测）",
      },
    ],
  ];
  for (const [ans, want] of cases) assert.deepEqual(L.portCardText(ans), want, JSON.stringify(ans));
});

test("port release toasts", () => {
  const cases = [
    [{ freed: true, kill: [77, 78] }, ["已释放端口 17890（结束了 2 个占用进程），内核已重新拉起", 4500]],
    [{ freed: true, kill: [] }, ["端口本来就是空闲的", 4500]],
    [{ freed: false, still: [{ name: "nc", pid: 77 }] }, ["释放失败：nc（PID 77）仍占着端口，可在任务管理器里结束它", 9000]],
    [{ freed: false, still: [] }, ["释放失败，端口仍被占用（可能需要以管理员身份运行本程序）", 9000]],
    [null, ["释放失败，端口仍被占用（可能需要以管理员身份运行本程序）", 9000]],
  ];
  for (const [r, want] of cases) assert.deepEqual(L.releaseToast(r), want, JSON.stringify(r));
});

test("repair toast: the hint, then one line per step", () => {
  assert.equal(
    L.repairText({ ok: true, hint: "网络环境已恢复到干净状态", steps: ["已停止内核并清理残留进程", "已刷新 DNS 缓存"] }),
    "网络环境已恢复到干净状态\n\n· 已停止内核并清理残留进程\n· 已刷新 DNS 缓存",
  );
  assert.equal(L.repairText({ steps: [] }), "修复完成");
  assert.equal(L.repairText(null), "修复完成");
});

test("LAN hint names the address, or 本机 IP before one is known", () => {
  assert.equal(L.lanHintText(true, "192.168.1.5"), "已开启 · 手机 WiFi 代理填 192.168.1.5:17890");
  assert.equal(L.lanHintText(true, "—"), "已开启 · 手机 WiFi 代理填 本机 IP:17890");
  assert.equal(L.lanHintText(false, "192.168.1.5"), "未开启 · 开启后同 WiFi 下的设备可把本机当代理");
});

test("afterBar keeps what follows the first bar", () => {
  assert.equal(L.afterBar("NETWORK|连不上"), "连不上");
  assert.equal(L.afterBar("a|b|c"), "b|c");
  assert.equal(L.afterBar("订阅地址必须以 http 开头"), "订阅地址必须以 http 开头");
});
