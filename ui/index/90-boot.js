// Start-up: read the native state, draw, then (main window) start the tickers.
const DISCLAIMER_VER = "1.0";

window.__stage("bindings-ok");
DIAG("B:bindings-ok");

async function bootstrap() {
  try {
    S.appVer = String(await inv("app_version"));
    setText("updVer", "v" + S.appVer);
    setText("aboutVer", S.appVer);
  } catch (e) {
    S.appVer = "—";
  }
  try {
    S.lanIp = String(await inv("lan_ip"));
  } catch (e) {}
  try {
    S.dir = String(await inv("data_dir_get"));
  } catch (e) {
    S.dir = "";
  }
  try {
    const st = await inv("settings_get");
    S.settings = st && typeof st === "object" && !Array.isArray(st) ? st : {};
  } catch (e) {
    S.settings = {};
  }
  settingsSent = JSON.parse(JSON.stringify(S.settings));
  takeSwitches(S.settings);

  const um = S.settings.ui_mode;
  if ((um === "full" || um === "simple") && um !== document.documentElement.getAttribute("data-mode")) {
    document.documentElement.setAttribute("data-mode", um);
    try {
      localStorage.setItem("qvr.ui_mode", um);
    } catch (e) {}
  }

  try {
    const on = await inv("autostart_get");
    S.settings.auto_start = on;
    settingsSent.auto_start = on;
  } catch (e) {}
  try {
    S.mode = String(await inv("mode_get"));
  } catch (e) {
    S.mode = "rule";
  }
  try {
    await readSubs(false);
  } catch (e) {
    S.subs = [];
    S.activeSub = "";
  }
  await readLanding();
  try {
    S.uwp = !!(await inv("uwp_get"));
  } catch (e) {}

  await initAcct();
  await tickState();

  renderDash();
  renderGroups();
  renderDashConn();
  renderSubs();
  renderLanding();
  renderTools();

  setTimeout(() => {
    selfCheckLanding();
    setInterval(selfCheckLanding, 180000);
  }, 2500);
  if (!IS_PANEL) {
    setTimeout(() => {
      syncResources();
      setInterval(syncResources, 600000);
    }, 5000);
  }
}

async function checkPortConflict() {
  try {
    if ((await inv("port_conflict")) !== true) return;
  } catch (e) {
    return;
  }
  let who = null;
  try {
    const ans = await inv("port_owner", { port: 17890 });
    who = foreignOwner(ans && ans.owners);
  } catch (e) {}
  toast("端口 17890 被 " + (who || "其他程序") + " 占用，内核起不来 · 工具页「端口占用」可一键释放", 10000);
  refreshPortCard();
}

// The first latency test, once the core runs and the proxy screen has node cards.
function autoSpeedOnce() {
  let checks = 0;
  const t = setInterval(() => {
    if (++checks > 39) return clearInterval(t);
    if (!S.running || !Object.keys(S.proxies).length) return;
    if (!$$("#proxyGrid .node-card").length) renderProxy();
    if (!$$("#proxyGrid .node-card").length) return;
    clearInterval(t);
    setTimeout(() => $("btnSpeed").click(), 300);
  }, 500);
}

async function bootTail() {
  if (IS_PANEL) {
    window.__stage("panel-ready");
    return;
  }
  startTimers();
  tickNodes();
  tickConns();
  tickMem();
  window.__stage("boot-ok");
  DIAG("C:boot-ok subs=" + S.subs.length);
  if (S.settings.disclaimer_version !== DISCLAIMER_VER) openDisclaimer(true);
  refreshAppVersion();
  checkPortConflict();
  autoSpeedOnce();
}

bootstrap().then(bootTail);
