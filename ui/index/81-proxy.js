// The proxy screen: the current group's members as cards, node choice, search and sort, the latency
// and bandwidth runs, the "more" menu with the line speed dialog, and the group drawer.

// A run number voids every older run of its kind; live = a run is in progress; hit = names measured
// in the current run.
let speedRun = 0;
let speedLive = false;
let speedHit = new Set();
let bwRun = 0;
let bwLive = false;
let bwHit = new Set();
// The bw_node_prepare call still in flight, and the native run number of listeners left open.
let bwPreparing = null;
let bwOpenRun = null;

let sortMode = (() => {
  try {
    return sortModeOf(localStorage.getItem("sortMode")).id;
  } catch (e) {
    return "latency";
  }
})();
let searchQ = "";
let subBackup = "";
let pgSortByLatency = true;

// The grid as last drawn. A group may hold thousands of nodes, so only the rows on screen (and a
// margin around them) are in the document; the order and the search misses are kept here, and
// each card element, once made, is kept for its node and moved rather than rebuilt.
let drawnMembers = null;
let drawnTabs = "";
let gridChosen = "";
let gridNames = [];
let gridMiss = new Set();
let cardByName = new Map();
// Each card's node name as the page knows it (the attribute is the parser's reading of it).
const cardName = new WeakMap();
let winFrom = 0;
let winTo = 0;
let gridCols = 1;
let gridRowH = 0;
const GRID_MARGIN_ROWS = 6;
const normNames = new Map();

function normName(n) {
  let v = normNames.get(n);
  if (v === undefined) {
    v = 归一(n);
    normNames.set(n, v);
  }
  return v;
}

function proxyGrid() {
  return $("proxyGrid");
}

// The names of the grid's cards in their order, search misses included.
function nodeCards() {
  return drawnMembers === null ? [] : gridNames.slice();
}

// The card of a node when it is on the page now (the grid may have been redrawn since a run started).
function cardOf(name) {
  const c = cardByName.get(name);
  return c && c.parentNode === proxyGrid() ? c : null;
}

function proxyEmpty(grid, html) {
  drawnMembers = null;
  gridNames = [];
  gridMiss = new Set();
  cardByName = new Map();
  grid.classList.add("is-empty");
  grid.innerHTML = '<div class="empty-msg">' + ICON("globe") + "<span>" + html + "</span></div>";
}

function cardHtml(name) {
  return (
    '<div class="node-card" data-name="' + escA(name) + '" title="' + escA(name) + '">' +
    '<div class="nc-name"><span class="nc-label ell">' + esc(name) + "</span></div>" +
    '<div class="nc-meta"><span class="nc-type"></span><span class="nc-bw"></span><span class="nc-delay"></span></div></div>'
  );
}

function setPart(el, text, cls) {
  if (el.textContent !== text) el.textContent = text;
  if (cls !== undefined && el.className !== cls) el.className = cls;
}

function paintDelay(card, name) {
  const [t, c] = delayBadge(S.latency[name]);
  setPart(card.lastChild.lastChild, t, "nc-delay" + (c ? " " + c : ""));
}

function paintBw(card, name) {
  const [t, c] = bwBadge(S.bw[name]);
  setPart(card.lastChild.children[1], t, "nc-bw" + (c ? " " + c : ""));
}

// Brings one card up to date, touching only what changed.
function paintCard(card, name) {
  const on = name === gridChosen;
  if (card.classList.contains("on") !== on) {
    card.classList.toggle("on", on);
    const row = card.firstChild;
    if (on) row.insertAdjacentHTML("beforeend", ICON("check", "nc-check"));
    else if (row.lastChild !== row.firstChild) row.lastChild.remove();
  }
  const p = S.proxies[name] || {};
  setPart(card.lastChild.firstChild, p.type ? String(p.type).toUpperCase() : "—");
  paintBw(card, name);
  paintDelay(card, name);
}

function proxySubText(group, grp) {
  if (!S.running) return "内核未启动";
  const all = Array.isArray(grp.all) ? grp.all : [];
  return group + " · " + all.length + " 个节点 · " + (grp.now ? "当前 " + grp.now : "未选择");
}

function renderProxy() {
  const grid = proxyGrid();
  const tabs = $("groupTabs");
  if (!grid) return;
  const noTabs = () => {
    tabs.innerHTML = "";
    drawnTabs = "";
  };
  if (!S.subs.length) {
    noTabs();
    setText("proxySub", "未导入订阅");
    proxyEmpty(grid, "<b>还没有订阅。</b><br>去「订阅」页导入后，这里会列出节点。");
    return;
  }
  if (!Object.keys(S.proxies).length) {
    noTabs();
    setText("proxySub", "读取中");
    proxyEmpty(grid, "正在读取订阅里的节点…");
    return;
  }
  S.groups = groupList(S.proxies);
  if (!S.curGroup || !S.groups.includes(S.curGroup)) {
    S.curGroup = S.groups.find((g) => g.toUpperCase() !== "GLOBAL") || S.groups[0] || "";
  }
  const tabsHtml = S.groups
    .map((g, i) => '<button type="button" class="ell' + (g === S.curGroup ? " on" : "") + '" data-i="' + i + '" data-group="' + escA(g) + '" title="' + escA(g) + '">' + esc(g) + "</button>")
    .join("");
  if (drawnTabs !== tabsHtml) {
    tabs.innerHTML = tabsHtml;
    drawnTabs = tabsHtml;
  }
  const grp = S.proxies[S.curGroup];
  if (!grp) {
    proxyEmpty(grid, "这个策略组没有成员");
    return;
  }
  const all = Array.isArray(grp.all) ? grp.all : [];
  const sub = proxySubText(S.curGroup, grp);
  if (searchOpen()) subBackup = sub;
  setText("proxySub", sub);

  // A redraw puts the cards back in the group's order; cards of the same members stay.
  const key = S.curGroup + "\n" + all.join("\n");
  if (drawnMembers !== key) {
    grid.classList.remove("is-empty");
    grid.textContent = "";
    drawnMembers = key;
    cardByName = new Map();
    winFrom = winTo = 0;
  }
  gridNames = all.slice();
  gridChosen = grp.now || "";
  gridMiss = new Set();
  if (searchQ) setText("proxySub", "匹配 " + filterNames(searchQ) + " 个节点");
  orderNames(false);
  drawGrid(true);
}

// --- the window of cards on the page -------------------------------------------------

function gridShown() {
  return gridMiss.size ? gridNames.filter((n) => !gridMiss.has(n)) : gridNames;
}

// Columns from the laid-out grid, and the height of a row with its gap from a card on the page.
function measureGrid(grid) {
  if (!grid.clientWidth) return false;
  const cs = getComputedStyle(grid);
  gridCols = Math.max(1, cs.gridTemplateColumns.split(" ").filter(Boolean).length);
  const card = grid.getElementsByClassName("node-card")[0];
  if (card && card.offsetHeight) gridRowH = card.offsetHeight + (parseFloat(cs.rowGap) || 0);
  return gridRowH > 0;
}

// Rows [from, to) of the grid that the main area shows now.
function rowsOnScreen(grid, rows) {
  const main = $("main");
  const top = grid.getBoundingClientRect().top - main.getBoundingClientRect().top;
  const from = Math.floor(Math.max(0, -top) / gridRowH);
  const to = Math.ceil(Math.max(0, main.clientHeight - top) / gridRowH);
  return [Math.min(rows, from), Math.min(rows, to)];
}

function gridPad(id, rows, gap) {
  let el = $(id);
  if (!el) {
    el = document.createElement("div");
    el.id = id;
    el.className = "grid-pad";
    el.setAttribute("aria-hidden", "true");
  }
  el.style.height = Math.max(0, rows * gridRowH - gap) + "px";
  return el;
}

// Puts the cards of the rows around the screen into the grid. repaint: bring every card on the
// page up to date (new ones always are).
function drawGrid(repaint) {
  const grid = proxyGrid();
  if (!grid || drawnMembers === null) return;
  const shown = gridShown();
  const known = measureGrid(grid);
  const rows = Math.ceil(shown.length / gridCols);
  let from = 0;
  let to = Math.min(rows, 2 * GRID_MARGIN_ROWS);
  if (known) {
    const [v0, v1] = rowsOnScreen(grid, rows);
    from = Math.max(0, v0 - GRID_MARGIN_ROWS);
    to = Math.min(rows, v1 + GRID_MARGIN_ROWS);
  }
  winFrom = from;
  winTo = to;
  const names = shown.slice(from * gridCols, to * gridCols);
  const fresh = new Set(names.filter((n) => !cardByName.has(n)));
  if (fresh.size) {
    const tpl = document.createElement("template");
    tpl.innerHTML = Array.from(fresh, cardHtml).join("");
    const made = Array.from(fresh);
    Array.from(tpl.content.children).forEach((c, i) => {
      cardByName.set(made[i], c);
      cardName.set(c, made[i]);
    });
    for (const n of made) paintCard(cardByName.get(n), n);
  }
  const kids = names.map((n) => cardByName.get(n));
  if (repaint) names.forEach((n, i) => fresh.has(n) || paintCard(kids[i], n));
  const gap = known ? parseFloat(getComputedStyle(grid).rowGap) || 0 : 0;
  if (from > 0) kids.unshift(gridPad("gridPadTop", from, gap));
  if (to < rows && known) kids.push(gridPad("gridPadEnd", rows - to, gap));
  placeChildren(grid, kids);
  // The first drawing of a hidden or new grid measures the rows; the window then fits the screen.
  if (!known && measureGrid(grid)) drawGrid(false);
}

// Makes the grid's children exactly kids, moving as few as it can: cards that stay keep their
// layout, so a scroll step lays out only the rows it brings in.
function placeChildren(grid, kids) {
  const want = new Set(kids);
  for (const c of Array.from(grid.children)) if (!want.has(c)) c.remove();
  let at = grid.firstChild;
  for (const k of kids) {
    if (at === k) at = at.nextSibling;
    else grid.insertBefore(k, at);
  }
}

// Follows the scrolling: a new window once the screen nears the edge of the one drawn.
let gridScrollQueued = false;
function followScroll() {
  if (gridScrollQueued || S.page !== "proxy" || drawnMembers === null) return;
  gridScrollQueued = true;
  requestAnimationFrame(() => {
    gridScrollQueued = false;
    const grid = proxyGrid();
    if (!measureGrid(grid)) return;
    const rows = Math.ceil(gridShown().length / gridCols);
    const [v0, v1] = rowsOnScreen(grid, rows);
    const near = 2;
    if ((winFrom > 0 && v0 < winFrom + near) || (winTo < rows && v1 > winTo - near)) drawGrid(false);
  });
}
$("main").addEventListener("scroll", followScroll, { passive: true });
new ResizeObserver(() => drawGrid(false)).observe($("proxyGrid"));

// The new order of the cards for the sort mode; answers whether it changed.
function orderNames(force) {
  if ((sortMode === "manual" && !force) || gridNames.length < 2) return false;
  const byBw = sortMode === "bw" || sortMode === "bw-asc";
  const order = sortOrder(gridNames, sortMode, byBw ? S.bw : S.latency, byBw ? bwLive : speedLive, byBw ? bwHit : speedHit);
  if (order.every((v, i) => v === i)) return false;
  gridNames = order.map((i) => gridNames[i]);
  return true;
}

function sortProxyCards(force) {
  if (orderNames(force)) drawGrid(false);
}

// Marks the cards that miss the query; answers the number of hits.
function filterNames(q) {
  searchQ = String(q || "").trim();
  const nq = 归一(searchQ);
  gridMiss = new Set();
  for (const n of gridNames) if (!nodeMatches(normName(n), nq)) gridMiss.add(n);
  return gridNames.length - gridMiss.size;
}

function applyNodeFilter(q) {
  const hits = filterNames(q);
  drawGrid(false);
  return hits;
}

// --- choosing a node ---------------------------------------------------------

function redrawChoice() {
  renderProxy();
  renderGroups();
  if (!$("pgDrawer").hidden) renderGroupDrawer();
}

async function 用节点(n) {
  const g = S.curGroup;
  const grp = S.proxies[g];
  if (!grp || !n || grp.now === n) return;
  const old = grp.now;
  grp.now = n;
  redrawChoice();
  try {
    await inv("node_select", { group: g, name: n });
  } catch (e) {
    // The entry may have been replaced by a ticker meanwhile; the old choice goes back on what is shown.
    const cur = S.proxies[g];
    if (cur && cur.now === n) cur.now = old;
    redrawChoice();
    toast("切换失败：" + errText(e), 3000);
    return;
  }
  toast("已切换到 " + n, 1500);
  // Traffic already leaves through the new node: the exit shown must follow it.
  if ((S.sysProxy || S.tun) && choiceMovesExit(g, S.proxies, S.mode)) awaitNewExit();
}

function cardAt(e) {
  const c = e.target.closest(".node-card");
  return c && c.parentNode === proxyGrid() ? c : null;
}

$("proxyGrid").addEventListener("click", (e) => {
  const c = cardAt(e);
  if (!c) return;
  if (!S.running) return toast("启动内核后才能切换节点", 2200);
  用节点(cardName.get(c));
});

// A node's delay from the core; 0 when the test failed.
function delayOf(name) {
  return inv("speed_test_node", { name }).then((ms) => Number(ms) || 0, () => 0);
}

async function testOneNode(name) {
  S.latency[name] = await delayOf(name);
  renderProxy();
}

$("proxyGrid").addEventListener("contextmenu", (e) => {
  const c = cardAt(e);
  if (!c) return;
  e.preventDefault();
  const name = cardName.get(c);
  showCtx(e.clientX, e.clientY, [
    { label: "使用此节点", icon: "check", fn: () => 用节点(name) },
    { label: "测这个节点", icon: "bolt", fn: () => testOneNode(name) },
    { label: "复制名称", icon: "copy", fn: async () => { if (await clipWrite(name)) toast("已复制", 1400); } },
  ]);
});

$("groupTabs").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-i]");
  if (!b || !S.groups[Number(b.dataset.i)]) return;
  S.curGroup = S.groups[Number(b.dataset.i)];
  renderProxy();
});

// --- latency and bandwidth runs ------------------------------------------------------

// Measures items with n workers while isCurrent() holds; take() stores and paints each result, and
// the grid is sorted after every `every` results. Answers whether the run is still the current one.
async function measureRun(items, n, every, isCurrent, measure, take) {
  let done = 0;
  await runPool(items, n, async (it) => {
    if (!isCurrent()) return false;
    const v = await measure(it);
    if (!isCurrent()) return false;
    take(it, v);
    if (++done % every === 0) sortProxyCards(false);
  });
  return isCurrent();
}

function paintSpeedBtn() {
  const b = $("btnSpeed");
  b.classList.toggle("live", speedLive);
  b.classList.toggle("testing", speedLive);
}

async function runSpeedTest() {
  if (!S.running) return toast("内核未运行，暂时无法测速", 2500);
  const names = nodeCards();
  if (!names.length) return toast("当前没有可测的节点", 2000);
  const was = speedLive;
  const run = ++speedRun;
  speedLive = true;
  speedHit = new Set();
  paintSpeedBtn();
  if (was) toast("已中止上一轮，重新开始测速", 1800);
  const current = await measureRun(names, 6, 6, () => run === speedRun, delayOf, (name, ms) => {
    S.latency[name] = ms;
    speedHit.add(name);
    const c = cardOf(name);
    if (c) paintDelay(c, name);
  });
  // A voided run leaves the button to the run that replaced it.
  if (!current) return;
  speedLive = false;
  paintSpeedBtn();
  sortProxyCards(true);
  const ok = names.filter((n) => S.latency[n] > 0).length;
  toast("测速完成：" + ok + "/" + names.length + " 个可用", 2500);
}

$("btnSpeed").addEventListener("click", runSpeedTest);

function bwRelease(run) {
  bwOpenRun = null;
  raw("bw_node_finish", run === null || run === undefined ? {} : { run }).catch(() => {});
}

async function runNodeBandwidthTest() {
  if (!S.running) return toast("测带宽需要先启动内核", 2500);
  if (!S.sysProxy) return toast("请先开启代理再测带宽", 2600);
  const names = nodeCards().filter((n) => S.proxies[n] && !Array.isArray(S.proxies[n].all));
  if (!names.length) return toast("当前没有可测的节点", 2000);
  const was = bwLive;
  const run = ++bwRun;
  bwLive = true;
  bwHit = new Set();
  if (was) toast("已中止上一轮带宽测速，重新开始", 1800);

  // The native side keeps one set of test listeners: an older run's prepare still on its way would
  // replace this run's set, so it is let settle first.
  while (bwPreparing) await bwPreparing.catch(() => {});
  if (run !== bwRun) return;
  const prep = inv("bw_node_prepare", { names });
  bwPreparing = prep;
  let ports;
  try {
    ports = await prep;
  } catch (e) {
    if (run !== bwRun) return;
    bwLive = false;
    // Listeners an older run left open are this run's to release now.
    if (bwOpenRun !== null) bwRelease(bwOpenRun);
    return toast("无法准备测速端口：" + errText(e), 4500);
  } finally {
    if (bwPreparing === prep) bwPreparing = null;
  }
  ports = Array.isArray(ports) ? ports.filter((p) => p && typeof p.name === "string") : [];
  const nativeRun = ports.length && ports[0].run !== undefined ? ports[0].run : null;
  bwOpenRun = nativeRun;
  // A newer run owns the listeners now; it releases them when it ends.
  if (run !== bwRun) return;

  const bwOf = (p) => inv("bw_node_test", { port: p.port }).then((b) => Number(b) || 0, () => 0);
  const current = await measureRun(ports, 2, 4, () => run === bwRun, bwOf, ({ name }, b) => {
    S.bw[name] = b;
    bwHit.add(name);
    const c = cardOf(name);
    if (c) paintBw(c, name);
  });
  if (!current) return;
  bwRelease(nativeRun);
  bwLive = false;
  sortProxyCards(true);
  const ok = ports.filter((p) => S.bw[p.name] > 0).length;
  toast("带宽测速完成：" + ok + "/" + ports.length + " 个节点可用", 2600);
}

// --- search, sort and the "more" menu --------------------------------------------

function searchOpen() {
  return !$("searchWrap").hidden;
}

function openSearch() {
  subBackup = $("proxySub").textContent;
  $("searchWrap").hidden = false;
  $("btnSearch").classList.add("on");
  setTimeout(() => $("searchInput").focus(), 60);
}

function closeSearch() {
  $("searchInput").value = "";
  applyNodeFilter("");
  $("searchWrap").hidden = true;
  $("btnSearch").classList.remove("on");
  setText("proxySub", subBackup);
}

$("btnSearch").addEventListener("click", () => (searchOpen() ? closeSearch() : openSearch()));
$("searchInput").addEventListener("input", () => {
  const hits = applyNodeFilter($("searchInput").value);
  setText("proxySub", searchQ ? "匹配 " + hits + " 个节点" : subBackup);
});
$("searchInput").addEventListener("keydown", (e) => {
  if (e.key === "Escape") {
    e.preventDefault();
    closeSearch();
  }
});

function menuUnder(btn, list) {
  const r = btn.getBoundingClientRect();
  showCtx(r.right - 186, r.bottom + 6, list);
}

function paintSortTip() {
  $("btnSort").title = "排序方式：" + sortModeOf(sortMode).short;
}

function openSortMenu() {
  menuUnder(
    $("btnSort"),
    SORT_MODES.map((m) => ({
      label: (m.id === sortMode ? "✓ " : "   ") + m.label,
      fn: () => {
        sortMode = m.id;
        try {
          localStorage.setItem("sortMode", m.id);
        } catch (e) {}
        paintSortTip();
        sortProxyCards(true);
        toast("排序：" + m.short, 1400);
      },
    })),
  );
}

$("btnSort").addEventListener("click", () => {
  sortProxyCards(true);
  openSortMenu();
});
paintSortTip();

$("btnMore").addEventListener("click", () => {
  menuUnder($("btnMore"), [
    { label: "测速全部延迟", icon: "bolt", fn: () => $("btnSpeed").click() },
    { label: "测速全部宽带", icon: "gauge", fn: runNodeBandwidthTest },
    { label: "当前网络宽带测速", icon: "down", fn: openSpeedDlg },
    { sep: true },
    { label: "更新订阅", icon: "refresh", fn: updateActiveSub },
  ]);
});

async function updateActiveSub() {
  if (!S.activeSub) return toast("还没有选中的订阅，去订阅页导入", 2600);
  const sub = activeSubRow();
  toast("正在更新「" + ((sub && sub.name) || "订阅") + "」…", 0);
  try {
    const msg = await inv("sub_update", { id: S.activeSub });
    await reloadAll();
    toast(msg, 2600);
  } catch (e) {
    toast("更新失败：" + errText(e), 3500);
    reloadAfterFailure();
  }
}

// --- the line speed dialog ----------------------------------------------------------

let spdBusy = false;

function openSpeedDlg() {
  setText("spdSrc", S.sysProxy ? "当前走代理" : "当前直连");
  $("spdMask").hidden = false;
}

function closeSpeedDlg() {
  $("spdMask").hidden = true;
}

async function startSpeedDlg() {
  if (spdBusy) return;
  spdBusy = true;
  const btn = $("spdStart");
  btn.classList.add("busy");
  btn.textContent = "测速中…";
  setText("spdMbps", "…");
  for (const id of ["spdBytes", "spdTime", "spdTtf"]) setText(id, "—");
  $("spdBar").style.width = "25%";
  setText("spdTip", "正在下载测试文件，最多 8 秒");
  setText("spdSrc", S.sysProxy ? "走代理" : "直连");
  try {
    const r = await inv("bandwidth_test", { mode: "down" });
    setText("spdMbps", String(r.mbps));
    setText("spdBytes", total(r.bytes));
    setText("spdTime", (Number(r.elapsed_ms) / 1000).toFixed(1) + " s");
    setText("spdTtf", r.ms + " ms");
    setText("spdSrc", r.src + (S.sysProxy ? " · 代理" : " · 直连"));
    $("spdBar").style.width = "100%";
    setText("spdTip", r.limited ? "已按 8 秒截断采样，数值仍按实际字节折算" : "完整采样");
  } catch (e) {
    setText("spdMbps", "—");
    $("spdBar").style.width = "0";
    setText("spdTip", errText(e));
  }
  btn.classList.remove("busy");
  btn.textContent = "重新测速";
  spdBusy = false;
}

$("spdStart").addEventListener("click", startSpeedDlg);
$("spdClose").addEventListener("click", closeSpeedDlg);
$("spdMask").addEventListener("click", (e) => { if (e.target === $("spdMask")) closeSpeedDlg(); });

// --- the group drawer -------------------------------------------------------------

async function openGroupDrawer() {
  $("pgMask").hidden = false;
  $("pgDrawer").hidden = false;
  renderGroupDrawer();
  try {
    const p = await inv("nodes_list");
    if (p && typeof p === "object" && !Array.isArray(p) && Object.keys(p).length) {
      S.proxies = p;
      S.groups = groupList(S.proxies);
      renderGroupDrawer();
    }
  } catch (e) {}
}

function closeGroupDrawer() {
  $("pgMask").hidden = true;
  $("pgDrawer").hidden = true;
}

// The groups and members the drawer lists, in its order.
let drawerGroups = [];
let drawerShown = [];

function renderGroupDrawer() {
  const tabs = $("pgGroups");
  const list = $("pgList");
  const groups = S.groups.slice();
  if (S.curGroup && !groups.includes(S.curGroup)) groups.unshift(S.curGroup);
  $("pgSort").classList.toggle("on", pgSortByLatency);
  if (!groups.length) {
    tabs.innerHTML = "";
    list.innerHTML = '<div class="muted-line">暂无代理组</div>';
    return;
  }
  drawerGroups = groups;
  tabs.innerHTML = groups
    .map((g, i) => {
      const p = S.proxies[g] || {};
      const kind = groupKind(g, p.type);
      const tip = kind ? kind[1] + " · 当前 " + (p.now || "") : "";
      return (
        '<button type="button" class="' + (g === S.curGroup ? "on" : "") + '" data-i="' + i + '" data-group="' + escA(g) + '" title="' + escA(tip) + '">' +
        '<span class="ell">' + esc(g) + "</span>" + (kind ? '<span class="kind">' + esc(kind[0]) + "</span>" : "") + "</button>"
      );
    })
    .join("");
  const grp = S.proxies[S.curGroup] || {};
  const members = drawerMembers(grp.all, S.latency, pgSortByLatency);
  if (!members.length) {
    list.innerHTML = '<div class="muted-line">这个组没有节点</div>';
    return;
  }
  drawerShown = members;
  list.innerHTML = members
    .map((n, i) => {
      const ms = S.latency[n];
      const on = n === grp.now;
      return (
        '<div class="pg-item' + (on ? " on" : "") + '" data-i="' + i + '" data-name="' + escA(n) + '" title="' + escA(n) + '"><span class="pg-name ell">' + esc(n) + "</span>" +
        (on ? ICON("check", "nc-check") : "") + '<span class="pg-ms ' + (ms ? latCls(ms) : "") + '">' + (ms ? esc(ms + "ms") : "") + "</span></div>"
      );
    })
    .join("");
}

async function drawerSpeedTest() {
  const grp = S.proxies[S.curGroup] || {};
  const members = drawerMembers(grp.all, S.latency, pgSortByLatency);
  if (!members.length) return toast("这个组没有节点", 2000);
  toast("正在测速（" + members.length + " 个节点）…", 3000);
  let done = 0;
  await runPool(members, 6, async (name) => {
    const ms = await delayOf(name);
    if (ms > 0) S.latency[name] = ms;
    else delete S.latency[name];
    if (++done % 3 === 0) renderGroupDrawer();
  });
  renderGroupDrawer();
  renderGroups();
  toast("测速完成：" + members.length + " 个节点", 2500);
}

$("pgMask").addEventListener("click", closeGroupDrawer);
$("pgClose").addEventListener("click", closeGroupDrawer);
$("pgSort").addEventListener("click", () => {
  pgSortByLatency = !pgSortByLatency;
  renderGroupDrawer();
});
$("pgSpeed").addEventListener("click", drawerSpeedTest);
$("pgGroups").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-i]");
  if (!b) return;
  S.curGroup = drawerGroups[Number(b.dataset.i)];
  renderGroupDrawer();
});
$("pgList").addEventListener("click", (e) => {
  const it = e.target.closest(".pg-item");
  if (!it || it.classList.contains("on")) return;
  用节点(drawerShown[Number(it.dataset.i)]);
});
