// Pure page helpers: formatting, escaping and the small state transforms of the tickers.
// No DOM access at load time, so the same file runs as a page script and under `node --test`.

// [number text, unit] for a rate in bytes per second; a missing value counts as 0.
function rate(b) {
  b = Number(b) || 0;
  if (b < 1024) return [String(Math.round(b)), "B/s"];
  if (b < 1048576) return [(b / 1024).toFixed(1), "KB/s"];
  return [(b / 1048576).toFixed(2), "MB/s"];
}

// Text for an amount of bytes; a missing value counts as 0.
function total(b) {
  b = Number(b) || 0;
  if (b < 1024) return Math.round(b) + " B";
  if (b < 1048576) return (b / 1024).toFixed(1) + " KB";
  if (b < 1073741824) return (b / 1048576).toFixed(1) + " MB";
  return (b / 1073741824).toFixed(2) + " GB";
}

// Escaping for element content; escA for (always double-quoted) attribute values.
function esc(s) {
  if (s === null || s === undefined) return "";
  return String(s).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}
function escA(s) {
  return esc(s).replace(/"/g, "&quot;");
}

// Markup of an inline icon from the sprite.
function ICON(id, cls) {
  return '<svg class="ic' + (cls ? " " + escA(cls) : "") + '" aria-hidden="true"><use href="#i-' + escA(id) + '"></use></svg>';
}

function pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// "H:MM:SS" (hours only when above 0) since `since`; "—" while the proxy is off.
function uptimeText(since, now) {
  if (!since) return "—";
  const s = Math.max(0, Math.floor((now - since) / 1000));
  const h = Math.floor(s / 3600);
  return (h > 0 ? h + ":" : "") + pad2(Math.floor((s % 3600) / 60)) + ":" + pad2(s % 60);
}

// Local wall-clock time as HH:MM:SS.
function clockText(d) {
  return pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
}

// Error texts arrive as strings from the bridge; page code may throw Error objects.
function errText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// The error text without its classifying code ("NETWORK|..." -> "...").
function stripCode(e) {
  return errText(e).replace(/^[A-Z]+\|/, "");
}

// How long a toast stays: the caller's duration, else the stored setting in seconds.
function toastWait(ms, settings) {
  if (ms !== undefined && ms !== null) return Number(ms) || 0;
  const s = settings || {};
  if (!("toast_seconds" in s)) return 3000;
  return typeof s.toast_seconds === "number" ? s.toast_seconds * 1000 : 0;
}

// Unread badge text.
function badgeText(n) {
  return n > 99 ? "99+" : String(n);
}

// The members of `next` whose value differs from `prev` (compared as JSON).
function changedMembers(prev, next) {
  const out = {};
  for (const k of Object.keys(next || {})) {
    if (JSON.stringify((prev || {})[k]) !== JSON.stringify(next[k])) out[k] = next[k];
  }
  return out;
}

// --- speed history -------------------------------------------------------

const FLOW_N = 60;

function newFlow() {
  return { up: new Array(FLOW_N).fill(0), down: new Array(FLOW_N).fill(0) };
}

function pushFlowInto(hist, up, down) {
  hist.up.push(Number(up) > 0 ? Number(up) : 0);
  hist.up.shift();
  hist.down.push(Number(down) > 0 ? Number(down) : 0);
  hist.down.shift();
}

function resetFlowOf(hist) {
  hist.up.fill(0);
  hist.down.fill(0);
}

// The top of a curve's axis: jumps to a new peak, then sinks by at most 3 % per call.
function fitScale(cur, v) {
  const want = Math.max(1024, v * 1.15);
  if (want > cur) return want;
  return Math.max(want, cur * 0.97);
}

// --- core data -----------------------------------------------------------

// One connection of the core's list as the page keeps it.
function mapConn(c, now) {
  c = c || {};
  const md = c.metadata || {};
  const chains = Array.isArray(c.chains) ? c.chains.slice().reverse() : [];
  let rule = "—";
  if (c.rule && typeof c.rule === "object") rule = c.rule.payload || c.rule.type || "—";
  else if (typeof c.rule === "string") rule = c.rulePayload || c.rule || "—";
  const start = Date.parse(c.start);
  return {
    id: c.id,
    host: md.host || md.destinationIP || "—",
    chain: chains.length ? chains.join(" → ") : "—",
    rule: rule,
    down: Number(c.download) || 0,
    up: Number(c.upload) || 0,
    dur: isNaN(start) ? 0 : Math.max(0, Math.floor((now - start) / 1000)),
  };
}

// Recent requests, one per host, newest first, at most `cap`.
function mergeRecent(recent, conns, cap) {
  const out = recent.slice();
  for (const c of conns) {
    if (!out.some((r) => r.host === c.host)) out.unshift(c);
  }
  return out.slice(0, cap || 60);
}

const GROUP_TYPES = ["selector", "urltest", "fallback"];

// Selectable groups in map order, with GLOBAL (any case) last.
function groupList(proxies) {
  const names = [];
  const last = [];
  for (const [name, p] of Object.entries(proxies || {})) {
    if (!p || !GROUP_TYPES.includes(String(p.type || "").toLowerCase())) continue;
    (name.toUpperCase() === "GLOBAL" ? last : names).push(name);
  }
  return names.concat(last);
}

// A subscription file names group types as its YAML does; the running core answers its own names.
const YAML_GROUP_TYPES = {
  select: "Selector",
  "url-test": "URLTest",
  fallback: "Fallback",
  "load-balance": "LoadBalance",
  relay: "Relay",
};

function coreGroupType(t) {
  const k = String(t || "").toLowerCase();
  return Object.hasOwn(YAML_GROUP_TYPES, k) ? YAML_GROUP_TYPES[k] : t;
}

// The proxies map from the active subscription's `sub_proxies` answer (core down), in the core's
// vocabulary, so groups are told from nodes the same way whether the core runs or not.
function proxiesFromSub(ans) {
  const out = {};
  const nodes = (ans && ans.proxies) || {};
  for (const [name, p] of Object.entries(nodes)) out[name] = { type: p && p.type };
  for (const g of (ans && ans.groups) || []) {
    if (!g || typeof g.name !== "string") continue;
    out[g.name] = { type: coreGroupType(g.type), now: g.now || "", all: Array.isArray(g.all) ? g.all : [] };
  }
  return out;
}

// Groups and built-ins are not nodes. The core names the REJECT-DROP built-in's type "RejectDrop";
// both spellings are built-ins.
const NOT_NODE_TYPES = [
  "selector", "urltest", "fallback", "loadbalance", "relay",
  "direct", "reject", "compatible", "pass", "reject-drop", "rejectdrop",
];

// Number of real nodes (no groups, no built-ins) in the proxies map. An entry with members is a
// group whatever its type is called.
function countNodes(proxies) {
  return Object.values(proxies || {}).filter(
    (p) => !(p && Array.isArray(p.all)) && !NOT_NODE_TYPES.includes(String((p && p.type) || "").toLowerCase()),
  ).length;
}

// "name（PID n）" of the first owner of the port that is neither the core nor this program.
function foreignOwner(owners) {
  const o = (owners || []).find((x) => x && !x.core && !x.self);
  return o ? o.name + "（PID " + o.pid + "）" : null;
}

// Age of a time in seconds since 1970.
function fmtAgoSec(ts, nowSec) {
  const d = Math.max(0, nowSec - Number(ts || 0));
  if (d < 60) return "刚刚更新";
  if (d < 3600) return Math.floor(d / 60) + " 分钟前";
  if (d < 86400) return Math.floor(d / 3600) + " 小时前";
  return Math.floor(d / 86400) + " 天前";
}

if (typeof module === "object" && module.exports) {
  module.exports = {
    rate, total, esc, escA, ICON, uptimeText, clockText, errText, stripCode, toastWait, badgeText,
    changedMembers, FLOW_N, newFlow, pushFlowInto, resetFlowOf, fitScale, mapConn, mergeRecent,
    groupList, coreGroupType, proxiesFromSub, countNodes, foreignOwner, fmtAgoSec,
  };
}
