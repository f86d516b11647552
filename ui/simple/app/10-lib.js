// The simple interface's pure helpers: formatting, escaping, the line and plan rules. No DOM access,
// so the same file runs as part of the page script and under `node --test`.

function bytes(n) {
  n = Number(n);
  if (!isFinite(n)) n = 0;
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}

function rateText(n) {
  return bytes(n) + "/s";
}

function pad2(n) {
  return n < 10 ? "0" + n : String(n);
}

function hms(ms) {
  const s = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  return pad2(Math.floor(s / 3600)) + ":" + pad2(Math.floor((s % 3600) / 60)) + ":" + pad2(s % 60);
}

// The failure's own text: bridge failures are strings, page failures may be Error objects.
function rawText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return e === null || e === undefined ? "" : String(e);
}

// The text after the error code ("NETWORK|连不上…" -> "连不上…"); a "|" at the very start is no code.
function errText(e) {
  const t = rawText(e);
  const i = t.indexOf("|");
  return i >= 1 ? t.slice(i + 1) : t;
}

// Markup-safe text, for element content and (always double-quoted) attribute values alike.
function esc(s) {
  if (s === null || s === undefined) return "";
  return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

const SVCS = [
  ["google", "Google"], ["github", "GitHub"], ["youtube", "YouTube"], ["chatgpt", "ChatGPT"], ["claude", "Claude"],
  ["gemini", "Gemini"], ["netflix", "Netflix"], ["disney", "Disney+"], ["prime", "Prime Video"],
];

// Words that mark a subscription's notice entries (traffic left, expiry, support) as no line.
const JUNK = ["剩余", "到期", "重置", "流量", "套餐", "官网", "订阅", "过期", "客服", "群", "地址"];

function isJunk(name) {
  const n = String(name).toLowerCase();
  return JUNK.some((w) => n.includes(w.toLowerCase()));
}

// The group whose lines the page shows, from a nodes_list map (its key order decides):
// {group, nodes, now}; "empty" for a map without names; null when no group fits (keep the old one).
function chooseLines(map) {
  const m = map && typeof map === "object" && !Array.isArray(map) ? map : {};
  const keys = Object.keys(m);
  if (!keys.length) return "empty";
  // The core lists its own GLOBAL group first (its keys come sorted), but only the subscription's
  // groups carry traffic in rule mode: GLOBAL is chosen only when nothing else fits.
  const names = keys.filter((n) => n !== "GLOBAL").concat(keys.filter((n) => n === "GLOBAL"));
  const all = (n) => (m[n] && Array.isArray(m[n].all) ? m[n].all : null);
  let g = names.find((n) => all(n) && /选择|select/i.test(String(m[n].type || "")));
  if (g === undefined) g = names.find((n) => all(n) && all(n).length > 1);
  if (g === undefined) g = names.find((n) => n.includes("选择"));
  if (g === undefined) return null;
  const members = (all(g) || []).map(String);
  let nodes = members.filter((n) => !isJunk(n) && !/^(direct|reject)$/i.test(n));
  if (!nodes.length) nodes = members;
  const now = m[g] && typeof m[g].now === "string" ? m[g].now : "";
  return { group: g, nodes, now };
}

// Label and colour class of a latency: a positive number of ms, 0 for none, -1 for a failed test.
function latLabel(v) {
  if (v === -1) return { text: "超时", cls: "bad" };
  if (!(v > 0)) return { text: "—", cls: "" };
  return { text: v + " ms", cls: v < 200 ? "fast" : v < 500 ? "mid" : "slow" };
}

// Lines by latency: measured ones by value, then no value, then failed, then untested; ties by name.
function sortLines(nodes, lat) {
  const rank = (n) => {
    const v = lat[n];
    if (v > 0) return [0, v];
    if (v === 0) return [1, 0];
    if (v === -1) return [2, 0];
    return [3, 0];
  };
  return nodes.slice().sort((a, b) => {
    const ra = rank(a);
    const rb = rank(b);
    return ra[0] - rb[0] || ra[1] - rb[1] || a.localeCompare(b);
  });
}

function shortSize(n) {
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + "G";
  if (n >= 1048576) return Math.round(n / 1048576) + "M";
  return Math.round(n / 1024) + "K";
}

// The usage bar of a subscription, or null when it has no traffic total.
function flowBar(sub) {
  const t = Number(sub && sub.flow_total);
  if (!(t > 0) || !isFinite(t)) return null;
  const used = Math.min(t, Math.max(0, Number(sub.flow_used) || 0));
  const pct = Math.round((used / t) * 100);
  return { pct, text: pct + "% · 剩 " + shortSize(t - used), scale: (pct / 100).toFixed(3), warn: pct >= 70 };
}

// --- account and shop ----------------------------------------------------

const AMSG = {
  EMAIL_FORMAT: "邮箱格式不对",
  EMAIL_DOMAIN_NOT_ALLOWED: "暂不支持该邮箱",
  EMAIL_EXISTS: "该邮箱已注册，直接登录",
  PASSWORD_WEAK: "密码需 8~32 位，含字母和数字",
  CODE_INVALID: "验证码错误或已过期",
  CODE_EXPIRED: "验证码已过期",
  CODE_TOO_MANY: "错误次数过多，请重新获取",
  COOLDOWN: "请稍后再试",
  INVALID_CREDENTIALS: "邮箱或密码错误",
  TOO_MANY_REQUESTS: "操作过于频繁，请稍后再试",
  UNAUTHORIZED: "登录已失效，请重新登录",
  MAIL_FAIL: "验证码发送失败",
  NETWORK: "网络异常，请检查网络",
  SERVER: "服务暂时不可用",
};

function amsg(e) {
  const t = rawText(e);
  const i = t.indexOf("|");
  if (i >= 1) return (Object.hasOwn(AMSG, t.slice(0, i)) && AMSG[t.slice(0, i)]) || t.slice(i + 1) || "操作失败";
  return t || "操作失败";
}

function shopErr(e) {
  const t = rawText(e);
  const i = t.indexOf("|");
  return (i >= 0 ? t.slice(i + 1) : t) || "操作失败";
}

function 元(c) {
  return ((Number(c) || 0) / 100).toFixed(2);
}

// The service's domains with the preferred ones first, in their order, then the rest by name.
function sortDomains(list, prefer) {
  const seen = new Set();
  const doms = [];
  for (const d of Array.isArray(list) ? list : []) {
    if (typeof d === "string" && d && !seen.has(d)) {
      seen.add(d);
      doms.push(d);
    }
  }
  const first = prefer.filter((d) => seen.has(d));
  const rest = doms.filter((d) => !prefer.includes(d)).sort((a, b) => a.localeCompare(b));
  return first.concat(rest);
}

const LOCAL_PART = /^[A-Za-z0-9._-]{3,32}$/;

// Whole days from now to the local midnight that starts the date "YYYY-MM-DD"; null when unreadable.
function daysLeft(date, now) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})/.exec(String(date || ""));
  if (!m) return null;
  const start = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
  return Math.ceil((start - now) / 86400000) || 0;
}

function avatarLetter(user) {
  const u = user || {};
  const t = String(u.nickname || u.email || "").trim();
  return t ? Array.from(t)[0].toUpperCase() : "?";
}

// The traffic tiers of a plan; one stand-in tier when its list is unreadable or empty.
function planTiers(p) {
  let list = null;
  try {
    list = JSON.parse(p.traffic_tiers);
  } catch (e) {}
  list = Array.isArray(list) ? list.filter((t) => t && typeof t === "object") : [];
  if (!list.length) return [{ gb: 0, add: 0, label: p.traffic || "默认", stand_in: true }];
  return list.map((t) => ({ gb: Number(t.gb) || 0, add: Number(t.add) || 0, label: t.label, default: t.default === true }));
}

// The tier on show: the one picked for this plan, else the default one, else the first.
function chosenTier(tiers, picked) {
  if (picked !== undefined) {
    const t = tiers.find((x) => x.gb === picked);
    if (t) return t;
  }
  return tiers.find((x) => x.default) || tiers[0];
}

function priceText(p, tier) {
  if (!(Number(p.price_low) > 0)) return null;
  const cents = Number(p.price_low) + (tier ? tier.add : 0) * 100;
  const y = cents / 100;
  return "¥" + (Number.isInteger(y) ? String(y) : y.toFixed(2)) + "/" + (p.days || 30) + " 天";
}

const PLAN_COLORS = [
  ["#FF2D87", "#FF7A2F"], ["#00A8E8", "#7B61FF"], ["#E6A500", "#FF7A2F"],
  ["#FF7A2F", "#FF2D87"], ["#7B61FF", "#00A8E8"], ["#00B894", "#00A8E8"],
];

function planColors(tierNo) {
  return PLAN_COLORS[Math.max(0, (Number(tierNo) || 1) - 1) % 6];
}

// A subscription address of a redeemed code: relative ones are on the service's subscription site.
function subAddress(url, base) {
  const u = String(url || "");
  if (u.startsWith("http")) return u;
  return String(base || "").replace(/\/+$/, "") + (u.startsWith("/") ? u : "/" + u);
}

// The customer-service picture, fetched afresh once a day.
function qrPictureUrl(host, d) {
  return String(host || "").replace(/\/+$/, "") + "/res/qr.png?v=" + d.getFullYear() + (d.getMonth() + 1) + d.getDate();
}

if (typeof module === "object" && module.exports) {
  module.exports = {
    bytes, rateText, hms, rawText, errText, esc, SVCS, isJunk, chooseLines, latLabel, sortLines, shortSize, flowBar,
    AMSG, amsg, shopErr, 元, sortDomains, LOCAL_PART, daysLeft, avatarLetter, planTiers, chosenTier, priceText,
    planColors, subAddress, qrPictureUrl,
  };
}
