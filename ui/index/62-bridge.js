// The bridge to the native commands. Every command answers one JSON value or one error text.
const IS_PANEL = new URLSearchParams(location.search).get("panel") === "1";
const SHELL = window.__QV__ || null;
const BRIDGE = SHELL && typeof SHELL.invoke === "function" ? SHELL : null;
if (!BRIDGE) console.error("[bridge] 没有原生桥，所有命令都会失败");

// Query commands race a 700 ms timer so a hung controller never stalls a ticker; the command runs on.
const QUERY = new Set([
  "core_status", "core_watch", "get_traffic", "nodes_list", "connections_list", "core_version", "subs_list",
  "sub_proxies", "landing_state", "sys_proxy_get", "mode_get", "lan_ip", "stats_get", "uwp_get",
]);
const QUERY_RACE_MS = 700;

function raw(c, a) {
  if (!BRIDGE) return Promise.reject("原生桥不可用");
  try {
    return Promise.resolve(BRIDGE.invoke(c, a || {}));
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

function inv(c, a) {
  const call = raw(c, a);
  if (!QUERY.has(c)) return call;
  let timer = 0;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject("timeout"), QUERY_RACE_MS); });
  return Promise.race([call, late]).finally(() => clearTimeout(timer));
}

function DIAG(m) {
  raw("diag", { msg: String(m) }).catch(() => {});
}

const $ = (id) => document.getElementById(id);
const $$ = (sel) => Array.from(document.querySelectorAll(sel));

// Sets an element's text when the element exists (screens may leave parts out).
function setText(id, v) {
  const el = $(id);
  if (el) el.textContent = v;
}

DIAG("A:script0-start bridge=" + (BRIDGE ? "ok" : "null"));
