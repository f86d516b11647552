// Status polling: five tickers in the main window, the core watch, the exit-IP wait and the reload.
const flowHist = newFlow();
const sparkScale = { up: 1024, down: 1024 };
const CORE_ALERT_GAP = 180000;
let coreAlertAt = 0;
let coreWatching = false;

function pushFlow(up, down) {
  pushFlowInto(flowHist, up, down);
}

function resetFlow() {
  resetFlowOf(flowHist);
}

function resetScales() {
  sparkScale.up = 1024;
  sparkScale.down = 1024;
}

const shown = (k) => S.page === k;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function startTimers() {
  setInterval(tickFast, 1000);
  setInterval(tickState, 3000);
  setInterval(tickNodes, 6000);
  setInterval(tickConns, 6000);
  setInterval(tickMem, 5000);
}

async function tickFast() {
  S.uptime = uptimeText(S.proxySince, Date.now());
  if (S.running) {
    try {
      const t = await inv("get_traffic");
      if (Array.isArray(t)) {
        S.traffic = t;
        if ((Number(t[0]) || 0) > S.peakUp) S.peakUp = Number(t[0]);
        if ((Number(t[1]) || 0) > S.peakDown) S.peakDown = Number(t[1]);
        if (S.sysProxy) {
          pushFlow(t[0], t[1]);
          sparkScale.up = fitScale(sparkScale.up, Math.max(...flowHist.up));
          sparkScale.down = fitScale(sparkScale.down, Math.max(...flowHist.down));
        } else {
          resetFlow();
          resetScales();
        }
      }
    } catch (e) {}
  } else {
    resetFlow();
    resetScales();
  }
  if (shown("dash")) renderDash();
}

async function tickState() {
  tickCoreWatch();

  let on = S.running;
  try {
    on = !!(await inv("core_status"));
  } catch (e) {}
  if (on !== S.running) {
    S.running = on;
    if (!on) {
      S.traffic = NO_TRAFFIC();
      S.conns = [];
    }
    setTimeout(tickNodes, 0);
  }

  await checkDegraded();

  const prev = S.sysProxy;
  const untouched = () => Date.now() - S.proxyTouchedAt > 3000;
  if (untouched()) {
    try {
      S.sysProxy = !!(await inv("sys_proxy_get"));
    } catch (e) {}
  }
  if (prev !== S.sysProxy && untouched()) {
    S.exitIp = "";
    S.ipInfo = null;
    inv("ip_probe_now").catch(() => {});
    waitForIp(6000);
  }

  if (S.sysProxy && !S.proxySince) S.proxySince = Date.now();
  if (!S.sysProxy) S.proxySince = 0;

  try {
    const st = await inv("stats_get");
    if (st && typeof st === "object") {
      S.exitIp = st.exit_ip || "";
      S.rules = st.rules || 0;
      S.ipInfo = st.ip_info || null;
    }
  } catch (e) {}

  if (S.running && S.version === "—") {
    try {
      const v = await inv("core_version");
      if (v !== null && v !== undefined && v !== "") S.version = String(v);
    } catch (e) {}
  } else if (!S.running) {
    S.version = "—";
  }

  if (shown("dash")) renderDash();
  else if (shown("general")) renderGeneral();
  else if (shown("tools")) renderTools();
}

// The degraded configuration: the core runs direct-only, so the proxy goes off and the user is told.
let degradedReading = false;
async function checkDegraded() {
  let dg;
  try {
    dg = (await inv("core_degraded")) || null;
  } catch (e) {
    return;
  }
  if (degradedReading || dg === (S.degraded || null)) return;
  // The cached active subscription may be the one before an import or switch that is still being
  // answered; the native list says which one the core was given. The state and its mark change
  // together, once.
  degradedReading = true;
  const row = await nativeActiveRow();
  degradedReading = false;
  const active = row ? row.id : S.activeSub;
  S.degraded = dg;
  if (dg) S.degradedSubId = active;
  else if (S.degradedSubId === active) S.degradedSubId = null;
  renderDash();
  renderSubs();
  renderLanding();
  if (!dg) return;
  if (S.sysProxy) {
    try {
      await inv("sys_proxy_set", { enable: false });
    } catch (e) {}
  }
  if (await askDegraded(row)) go("subs");
}

// The active row of a fresh subs_list (also taken into S), else the cached one.
async function nativeActiveRow() {
  let list = null;
  try {
    list = await readSubs(true);
  } catch (e) {}
  return (list && list.find((s) => s && s.active)) || activeSubRow();
}

function askDegraded(row) {
  row = row || activeSubRow();
  return askConfirm(
    "订阅配置无法识别",
    "「" + ((row && row.name) || "当前订阅") + "」的配置文件有错误，请切换订阅或联系订阅提供方修复。",
    "去切换订阅",
    false,
    "知道了",
  );
}

async function tickCoreWatch() {
  if (IS_PANEL || coreWatching) return;
  coreWatching = true;
  try {
    let st;
    try {
      st = await inv("core_watch");
    } catch (e) {
      return;
    }
    if (!st) return;
    if (st === "running" || st === "stopped" || st === "none" || st === "starting") {
      coreAlertAt = 0;
      return;
    }
    if (st !== "dead" && st !== "unresponsive") return;
    if (Date.now() - coreAlertAt < CORE_ALERT_GAP) return;
    coreAlertAt = Date.now();
    raw("win_show").catch(() => {});
    let proxied = false;
    try {
      proxied = !!(await inv("sys_proxy_get"));
    } catch (e) {}
    const dead = st === "dead";
    const lines = [
      dead
        ? "Quillvane内核（mihomo）已经不在了，可能被其他工具或任务管理器结束。"
        : "Quillvane内核（mihomo）还在，但控制接口没有响应，可能卡住了。",
      "现在界面上的连接、切换节点、修改设置都不会生效 —— 真正干活的是内核。",
    ];
    if (proxied) lines.push("⚠ 系统代理还开着，内核不在时可能直接上不了网，建议先关掉代理。");
    const ok = await askConfirm(dead ? "内核已退出" : "内核无响应", lines.join("\n"), "重启内核", false, "暂不处理");
    if (!ok) return;
    try {
      await raw("core_restart");
      toast("内核已重启", 3000);
      coreAlertAt = 0;
      await tickState();
    } catch (e) {
      toast("重启失败：" + stripCode(e), 5000);
    }
  } finally {
    coreWatching = false;
  }
}

async function tickNodes() {
  if (!S.running) {
    if (!S.subs.length) {
      S.proxies = {};
      S.groups = [];
      return;
    }
    try {
      S.proxies = proxiesFromSub(await inv("sub_proxies"));
      S.groups = groupList(S.proxies);
    } catch (e) {
      return;
    }
    if (shown("proxy")) renderProxy();
    if (shown("dash")) renderGroups();
    return;
  }
  try {
    const p = await inv("nodes_list");
    S.proxies = p && typeof p === "object" && !Array.isArray(p) ? p : {};
    S.groups = groupList(S.proxies);
  } catch (e) {
    return;
  }
  try {
    const st = await inv("stats_get");
    if (st && typeof st === "object") {
      S.rules = st.rules || 0;
      S.exitIp = st.exit_ip || "";
    }
  } catch (e) {}
  if (shown("proxy")) renderProxy();
  if (shown("dash")) {
    renderGroups();
    renderDash();
  }
}

async function tickConns() {
  if (!S.running) {
    S.conns = [];
    // The connection screen must not keep showing the rows of a core that is gone.
    if (shown("conn")) renderConns();
    return;
  }
  try {
    const ans = await inv("connections_list");
    const now = Date.now();
    const list = ans && Array.isArray(ans.connections) ? ans.connections : [];
    S.conns = list.map((c) => mapConn(c, now));
    S.recent = mergeRecent(S.recent, S.conns, 60);
  } catch (e) {
    return;
  }
  if (shown("conn")) renderConns();
  if (shown("dash")) {
    renderDashConn();
    renderDash();
  }
}

async function tickMem() {
  if (!S.running) {
    S.mem = 0;
    return;
  }
  try {
    S.mem = Number(await inv("proc_mem")) || 0;
  } catch (e) {
    S.mem = 0;
  }
  if (shown("dash")) renderDash();
}

// Waits for the new exit IP after a switch: two attempts, a probe between them.
async function waitForIp(timeoutMs) {
  const limit = timeoutMs || 6000;
  for (let attempt = 0; attempt < 2; attempt++) {
    const began = Date.now();
    while (Date.now() - began < limit) {
      try {
        const st = await inv("stats_get");
        if (st && typeof st.exit_ip === "string" && st.exit_ip) {
          S.exitIp = st.exit_ip;
          S.ipInfo = st.ip_info || null;
          S.ipTimeout = false;
          renderDash();
          return;
        }
      } catch (e) {}
      await sleep(400);
    }
    if (attempt === 0) {
      try {
        await inv("ip_probe_now");
      } catch (e) {}
    }
  }
  S.ipTimeout = true;
  renderDash();
}

// After a switch that moves the exit: the shown IP is forgotten, the native side drops its cached one
// and probes again, and the page waits for the new one.
async function awaitNewExit(timeoutMs) {
  S.exitIp = "";
  S.ipInfo = null;
  S.ipTimeout = false;
  renderDash();
  await inv("ip_refresh").catch(() => {});
  await waitForIp(timeoutMs);
}

// After a failed change: it may be stored with the core refusing it (the core then runs direct
// only), so everything is read again and the fallback looked at at once.
async function reloadAfterFailure() {
  await reloadAll();
  checkDegraded();
}

async function reloadAll() {
  try {
    await readSubs(false);
  } catch (e) {}
  await readLanding();
  await tickState();
  await tickNodes();
  renderDash();
  renderSubs();
  renderLanding();
  renderProxy();
  renderGroups();
}
