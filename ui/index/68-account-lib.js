// Pure helpers of the account screen, the shop and the notices: error texts, checks of what the user
// typed, plan prices and tiers, the service's subscription codes, the resource alignment's plan, the
// update notice's texts and the usage report's gate. No DOM access, so `node --test` runs it (with the
// exports of 60-lib.js as globals, as in the page).

const ACCT_MSG = {
  EMAIL_FORMAT: "邮箱格式不对",
  EMAIL_DOMAIN_NOT_ALLOWED: "暂不支持该邮箱，请从列表中选择",
  EMAIL_EXISTS: "该邮箱已注册，直接登录",
  PASSWORD_WEAK: "密码需 8~32 位，且包含字母和数字",
  CODE_INVALID: "验证码错误或已过期",
  CODE_EXPIRED: "验证码已过期，请重新获取",
  CODE_TOO_MANY: "错误次数过多，请重新获取",
  COOLDOWN: "请稍后再试",
  INVALID_CREDENTIALS: "邮箱或密码错误",
  TOO_MANY_REQUESTS: "操作过于频繁，请稍后再试",
  UNAUTHORIZED: "登录已失效，请重新登录",
  MAIL_FAIL: "验证码发送失败，请稍后重试",
  NETWORK: "网络异常，请检查网络连接",
  CONFLICT: "云端配置更新过，请重新操作",
  CONFIG: "配置应用失败",
  SERVER: "服务暂时不可用，请稍后重试",
};

function errOrEmpty(e) {
  return e === undefined || e === null ? "" : errText(e);
}

// Account and sync errors: a known code's message, else the text after the code, else the text.
function acctMsg(e) {
  const t = errOrEmpty(e);
  const bar = t.indexOf("|");
  if (bar >= 1) {
    const code = t.slice(0, bar);
    if (Object.hasOwn(ACCT_MSG, code)) return ACCT_MSG[code];
    return t.slice(bar + 1) || "操作失败";
  }
  return t || "操作失败";
}

// Shop and payment sheet errors: the text after the first "|".
function shopErr(e) {
  const t = errOrEmpty(e);
  if (!t) return "未知错误";
  const bar = t.indexOf("|");
  return bar >= 0 ? t.slice(bar + 1) : t;
}

// The shop's notice when the plans cannot be had: the native text often names the server already.
const SHOP_UNREACHABLE = "连不上资源服务器";
function shopLoadErr(e) {
  const t = shopErr(e);
  return t.startsWith(SHOP_UNREACHABLE) ? t : SHOP_UNREACHABLE + "：" + t;
}

// Redeem errors: without a leading code (service codes hold underscores, "CODE_INVALID|...").
function redeemErr(e) {
  return errOrEmpty(e).replace(/^[A-Z_]+\|/, "");
}

// The answer itself, or its `data` when the service's envelope came through whole.
function dataOf(ans) {
  if (ans && typeof ans === "object" && ans.data && typeof ans.data === "object") return ans.data;
  return ans;
}

// --- sign-in and registration ----------------------------------------------

const MAIL_FALLBACK = ["qq.com", "163.com", "gmail.com"];
const MAIL_PREFERRED = [
  "qq.com", "163.com", "126.com", "gmail.com", "outlook.com",
  "foxmail.com", "hotmail.com", "sina.com", "yeah.net", "icloud.com",
];

// The service's domains (texts only, each once): the preferred ones first in their order, the rest
// alphabetically; the built-in three when the service gave none.
function sortDomains(list) {
  const got = [...new Set((Array.isArray(list) ? list : []).filter((d) => typeof d === "string" && d.trim()).map((d) => d.trim()))];
  if (!got.length) return MAIL_FALLBACK.slice();
  const known = MAIL_PREFERRED.filter((d) => got.includes(d));
  const rest = got.filter((d) => !MAIL_PREFERRED.includes(d)).sort();
  return known.concat(rest);
}

// Why the e-mail fields cannot be sent, or "".
function emailError(local, domain) {
  const l = String(local || "").trim();
  if (!/^[A-Za-z0-9._-]{3,32}$/.test(l)) return "邮箱前缀需 3~32 位，只能用字母、数字、点、下划线、横线";
  if (!domain) return "请选择邮箱后缀";
  return "";
}

// Why a registration cannot be sent (after the e-mail check), or "".
function registerError(pw, pw2, code) {
  const p = String(pw || "");
  if (p.length < 8 || p.length > 32 || !/[A-Za-z]/.test(p) || !/[0-9]/.test(p)) return "密码需 8~32 位，且包含字母和数字";
  if (p !== String(pw2 || "")) return "两次输入的密码不一致";
  if (!/^[0-9]{6}$/.test(String(code || ""))) return "请输入邮件里的 6 位验证码";
  return "";
}

// --- profile ---------------------------------------------------------------

const BRAND_INITIAL = "QVR"[0];

function uidOf(u) {
  if (u && u.uid !== undefined && u.uid !== null && u.uid !== "") return String(u.uid);
  if (u && u.id !== undefined && u.id !== null && u.id !== "") return BRAND_INITIAL + String(u.id).padStart(4, "0");
  return "—";
}

function firstChar(s) {
  return Array.from(String(s || "").trim())[0] || "";
}

// The sidebar entry: avatar letter, name and line.
function acctEntryView(loggedIn, u) {
  if (!loggedIn) return { lit: false, avatar: "?", name: "未登录", line: "点击登录" };
  u = u || {};
  return {
    lit: true,
    avatar: (firstChar(u.nickname) || firstChar(u.email)).toUpperCase() || "?",
    name: u.nickname || u.email || "已登录",
    line: u.plan_expire ? "到期 " + u.plan_expire : "已登录 · 点击查看",
  };
}

// The plan's state from its expiry date ("YYYY-MM-DD", read as a local date).
function planState(expire, now) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})/.exec(String(expire || ""));
  if (!m) return { label: "未开通", cls: "", left: "", date: expire ? String(expire) : "—" };
  const midnight = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
  // +0 turns the -0 of "today" into 0.
  const days = Math.ceil((midnight - now) / 86400000) + 0;
  const date = String(expire);
  if (days < 0) return { label: "已过期", cls: "bad", left: "过期 " + -days + " 天", date };
  if (days <= 7) return { label: "即将到期", cls: "warn", left: "剩 " + days + " 天", date };
  return { label: "订阅有效", cls: "ok", left: "剩 " + days + " 天", date };
}

// --- shop ------------------------------------------------------------------

// Fallback look of the plan tiers, by tier_no.
const PLAN_TIERS = {
  1: { title: "入门首选", emoji: "🌱", main: "#2E8B6F", sub: "#4FBF95", hot: false,
    specs: [["线路", "机场节点，含运营商优化"], ["高峰", "高峰时段明显波动，需换节点"], ["推荐", "优先选日本节点，体验更佳"]], note: "" },
  2: { title: "平价备选", emoji: "⭐", main: "#8A7355", sub: "#B5A084", hot: false,
    specs: [["线路", "普通 VPS 线路"], ["高峰", "高峰时段明显波动"], ["状态", "备货中"]], note: "" },
  3: { title: "热销爆款", emoji: "🔥🔥", main: "#C4402C", sub: "#F0704F", hot: true,
    specs: [["线路", "电信 CN2、联通 9929、移动 CMIN2 三网精品线路，电信最快"], ["高峰", "高峰时段稳定，极少波动"],
      ["推荐", "电信、联通用户现在就可以入手，移动精品线路稍后上线"]], note: "" },
  4: { title: "高速专线", emoji: "🚀", main: "#2F7BC4", sub: "#5DA8E8", hot: false,
    specs: [["线路", "顶级线路，三网全专线"], ["高峰", "全天稳定无波动！"], ["状态", "备货中"]], note: "" },
  5: { title: "独享专线", emoji: "👑", main: "#7B5BC4", sub: "#A88AE8", hot: false,
    specs: [["独享", "独享一整条专线"], ["高峰", "高峰时段稳定"], ["线路", "可根据运营商定制专线"]],
    note: "流量按需配置，加价可扩容，具体联系客服" },
  6: { title: "旗舰顶配", emoji: "💎", main: "#C45B85", sub: "#E888AE", hot: false,
    specs: [["独享", "独享一整条高速专线"], ["高峰", "全天稳定无波动！"], ["线路", "顶级回国线路，三网全专线，全程独占不排队"]],
    note: "流量按需配置，加价可扩容，具体联系客服" },
  7: { title: "企业专享", emoji: "🏢", main: "#7B5BC4", sub: "#A88AE8", hot: false,
    specs: [["独享", "整台服务器可自由定制"], ["高峰", "稳定不卡"], ["支持", "可定制服务器管理面板等"]],
    note: "流量与配置按需定制，具体联系客服确认" },
  8: { title: "企业旗舰", emoji: "🏛️", main: "#C45B85", sub: "#E888AE", hot: false,
    specs: [["独享", "整台服务器可自由定制"], ["高峰", "全天满速不降级"], ["支持", "可定制服务器管理面板"]],
    note: "流量与配置按需定制，具体联系客服确认" },
};

function tierLook(no) {
  return PLAN_TIERS[Number(no)] || PLAN_TIERS[1];
}

// A JSON text (or a value already parsed) as an array; [] when unreadable.
function jsonList(v) {
  if (Array.isArray(v)) return v;
  if (typeof v !== "string" || !v.trim()) return [];
  try {
    const x = JSON.parse(v);
    return Array.isArray(x) ? x : [];
  } catch (e) {
    return [];
  }
}

// The plan's traffic tiers. `real` is false for the one tier stood in for an unreadable or empty
// list: its gb 0 would order "unlimited", so it is never sent.
function planTiers(p) {
  const list = jsonList(p && p.traffic_tiers).filter((t) => t && typeof t === "object" && Number.isFinite(Number(t.gb)));
  if (list.length) {
    return { real: true, list: list.map((t) => ({ gb: Number(t.gb), add: Number(t.add) || 0, label: t.label || "", default: !!t.default })) };
  }
  return { real: false, list: [{ gb: 0, add: 0, label: (p && p.traffic) || "默认", default: true }] };
}

// The tier on show: the user's pick (a gb), else the default one, else the first.
function chosenTier(tiers, picked) {
  const list = tiers.list;
  if (picked !== undefined && picked !== null) {
    const hit = list.find((t) => t.gb === Number(picked));
    if (hit) return hit;
  }
  return list.find((t) => t.default) || list[0];
}

// The gb of an order; undefined (left out) when the plan has no real tiers.
function orderGb(p, picked) {
  const tiers = planTiers(p);
  if (!tiers.real) return undefined;
  return chosenTier(tiers, picked).gb;
}

function tierText(t) {
  return t.gb === 0 ? "无限流量" : t.gb + "G";
}

function tierTip(t) {
  return (t.label || tierText(t)) + (t.add > 0 ? "（+" + t.add + " 元/月）" : "");
}

// Cents as a price text: whole yuan without decimals, else two.
function priceText(cents) {
  const y = (Number(cents) || 0) / 100;
  return Number.isInteger(y) ? String(y) : y.toFixed(2);
}

// The price block of a card: {main, per}.
function planPrice(p, tier) {
  const base = Number(p && p.price_low) || 0;
  const high = Number(p && p.price_high) || 0;
  const days = Number(p && p.days) || 30;
  if (base === 0) return { main: "联系客服", per: "视需求而定" };
  const per = "/" + days + " 天";
  if (high > base) return { main: "¥" + priceText(base) + "~" + priceText(high), per };
  return { main: "¥" + priceText(base + ((tier && tier.add) || 0) * 100), per };
}

// Spec lines of a card: the plan's own, else its tier's.
function planSpecs(p) {
  const own = jsonList(p && p.specs).filter((r) => Array.isArray(r) && r.length >= 2).map((r) => [String(r[0]), String(r[1])]);
  return own.length ? own : tierLook(p && p.tier_no).specs;
}

const HEX_COLOUR = /^#[0-9A-Fa-f]{3,8}$/;

// What a card shows beside its tiers and price.
function planLook(p) {
  const look = tierLook(p && p.tier_no);
  const colour = (v, dflt) => (typeof v === "string" && HEX_COLOUR.test(v) ? v : dflt);
  return {
    title: (p && p.title) || look.title,
    emoji: (p && p.emoji) || look.emoji,
    main: colour(p && p.color_main, look.main),
    sub: colour(p && p.color_sub, look.sub),
    hot: look.hot,
    note: (p && p.note_text) || look.note,
    specs: planSpecs(p),
    category: (p && p.category) || "personal",
    mode: (p && p.buy_mode) || "direct",
  };
}

function buyText(mode) {
  if (mode === "direct") return "立即购买";
  return mode === "restock" ? "联系客服补货" : "联系客服咨询";
}

// The fold's hint: "" without plans, the count when open, the lowest price when closed.
function foldHint(plans, open) {
  if (!plans || !plans.length) return "";
  if (open) return plans.length + " 个可用";
  const low = Math.min(...plans.map((p) => Number(p && p.price_low) || 0));
  return "最低 ¥" + priceText(low) + " 起";
}

// The customer-service picture, fetched anew once a day.
function qrUrl(host, d) {
  return String(host || "").replace(/\/+$/, "") + "/res/api/v1/shop/qr.png?v=" + d.getFullYear() + (d.getMonth() + 1) + d.getDate();
}

// --- resources -----------------------------------------------------------

// The service's code of a subscription address: after "/sub/" up to "/", "?" or "#".
function subCode(url) {
  const s = String(url || "");
  const at = s.indexOf("/sub/");
  if (at < 0) return "";
  return s.slice(at + 5).split(/[/?#]/)[0];
}

// landing_save's arguments for one landing node of the service.
function landingArgs(l) {
  l = l || {};
  const server = String(l.server ?? "");
  return {
    id: "",
    name: l.name ? String(l.name) : "纯净IP " + server,
    server,
    port: String(l.port ?? ""),
    username: String(l.username ?? ""),
    password: String(l.password ?? ""),
    protocol: l.type ? String(l.type) : "socks5",
  };
}

// A subscription address of the service: as given when absolute, else on the subscription site.
function resSubUrl(url, site) {
  const u = String(url || "");
  if (u.startsWith("http")) return u;
  return String(site || "").replace(/\/+$/, "") + (u.startsWith("/") ? u : "/" + u);
}

// What one alignment pass does: {addSubs: [url], addLandings: [item], remove: [id]}. Additions only on
// the first pass; removals only of the service's own subscriptions (named so and carrying a code) whose
// code the service no longer lists, and only when it listed any subscription at all.
function alignPlan(local, localLandings, res, firstPass) {
  const subs = (Array.isArray(res && res.subs) ? res.subs : []).filter((s) => s && typeof s.url === "string");
  const lands = (Array.isArray(res && res.landings) ? res.landings : []).filter((l) => l && typeof l === "object");
  const rows = (Array.isArray(local) ? local : []).filter((s) => s && typeof s === "object");
  const serverCodes = new Set(subs.map((s) => subCode(s.url)).filter(Boolean));
  const localCodes = new Set(rows.map((s) => subCode(s.url)).filter(Boolean));
  const out = { addSubs: [], addLandings: [], remove: [] };
  if (firstPass) {
    for (const s of subs) {
      if (!s.url.startsWith("http")) continue;
      const code = subCode(s.url);
      const have = code ? localCodes.has(code) : rows.some((r) => r.url === s.url);
      if (!have && !out.addSubs.includes(s.url)) out.addSubs.push(s.url);
    }
    const seen = new Set((Array.isArray(localLandings) ? localLandings : []).map((l) => String(l && l.server) + ":" + String(l && l.port)));
    for (const l of lands) {
      const key = String(l.server) + ":" + String(l.port);
      if (seen.has(key)) continue;
      seen.add(key);
      out.addLandings.push(l);
    }
  }
  if (subs.length) {
    for (const r of rows) {
      const code = subCode(r.url);
      if (String(r.name || "").startsWith("Quillvane") && code && !serverCodes.has(code)) out.remove.push(r.id);
    }
  }
  return out;
}

function alignToast(subs, lands, removed) {
  const parts = [];
  if (subs) parts.push("恢复 " + subs + " 条订阅");
  if (lands) parts.push("恢复 " + lands + " 个纯净IP");
  if (removed) parts.push("移除 " + removed + " 条已到期订阅");
  return "账号资源已同步：" + parts.join("、");
}

// --- cloud sync ----------------------------------------------------------

// The service's UTC "YYYY-MM-DD HH:MM:SS" as local "YYYY-MM-DD HH:MM".
function fmtTime(s) {
  if (s === undefined || s === null || s === "") return "—";
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{1,2})(?::(\d{1,2}))?/.exec(String(s));
  if (!m) return String(s);
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)));
  if (isNaN(d.getTime())) return String(s);
  const two = (n) => String(n).padStart(2, "0");
  return String(d.getFullYear()).padStart(4, "0") + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes());
}

function fmtSize(n) {
  n = Number(n) || 0;
  if (n === 0) return "—";
  if (n < 1024) return n + " B";
  return (n / 1024).toFixed(1) + " KB";
}

// A revision as the push command takes it: an unsigned integer, else 0.
function uintOr0(v) {
  return Number.isSafeInteger(v) && v >= 0 ? v : 0;
}

// --- update notice -------------------------------------------------------

const MIB_BYTES = 1048576;

function mibWhole(bytes) {
  return Math.round((Number(bytes) || 0) / MIB_BYTES);
}

function mibOne(bytes) {
  return ((Number(bytes) || 0) / MIB_BYTES).toFixed(1);
}

function newUpd() {
  return { info: null, busy: false, ready: false, fail: false, pct: 0, ver: "", err: "", phase: "", got: 0, total: 0, slow: "" };
}

// One "upd:progress" event into the notice's state; false when it changes nothing (no total).
function updProgress(u, ev) {
  const total = Number(ev && ev.total) || 0;
  if (total <= 0) return false;
  const got = Number(ev.got) || 0;
  if (ev.phase) u.phase = String(ev.phase);
  else if (got > 0) u.phase = "downloading";
  u.got = got;
  u.total = total;
  if (got > 0) u.slow = "";
  u.pct = Math.min(100, Math.round((got / total) * 100));
  return true;
}

// The settings row's value for a progress event.
function updRowProgress(u, ev) {
  if (ev && ev.done) return "下载完成，待重启";
  if (u.phase === "connected" && !u.got) return "已连接，等待数据…";
  return "下载中 " + u.pct + "%";
}

// The sidebar notice: {hidden, icon, title, desc, tip, bar}.
function updView(u) {
  if (u.ready) return { hidden: false, icon: "check", title: "已就绪 v" + u.ver, desc: "点此重启生效", tip: "新版本已下载完成，点击重启并安装", bar: 0 };
  if (u.fail) return { hidden: false, icon: "info", title: "更新失败", desc: "点此重试", tip: u.err || "更新失败", bar: 0 };
  if (!u.info && !u.busy) return { hidden: true, icon: "up", title: "", desc: "", tip: "", bar: 0 };
  const info = u.info || {};
  let title = "有新版本 v" + (info.latest || "");
  let desc = "点此更新";
  if (u.busy) {
    title = u.phase === "connected" || u.got > 0 ? "下载中 " + u.pct + "%" : "正在连接…";
    if (u.slow) desc = u.slow;
    else if (u.got > 0 && u.total > 0) desc = mibOne(u.got) + " / " + mibOne(u.total) + " MB";
    else desc = "请稍候…";
  }
  const size = Number(info.size) || 0;
  const tip = (info.notes || "点击下载新版本") + (size > 0 ? " · " + mibWhole(size) + "MB" : "");
  return { hidden: false, icon: u.busy ? "down" : "up", title, desc, tip, bar: u.busy ? u.pct : 0 };
}

// The stall text once 15 s passed without a byte; "" before.
function stallText(sinceMs) {
  const secs = Math.floor(sinceMs / 1000);
  return secs >= 15 ? "已等 " + secs + " 秒，仍未收到数据" : "";
}

// --- usage report --------------------------------------------------------

// The code of the service's own subscription address, upper-cased; "" for any other.
function usageCode(url) {
  const m = /\/sub\/([A-Za-z0-9-]+)/.exec(String(url || ""));
  return m ? m[1].toUpperCase() : "";
}

// Whether a report may go now: never within 20 s of the last success, and unless forced not within
// 5 minutes. A last instant in the future (the clock was set back) does not hold reports up.
function usageDue(lastAt, now, forced) {
  const since = now - (Number(lastAt) || 0);
  if (!lastAt || since < 0) return true;
  if (since < 20000) return false;
  return forced || since >= 300000;
}

// The bytes to report from the native totals; 0 when there is nothing new. A total below the last one
// reported means the counters restarted.
function usageDelta(total, last) {
  if (!(total > 0)) return 0;
  const base = total < last ? 0 : Number(last) || 0;
  return Math.max(0, total - base);
}

// --- disclaimer, toast record, problem report ------------------------------

// The disclaimer's tip and whether its confirm button is enabled.
function dlgTipState(st) {
  if (!st.mustAccept) return { ok: true, tip: "可滚动查看完整条款" };
  if (st.read && st.secs <= 0) return { ok: true, tip: "已阅读完毕，可以确认" };
  if (st.read) return { ok: false, tip: "已到底部，请在 " + st.secs + " 秒后确认" };
  return { ok: false, tip: "请向下滚动阅读全部条款" + (st.secs > 0 ? "（" + st.secs + " 秒后可确认）" : "") };
}

// The toast record as the problem report carries it: the newest n entries, "time message".
function recordLines(logs, n) {
  return (logs || []).slice(0, n).map((l) => l.t + " " + l.msg);
}

// The newest part of the run log: the native side sends its last lines, and those written when the
// user met the problem are what the report is for, so a cut drops the oldest.
function runlogTail(text, max) {
  const s = String(text || "");
  return s.length > max ? s.slice(s.length - max) : s;
}

if (typeof module === "object" && module.exports) {
  module.exports = {
    ACCT_MSG, acctMsg, shopErr, shopLoadErr, redeemErr, dataOf, MAIL_FALLBACK, sortDomains, emailError, registerError, uidOf,
    acctEntryView, planState, tierLook, planTiers, chosenTier, orderGb, tierText, tierTip, priceText, planPrice,
    planSpecs, planLook, buyText, foldHint, qrUrl, subCode, landingArgs, resSubUrl, alignPlan, alignToast, fmtTime,
    fmtSize, uintOr0, mibWhole, mibOne, newUpd, updProgress, updRowProgress, updView, stallText,
    usageCode, usageDue, usageDelta, dlgTipState, recordLines, runlogTail,
  };
}
