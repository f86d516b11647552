// Start-up and the timers of the page's life.
$("btnMin").addEventListener("click", () => inv("win_close").catch(() => {}));

async function boot() {
  await readSettings();
  if (S.settings.disclaimer_version !== DISCLAIMER_VER) openDisclaimer();
  inv("core_start").catch(() => {});
  try {
    S.connected = (await inv("sys_proxy_get")) === true;
    if (S.connected) S.since = Date.now();
  } catch (e) {}
  drawConn();
  await loadLand();
  await loadSubs();
  await readAuth();
  setTimeout(async () => {
    await loadNodes();
    if (S.connected) checkSites();
  }, 1200);
  refreshIp();

  setInterval(tickClock, 1000);
  setInterval(tickRates, 1000);
  setInterval(ipFromCache, 8000);
  setInterval(() => {
    if (S.connected && S.page === "home") refreshIp();
  }, 30000);
  setInterval(() => {
    if (S.connected) checkSites();
  }, 180000);
  setInterval(watchCore, 60000);
  setInterval(watchProxy, 2500);

  if (S.connected) tickRates();
  if (S.settings.auto_connect === true && !S.connected) await setConnected(true);
  document.documentElement.dataset.boot = "ok";
}

setTimeout(updateLoop, 1200);
boot();
