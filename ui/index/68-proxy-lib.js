// Pure helpers of the dashboard's site checks and the proxy screen: figures, search, sort order and
// the worker pool of the tests. No DOM access, so the file also runs under `node --test`.

// The nine sites of the reachability check, in order, with their badges.
const SVC_LIST = [
  { key: "google", name: "Google", icon: "G" },
  { key: "github", name: "GitHub", icon: "GH" },
  { key: "youtube", name: "YouTube", icon: "YT" },
  { key: "chatgpt", name: "ChatGPT", icon: "AI" },
  { key: "claude", name: "Claude", icon: "C" },
  { key: "gemini", name: "Gemini", icon: "GM" },
  { key: "netflix", name: "Netflix", icon: "N" },
  { key: "disney", name: "Disney+", icon: "D+" },
  { key: "prime", name: "Prime Video", icon: "P" },
];

function svcIcon(key) {
  const s = SVC_LIST.find((x) => x.key === key);
  return s ? s.icon : "·";
}

// The results at the start of a full check: every site, keeping what the last check knew.
function svcPending(prev) {
  const old = new Map((prev || []).filter(Boolean).map((r) => [r.key, r]));
  return SVC_LIST.map((s) => {
    const p = old.get(s.key);
    return { key: s.key, name: s.name, ok: p ? p.ok : null, ms: p ? p.ms : 0, _busy: true };
  });
}

// One site's answer as the list keeps it; a failed call or an answer without key is unreachable.
function svcAnswer(site, ans) {
  if (!ans || typeof ans !== "object" || !ans.key) return { key: site.key, name: site.name, ok: false, ms: 0 };
  return ans;
}

// "可用 n / m" over the results.
function svcCount(list) {
  const all = list || [];
  return { ok: all.filter((r) => r && r.ok === true).length, total: all.length };
}

// Age of an instant in milliseconds: "刚刚", or whole minutes, hours or days ago.
// --- node figures ----------------------------------------------------------

function latCls(ms) {
  return ms < 200 ? "fast" : ms < 500 ? "mid" : "slow";
}

// [text, class] of a delay: not measured "—", 0 a time-out.
function delayBadge(ms) {
  if (ms === undefined || ms === null) return ["—", ""];
  if (ms === 0) return ["超时", "slow"];
  return [ms + "ms", latCls(ms)];
}

function bwText(b) {
  if (b >= 1048576) return (b / 1048576).toFixed(1) + " MB/s";
  if (b >= 1024) return Math.floor(b / 1024) + " KB/s";
  return Math.floor(b) + " B/s";
}

function bwBadge(b) {
  if (b === undefined || b === null) return ["—", ""];
  if (b === 0) return ["超时", "slow"];
  return [bwText(b), b >= 2097152 ? "fast" : b >= 524288 ? "mid" : "slow"];
}

// --- search ---------------------------------------------------------------

const REGION_ALIAS = {
  us: "美国", usa: "美国", jp: "日本", hk: "香港", tw: "台湾", sg: "新加坡", kr: "韩国", uk: "英国", gb: "英国",
  de: "德国", fr: "法国", ca: "加拿大", au: "澳洲", nl: "荷兰", ru: "俄罗斯", th: "泰国", vn: "越南", my: "马来",
  ph: "菲律宾", in: "印度", tr: "土耳其", br: "巴西", ae: "阿联酋", it: "意大利", es: "西班牙",
};

// Full-width ASCII to its plain form, the ideographic space to a space, then lower case.
function 归一(s) {
  return String(s || "")
    .replace(/[\uFF01-\uFF5E]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xfee0))
    .replace(/\u3000/g, " ")
    .toLowerCase();
}

// q is a trimmed, normalised query; name is the normalised node name.
function nodeMatches(name, q) {
  if (!q) return true;
  if (name.includes(q)) return true;
  return Object.hasOwn(REGION_ALIAS, q) && name.includes(REGION_ALIAS[q]);
}

// --- sorting --------------------------------------------------------------

const SORT_MODES = [
  { id: "latency", label: "按延迟 · 低到高", short: "延迟↑" },
  { id: "latency-desc", label: "按延迟 · 高到低", short: "延迟↓" },
  { id: "bw", label: "按带宽 · 快→慢", short: "带宽↓" },
  { id: "bw-asc", label: "按带宽 · 慢→快", short: "带宽↑" },
  { id: "name", label: "按名称 · A→Z", short: "名称" },
  { id: "manual", label: "保持原始顺序", short: "原始" },
];

function sortModeOf(id) {
  return SORT_MODES.find((m) => m.id === id) || SORT_MODES[0];
}

// Chinese collation, with digit runs compared as numbers ("香港 2" before "香港 10").
let zhCollator = null;
function zhCompare(a, b) {
  zhCollator = zhCollator || new Intl.Collator("zh", { numeric: true });
  return zhCollator.compare(a, b);
}

// The order of `names` (indices into it) for a sort mode. metric: name -> value (latency or
// bandwidth); live and hit: the matching run is in progress, and the names it has measured.
// Equal or missing values keep their current order.
function sortOrder(names, mode, metric, live, hit) {
  const idx = names.map((_, i) => i);
  if (mode === "manual") return idx;
  if (mode === "name") {
    return idx.sort((a, b) => zhCompare(names[a], names[b]));
  }
  const desc = mode === "bw" || mode === "latency-desc";
  const rank = (n) => {
    if (live && !hit.has(n)) return 2;
    const v = metric[n];
    if (v === undefined || v === null) return live ? 2 : 3;
    return v === 0 ? 1 : 0;
  };
  const keys = names.map((n) => [rank(n), Number(metric[n]) || 0]);
  return idx.sort((a, b) => {
    const d = keys[a][0] - keys[b][0];
    if (d || keys[a][0] !== 0) return d;
    return desc ? keys[b][1] - keys[a][1] : keys[a][1] - keys[b][1];
  });
}

// --- group drawer -----------------------------------------------------------

// [badge, description] of a group, or null when its kind has no badge.
function groupKind(name, type) {
  if (String(name).toUpperCase() === "GLOBAL") return ["全局", "全局模式用：所有流量按这里的当前选择走，规则模式不参与"];
  switch (String(type || "").toLowerCase()) {
    case "selector":
      return ["手动", "手动选择：点哪个用哪个"];
    case "fallback":
      return ["故障转移", "按顺序试：第一个不通自动换下一个"];
    case "urltest":
      return ["自动测速", "自动选延迟最低的，定期重测"];
    case "loadbalance":
      return ["负载均衡", "按权重把连接分摊到多个节点"];
  }
  return null;
}

// The drawer's members: no DIRECT or REJECT; by delay (unmeasured or 0 last, ties by name) or as listed.
function drawerMembers(all, latency, byLatency) {
  const list = (all || []).filter((n) => n !== "DIRECT" && n !== "REJECT");
  if (!byLatency) return list;
  const key = (n) => latency[n] || 999999;
  return list.slice().sort((a, b) => key(a) - key(b) || zhCompare(a, b));
}

// Whether a new choice in group can move the exit under the outbound mode: in rule mode the rules may
// send traffic through any group but GLOBAL; in global mode only GLOBAL and the groups its choice
// leads through carry it; direct mode uses none.
function choiceMovesExit(group, proxies, mode) {
  const isGlobal = (n) => String(n).toUpperCase() === "GLOBAL";
  if (mode === "direct") return false;
  if (mode !== "global") return !isGlobal(group);
  const map = proxies || {};
  const top = Object.keys(map).find(isGlobal);
  const seen = new Set();
  for (let g = top; g !== undefined && !seen.has(g); g = map[g] && map[g].now) {
    if (g === group) return true;
    seen.add(g);
    if (!map[g] || !Array.isArray(map[g].all)) break;
  }
  return false;
}

// Runs fn over items with n workers, each taking the next item in turn; a worker stops when fn
// answers false. Resolves when every worker has ended.
async function runPool(items, n, fn) {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      if ((await fn(items[next++])) === false) return;
    }
  };
  await Promise.all(Array.from({ length: Math.min(n, items.length) }, worker));
}

if (typeof module === "object" && module.exports) {
  module.exports = {
    SVC_LIST, svcIcon, svcPending, svcAnswer, svcCount, latCls, delayBadge, bwText, bwBadge,
    REGION_ALIAS, 归一, nodeMatches, SORT_MODES, sortModeOf, sortOrder, groupKind, drawerMembers, choiceMovesExit, runPool,
  };
}
