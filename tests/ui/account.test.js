// The account screen's and the notices' texts, checks and decisions, built from native and service
// answers.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
Object.assign(globalThis, require(path.join(__dirname, "../../ui/index/60-lib.js")));
const L = require(path.join(__dirname, "../../ui/index/68-account-lib.js"));

const DAY = 86400000;
const two = (n) => String(n).padStart(2, "0");

test("account errors: a known code's message, else the text after the code, else the text", () => {
  const cases = [
    ["SERVER|服务返回 502，请稍后重试", "服务暂时不可用，请稍后重试"],
    ["INVALID_CREDENTIALS|邮箱或密码错误", "邮箱或密码错误"],
    ["NETWORK|网络异常，请检查网络连接（timeout）", "网络异常，请检查网络连接"],
    ["BAD_CODE|验证码不正确", "验证码不正确"],
    ["FOO|", "操作失败"],
    ["|空代码", "|空代码"],
    ["写 auth.json 失败：权限不够", "写 auth.json 失败：权限不够"],
    ["", "操作失败"],
    [null, "操作失败"],
    [new Error("页面自己的错"), "页面自己的错"],
  ];
  for (const [e, want] of cases) assert.equal(L.acctMsg(e), want, String(e));
});

test("shop errors keep what follows the first bar; redeem errors drop a code with underscores", () => {
  assert.equal(L.shopErr("NETWORK|连不上资源服务器（x|y）"), "连不上资源服务器（x|y）");
  assert.equal(L.shopErr("纯文本"), "纯文本");
  assert.equal(L.shopErr(undefined), "未知错误");
  const notice = [
    ["NETWORK|连不上资源服务器（timeout）。已自动重试 3 次仍失败", "连不上资源服务器（timeout）。已自动重试 3 次仍失败"],
    ["SERVER|服务暂时不可用", "连不上资源服务器：服务暂时不可用"],
    [undefined, "连不上资源服务器：未知错误"],
  ];
  for (const [e, want] of notice) assert.equal(L.shopLoadErr(e), want, String(e));
  const redeem = [
    ["CODE_INVALID|卡密不存在", "卡密不存在"],
    ["SERVER|兑换码无效", "兑换码无效"],
    ["USED_CODE|兑换码已被使用", "兑换码已被使用"],
    ["Bad|x", "Bad|x"],
    ["没有代码", "没有代码"],
  ];
  for (const [e, want] of redeem) assert.equal(L.redeemErr(e), want, e);
});

test("mail domains: preferred first in their order, the rest alphabetically, a fallback when none", () => {
  assert.deepEqual(L.sortDomains(["zoho.com", "gmail.com", "example.com", "qq.com", "gmail.com", 5, " "]), [
    "qq.com", "gmail.com", "example.com", "zoho.com",
  ]);
  assert.deepEqual(L.sortDomains([]), L.MAIL_FALLBACK);
  assert.deepEqual(L.sortDomains(null), L.MAIL_FALLBACK);
  assert.equal(L.MAIL_FALLBACK.length, 3);
});

test("sign-in and registration checks, in the order the forms apply them", () => {
  const mail = [
    [["ab", "qq.com"], "邮箱前缀需 3~32 位，只能用字母、数字、点、下划线、横线"],
    [["a".repeat(33), "qq.com"], "邮箱前缀需 3~32 位，只能用字母、数字、点、下划线、横线"],
    [["张三abc", "qq.com"], "邮箱前缀需 3~32 位，只能用字母、数字、点、下划线、横线"],
    [["a@b", "qq.com"], "邮箱前缀需 3~32 位，只能用字母、数字、点、下划线、横线"],
    [["  first.last_1-x  ", "qq.com"], ""],
    [["abc", ""], "请选择邮箱后缀"],
  ];
  for (const [[l, d], want] of mail) assert.equal(L.emailError(l, d), want, l);
  const reg = [
    [["abc12345", "abc12345", "123456"], ""],
    [["abcdefgh", "abcdefgh", "123456"], "密码需 8~32 位，且包含字母和数字"],
    [["12345678", "12345678", "123456"], "密码需 8~32 位，且包含字母和数字"],
    [["ab1", "ab1", "123456"], "密码需 8~32 位，且包含字母和数字"],
    [["a1" + "x".repeat(31), "", "123456"], "密码需 8~32 位，且包含字母和数字"],
    [["abc12345", "abc12346", "123456"], "两次输入的密码不一致"],
    [["abc12345", "abc12345", "12345"], "请输入邮件里的 6 位验证码"],
    [["abc12345", "abc12345", "12345a"], "请输入邮件里的 6 位验证码"],
  ];
  for (const [[p, p2, c], want] of reg) assert.equal(L.registerError(p, p2, c), want, p + "/" + c);
});

test("profile: user number, sidebar entry and the plan's state by local days left", () => {
  assert.equal(L.uidOf({ id: 7 }), "Q0007");
  assert.equal(L.uidOf({ id: 123456 }), "Q123456");
  assert.equal(L.uidOf({ uid: "10001", id: 7 }), "10001");
  assert.equal(L.uidOf({}), "—");
  assert.deepEqual(L.acctEntryView(true, { email: "zed@qq.com", plan_expire: "2099-12-31" }), {
    lit: true, avatar: "Z", name: "zed@qq.com", line: "到期 2099-12-31",
  });
  assert.deepEqual(L.acctEntryView(true, {}), { lit: true, avatar: "?", name: "已登录", line: "已登录 · 点击查看" });
  assert.deepEqual(L.acctEntryView(false, { email: "x" }), { lit: false, avatar: "?", name: "未登录", line: "点击登录" });

  const now = new Date(2030, 4, 10, 15, 30).getTime();
  const day = (d) => { const t = new Date(now + d * DAY); return t.getFullYear() + "-" + (t.getMonth() + 1) + "-" + t.getDate(); };
  const cases = [
    [day(0), "即将到期", "剩 0 天", "warn"],
    [day(1), "即将到期", "剩 1 天", "warn"],
    [day(7), "即将到期", "剩 7 天", "warn"],
    [day(8), "订阅有效", "剩 8 天", "ok"],
    [day(-1), "已过期", "过期 1 天", "bad"],
    [day(-30), "已过期", "过期 30 天", "bad"],
  ];
  for (const [d, label, left, cls] of cases) {
    const st = L.planState(d, now);
    assert.deepEqual([st.label, st.left, st.cls, st.date], [label, left, cls, d], d);
  }
  assert.deepEqual(L.planState("", now), { label: "未开通", cls: "", left: "", date: "—" });
});

test("plan prices: tier surcharge in yuan, ranges, contact plans and 30 days by default", () => {
  const tier = (add) => ({ gb: 100, add });
  const cases = [
    [{ price_low: 3000 }, tier(10), { main: "¥40", per: "/30 天" }],
    [{ price_low: 1550, days: 90 }, tier(0), { main: "¥15.50", per: "/90 天" }],
    [{ price_low: 1500, price_high: 3000 }, tier(10), { main: "¥15~30", per: "/30 天" }],
    [{ price_low: 1500, price_high: 1500 }, tier(0), { main: "¥15", per: "/30 天" }],
    [{ price_low: 0, price_high: 9900 }, tier(0), { main: "联系客服", per: "视需求而定" }],
  ];
  for (const [p, t, want] of cases) assert.deepEqual(L.planPrice(p, t), want, JSON.stringify(p));
  assert.equal(L.foldHint([{ price_low: 8800 }, { price_low: 1550 }], false), "最低 ¥15.50 起");
  assert.equal(L.foldHint([{ price_low: 8800 }, { price_low: 1550 }], true), "2 个可用");
  assert.equal(L.foldHint([], false), "");
});

test("traffic tiers: the pick, else the default, else the first; no gb when the list is unusable", () => {
  const tiers = JSON.stringify([{ gb: 100, add: 0, label: "100GB" }, { gb: 200, add: 10, label: "200GB", default: true }, { gb: 0, add: 30 }]);
  const p = { id: 1, traffic_tiers: tiers, traffic: "按档位" };
  assert.equal(L.orderGb(p, undefined), 200);
  assert.equal(L.orderGb(p, 100), 100);
  assert.equal(L.orderGb(p, 0), 0, "unlimited chosen on purpose is sent");
  assert.equal(L.orderGb(p, 999), 200, "a pick the plan no longer has falls back to the default");
  assert.equal(L.orderGb({ traffic_tiers: JSON.stringify([{ gb: 50 }, { gb: 80 }]) }, undefined), 50);
  for (const bad of ["", "[", "[]", "{}", '[{"label":"x"}]', null]) {
    const t = L.planTiers({ traffic_tiers: bad, traffic: "100GB" });
    assert.deepEqual(t, { real: false, list: [{ gb: 0, add: 0, label: "100GB", default: true }] }, String(bad));
    assert.equal(L.orderGb({ traffic_tiers: bad }, 0), undefined, String(bad));
  }
  assert.equal(L.planTiers({}).list[0].label, "默认");
  const all = L.planTiers(p).list;
  assert.deepEqual(all.map(L.tierText), ["100G", "200G", "无限流量"]);
  assert.deepEqual(all.map(L.tierTip), ["100GB", "200GB（+10 元/月）", "无限流量（+30 元/月）"]);
});

test("plan look: the service's own fields, the tier's where it left them empty", () => {
  const own = L.planLook({ tier_no: 3, title: "自定义", emoji: "✨", color_main: "#123456", specs: '[["线路","专线"]]', note_text: "备注", category: "business", buy_mode: "restock" });
  assert.deepEqual([own.title, own.emoji, own.main, own.sub, own.hot, own.note, own.category, own.mode],
    ["自定义", "✨", "#123456", "#F0704F", true, "备注", "business", "restock"]);
  assert.deepEqual(own.specs, [["线路", "专线"]]);
  const bare = L.planLook({ tier_no: 99, color_main: "red;background:url(x)", specs: "not json" });
  assert.deepEqual([bare.title, bare.main, bare.category, bare.mode, bare.note], ["入门首选", "#2E8B6F", "personal", "direct", ""]);
  assert.equal(bare.specs.length, 3);
  assert.equal(L.planLook({ tier_no: 5 }).note, "流量按需配置，加价可扩容，具体联系客服");
  assert.deepEqual(["direct", "restock", "contact", "x"].map(L.buyText), ["立即购买", "联系客服补货", "联系客服咨询", "联系客服咨询"]);
});

test("the customer-service picture changes its query once a day, without zero padding", () => {
  assert.equal(L.qrUrl("http://127.0.0.1:9/", new Date(2030, 0, 5)), "http://127.0.0.1:9/res/api/v1/shop/qr.png?v=203015");
  assert.equal(L.qrUrl("https://res.example", new Date(2030, 10, 25)), "https://res.example/res/api/v1/shop/qr.png?v=20301125");
});

test("subscription codes: the alignment's up to a separator, the usage report's upper-cased", () => {
  const cases = [
    ["https://s.example/sub/AbC-12?flag=clashmeta", "AbC-12", "ABC-12"],
    ["https://s.example/sub/abc/clash#x", "abc", "ABC"],
    ["https://s.example/sub/ab_c", "ab_c", "AB"],
    ["https://s.example/api/sub", "", ""],
    ["file:///home/u/Quillvane.yaml", "", ""],
    ["text://Quillvane 本地", "", ""],
    [undefined, "", ""],
  ];
  for (const [url, code, usage] of cases) {
    assert.equal(L.subCode(url), code, url);
    assert.equal(L.usageCode(url), usage, url);
  }
});

test("the service's resources become landing_save arguments and full subscription addresses", () => {
  assert.deepEqual(L.landingArgs({ server: "203.0.113.9", port: 1080, type: "http" }), {
    id: "", name: "纯净IP 203.0.113.9", server: "203.0.113.9", port: "1080", username: "", password: "", protocol: "http",
  });
  assert.deepEqual(L.landingArgs({ name: "家宽", server: "h", port: "7", username: "u", password: "p" }).protocol, "socks5");
  assert.equal(L.resSubUrl("https://a.example/sub/X", "https://site.example"), "https://a.example/sub/X");
  assert.equal(L.resSubUrl("/sub/X", "https://site.example/"), "https://site.example/sub/X");
  assert.equal(L.resSubUrl("sub/X", "https://site.example"), "https://site.example/sub/X");
});

test("alignment removes only the service's own subscriptions whose code the service dropped", () => {
  const local = [
    { id: "keep-code", name: "Quillvane-LIVE", url: "http://r/sub/LIVE" },
    { id: "gone", name: "Quillvane-OLD", url: "http://r/sub/OLD?flag=clashmeta" },
    { id: "file", name: "Quillvane 本地备份", url: "file:///tmp/Quillvane.yaml" },
    { id: "text", name: "Quillvane", url: "text://Quillvane" },
    { id: "other", name: "别家机场", url: "https://other.example/sub/OLD" },
  ];
  const res = { subs: [{ url: "http://r/sub/LIVE" }, { url: "http://r/sub/NEW" }, { url: "/sub/REL" }], landings: [] };
  assert.deepEqual(L.alignPlan(local, [], res, false), { addSubs: [], addLandings: [], remove: ["gone"] });
  const first = L.alignPlan(local, [], res, true);
  assert.deepEqual(first.addSubs, ["http://r/sub/NEW"], "only absolute addresses whose code is missing");
  assert.deepEqual(first.remove, ["gone"]);
  assert.deepEqual(L.alignPlan(local, [], { subs: [] }, false).remove, [], "an empty list removes nothing");
  assert.deepEqual(L.alignPlan(local, [], { landings: [] }, true).remove, [], "no list at all removes nothing");
});

test("alignment restores landing nodes by server and port compared as text, each once", () => {
  const lands = [
    { name: "已有", server: "10.0.0.1", port: 1080 },
    { name: "新的", server: "10.0.0.2", port: "1080" },
    { name: "重复", server: "10.0.0.2", port: 1080 },
  ];
  const plan = L.alignPlan([], [{ server: "10.0.0.1", port: "1080" }], { subs: [], landings: lands }, true);
  assert.deepEqual(plan.addLandings.map((l) => l.name), ["新的"]);
  assert.equal(L.alignToast(2, 0, 1), "账号资源已同步：恢复 2 条订阅、移除 1 条已到期订阅");
  assert.equal(L.alignToast(0, 3, 0), "账号资源已同步：恢复 3 个纯净IP");
});

test("sync texts: UTC times shown local, sizes in KB, ages in words", () => {
  const d = new Date(Date.UTC(2030, 0, 2, 3, 4, 5));
  const local = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + two(d.getHours()) + ":" + two(d.getMinutes());
  assert.equal(L.fmtTime("2030-01-02 03:04:05"), local);
  assert.equal(L.fmtTime(""), "—");
  assert.equal(L.fmtTime(null), "—");
  assert.equal(L.fmtTime("昨天"), "昨天");
  assert.deepEqual([0, 1023, 1024, 1536, 5 * 1048576].map(L.fmtSize), ["—", "1023 B", "1.0 KB", "1.5 KB", "5120.0 KB"]);
  const now = 10 * DAY;
  const ago = [[0, "从未"], [now - 59000, "刚刚"], [now - 60000, "1 分钟前"], [now - 3 * 3600000, "3 小时前"], [now - 2 * DAY, "2 天前"]];
  for (const [ms, want] of ago) assert.equal(fmtAgoMs(ms, now), want, String(ms));
  assert.deepEqual([3, -1, 1.5, "4", null].map(L.uintOr0), [3, 0, 0, 0, 0]);
});

test("update notice through a download: connecting, progress, a stall, ready and failed", () => {
  const u = L.newUpd();
  assert.equal(L.updView(u).hidden, true);
  u.info = { latest: "2.1.0", size: 25 * 1048576, notes: "修复若干问题" };
  assert.deepEqual(L.updView(u), { hidden: false, icon: "up", title: "有新版本 v2.1.0", desc: "点此更新", tip: "修复若干问题 · 25MB", bar: 0 });
  Object.assign(u, { busy: true, total: u.info.size });
  assert.deepEqual([L.updView(u).title, L.updView(u).desc, L.updView(u).icon], ["正在连接…", "请稍候…", "down"]);
  assert.equal(L.updProgress(u, { phase: "connected", got: 0, total: 0 }), false, "no total: nothing changes");
  assert.equal(u.phase, "");
  assert.equal(L.updProgress(u, { phase: "connected", got: 0, total: u.info.size }), true);
  assert.equal(L.updRowProgress(u, {}), "已连接，等待数据…");
  assert.equal(L.updView(u).title, "下载中 0%");
  u.slow = L.stallText(15000);
  assert.equal(u.slow, "已等 15 秒，仍未收到数据");
  assert.equal(L.updView(u).desc, "已等 15 秒，仍未收到数据");
  L.updProgress(u, { got: 5 * 1048576 + 1, total: u.info.size });
  assert.deepEqual([u.phase, u.slow, u.pct, L.updView(u).desc, L.updView(u).bar], ["downloading", "", 20, "5.0 / 25.0 MB", 20]);
  assert.equal(L.updRowProgress(u, {}), "下载中 20%");
  L.updProgress(u, { got: u.info.size + 10, total: u.info.size, done: true });
  assert.equal(u.pct, 100);
  assert.equal(L.updRowProgress(u, { done: true }), "下载完成，待重启");
  Object.assign(u, { busy: false, ready: true, ver: "2.1.0" });
  assert.deepEqual(L.updView(u), { hidden: false, icon: "check", title: "已就绪 v2.1.0", desc: "点此重启生效", tip: "新版本已下载完成，点击重启并安装", bar: 0 });
  Object.assign(u, { ready: false, fail: true, err: "" });
  assert.deepEqual([L.updView(u).title, L.updView(u).desc, L.updView(u).tip], ["更新失败", "点此重试", "更新失败"]);
  assert.equal(L.stallText(14999), "");
  assert.equal(L.updView({ ...L.newUpd(), info: { latest: "2.1.0" } }).tip, "点击下载新版本");
});

test("usage report gate and delta: 20 s floor even when forced, 5 minutes otherwise", () => {
  const last = 1_000_000;
  const cases = [
    [0, true, false],
    [10000, true, false],
    [30000, true, true],
    [30000, false, false],
    [360000, false, true],
    [-5000, false, true],
  ];
  for (const [gap, forced, want] of cases) assert.equal(L.usageDue(last, last + gap, forced), want, gap + " " + forced);
  assert.equal(L.usageDue(0, 5, false), true, "never reported");
  assert.deepEqual([[6000, 0], [6000, 6000], [9000, 6000], [500, 6000], [0, 0], [NaN, 0]].map(([t, l]) => L.usageDelta(t, l)), [6000, 0, 3000, 500, 0, 0]);
});

test("disclaimer tip: must be read and counted down; read-only always closes", () => {
  const cases = [
    [{ mustAccept: false, read: false, secs: 0 }, { ok: true, tip: "可滚动查看完整条款" }],
    [{ mustAccept: true, read: false, secs: 5 }, { ok: false, tip: "请向下滚动阅读全部条款（5 秒后可确认）" }],
    [{ mustAccept: true, read: false, secs: 0 }, { ok: false, tip: "请向下滚动阅读全部条款" }],
    [{ mustAccept: true, read: true, secs: 2 }, { ok: false, tip: "已到底部，请在 2 秒后确认" }],
    [{ mustAccept: true, read: true, secs: 0 }, { ok: true, tip: "已阅读完毕，可以确认" }],
  ];
  for (const [st, want] of cases) assert.deepEqual(L.dlgTipState(st), want, JSON.stringify(st));
});

test("problem report keeps the newest 60 toasts and the newest part of the run log", () => {
  const logs = Array.from({ length: 61 }, (_, i) => ({ t: "10:01:" + two(60 - i), msg: "提示 " + (61 - i) }));
  const lines = L.recordLines(logs, 60);
  assert.equal(lines.length, 60);
  assert.equal(lines[0], logs[0].t + " 提示 61");
  assert.equal(lines.at(-1), logs[59].t + " 提示 2");
  const log = "old-line\n" + "x".repeat(20) + "\nnewest-line\n";
  assert.equal(L.runlogTail(log, 12), "newest-line\n");
  assert.equal(L.runlogTail("short", 12), "short");
});
