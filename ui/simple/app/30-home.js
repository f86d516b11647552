// The home screen: the ring (the system proxy's switch), the clock, the rates, the exit IP and the
// nine sites.

// Connected with a core behind the proxy. While the watch has seen the core gone, the system proxy
// still points at its port, and the ring shows the break rather than "已连接".
function live() {
  return S.connected && !S.coreDown;
}

function drawConn() {
  const ring = $("ringBtn");
  ring.classList.toggle("on", live());
  ring.classList.toggle("down", S.connected && S.coreDown);
  document.body.classList.toggle("offline", !live());
  if (!live()) {
    setText("clock", "00:00:00");
    setText("spDown", "0 B/s");
    setText("spUp", "0 B/s");
    setText("spSum", "0 B");
    setText("ipText", "—");
    $("ipChips").innerHTML = "";
  }
  drawSvc();
}

function tickClock() {
  if (live()) setText("clock", hms(Date.now() - S.since));
}

async function tickRates() {
  let t;
  try {
    t = await inv("get_traffic");
  } catch (e) {
    return;
  }
  if (!live()) return;
  const n = (i) => Number(Array.isArray(t) ? t[i] : 0) || 0;
  setText("spDown", rateText(n(1)));
  setText("spUp", rateText(n(0)));
  setText("spSum", bytes(n(4) + n(5)));
}

const CORE_NOT_UP = "内核没起来（可能没导入订阅），已取消开启代理";

async function coreRuns() {
  try {
    return (await inv("core_status")) === true;
  } catch (e) {
    return false;
  }
}

// The system proxy is never pointed at the local port while no core listens there: a stopped or
// dead core is started and waited for; one that does not start fails with the start's own error.
async function ensureCore() {
  if (await coreRuns()) return;
  await inv("core_start");
  if (!(await coreRuns())) throw CORE_NOT_UP;
}

// Takes the system proxy off after the core behind it could not be brought back.
async function dropProxy() {
  try {
    await inv("sys_proxy_set", { enable: false });
  } catch (e) {
    return;
  }
  S.connected = false;
  S.coreDown = false;
  S.lastIp = "";
  S.info = null;
  drawConn();
}

// The core runs again under a proxy that stayed on: the break ends.
function coreBack() {
  if (!S.coreDown) return;
  S.coreDown = false;
  S.since = Date.now();
  drawConn();
  refreshIp();
}

// While connected, after the core's configuration changed: a core that is not running is started;
// one that cannot start takes the proxy off.
async function holdCore() {
  try {
    await ensureCore();
  } catch (e) {
    await dropProxy();
    toast(errText(e), 3000);
    return;
  }
  coreBack();
}

async function setConnected(on) {
  if (S.busy) return;
  S.busy = true;
  $("ringBtn").classList.add("busy");
  try {
    if (on) {
      try {
        await ensureCore();
        let reason = null;
        try {
          reason = await inv("core_degraded");
        } catch (e) {}
        if (reason) throw "订阅配置无法识别，请先在设置里切换订阅";
      } catch (e) {
        // A reconnect after the core died: the proxy must not stay pointed at a port nobody serves.
        if (S.connected) await dropProxy();
        throw e;
      }
    }
    await inv("sys_proxy_set", { enable: on });
    S.connected = on;
    S.coreDown = false;
    if (on) {
      S.since = Date.now();
    } else {
      S.lastIp = "";
      S.info = null;
    }
    drawConn();
    tickClock();
    if (on) {
      refreshIp();
      setTimeout(refreshIp, 2500);
      checkSites();
    }
    toast(on ? "已连接" : "已断开", 1600);
  } catch (e) {
    toast(errText(e), 3000);
  } finally {
    S.busy = false;
    $("ringBtn").classList.remove("busy");
  }
}

function renderIp(ip, info) {
  if (!ip) {
    setText("ipText", S.connected ? "获取中…" : "—");
    $("ipChips").innerHTML = "";
    return;
  }
  if (info && info.query && info.query !== ip) info = null;
  if (ip === S.lastIp && info && S.info) info = Object.assign({}, S.info, info);
  S.lastIp = ip;
  S.info = info || null;
  setText("ipText", ip);
  let chips = "";
  if (info && info.countryCode) chips += '<span class="chip">' + esc(info.countryCode) + "</span>";
  if (info && info.hosting === true) chips += '<span class="chip dc">机房</span>';
  else if (info && info.hosting === false) chips += '<span class="chip home">住宅</span>';
  $("ipChips").innerHTML = chips;
}

async function refreshIp() {
  let ip = "";
  let info = null;
  try {
    const r = await inv("ip_probe_now");
    ip = (r && typeof r.exit_ip === "string" && r.exit_ip) || "";
    info = (r && r.ip_info && typeof r.ip_info === "object" && r.ip_info) || null;
  } catch (e) {
    renderIp("", null);
    return;
  }
  try {
    const st = await inv("stats_get");
    if (st && st.ip_info && typeof st.ip_info === "object" && st.exit_ip === ip) info = Object.assign({}, info || {}, st.ip_info);
  } catch (e) {}
  renderIp(ip, info);
}

async function ipFromCache() {
  if (!S.connected) return;
  try {
    const st = await inv("stats_get");
    if (st && st.exit_ip && st.ip_info && st.ip_info.query === st.exit_ip) renderIp(st.exit_ip, st.ip_info);
  } catch (e) {}
}

function drawSvc() {
  const known = live() ? S.svc : {};
  $("svcList").innerHTML = SVCS.map(([key, name]) => {
    const cls = known[key] === true ? " ok" : known[key] === false ? " bad" : "";
    return '<span class="svc' + cls + '" data-key="' + esc(key) + '"><i></i>' + esc(name) + "</span>";
  }).join("");
}

async function checkSites() {
  if (!S.connected || S.svcBusy) return;
  S.svcBusy = true;
  S.svc = {};
  drawSvc();
  try {
    const list = await inv("service_check");
    for (const r of Array.isArray(list) ? list : []) if (r && typeof r.key === "string") S.svc[r.key] = r.ok === true;
  } catch (e) {}
  drawSvc();
  S.svcBusy = false;
}

// The system proxy changed elsewhere (the tray panel, the self-heal): the ring follows.
async function watchProxy() {
  let on;
  try {
    on = (await inv("sys_proxy_get")) === true;
  } catch (e) {
    return;
  }
  if (on === S.connected) return;
  S.connected = on;
  S.coreDown = false;
  if (on) S.since = Date.now();
  drawConn();
  if (on) {
    refreshIp();
    checkSites();
  }
}

let coreAlertAt = 0;
const CORE_ALERT_GAP = 180000;

async function watchCore() {
  if (!S.connected) return;
  let st;
  try {
    st = await inv("core_watch");
  } catch (e) {
    return;
  }
  if (st === "dead" || st === "stopped") {
    S.coreDown = true;
    drawConn();
  } else if (st === "running" || st === "starting") {
    coreBack();
  }
  if (!st || ["running", "starting", "stopped", "none"].includes(st)) {
    coreAlertAt = 0;
    return;
  }
  if (coreAlertAt && Date.now() - coreAlertAt < CORE_ALERT_GAP) return;
  coreAlertAt = Date.now();
  toast(st === "dead" ? "内核已退出，现在可能上不了网。点一下圆环重连可恢复" : "内核无响应，现在可能上不了网。点一下圆环重连可恢复", 7000);
}

// After the core died the ring reconnects, as its toast advises.
$("ringBtn").addEventListener("click", () => setConnected(!live()));
$("svcRefresh").addEventListener("click", () => checkSites());
