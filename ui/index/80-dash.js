// The dashboard's drawing from S and the speed history. Its switches and site checks bind here too.

function chipState(el) {
  if (!el) return;
  if (S.degraded && S.degradedSubId && S.degradedSubId === S.activeSub) {
    el.className = "chip bad";
    el.textContent = "代理未生效 · 配置有误";
  } else {
    el.className = "chip" + (S.sysProxy ? " on" : "");
    el.textContent = S.sysProxy ? "代理已开启" : "代理未开启";
  }
}

function rateHtml(b) {
  const [n, u] = rate(b);
  return esc(n) + '<span class="unit">' + esc(u) + "</span>";
}

function renderDash() {
  if (!$("page-dash")) return;
  chipState($("stChip"));
  chipState($("hdChip"));

  // Exit IP and what is known about it; the information counts only when it is about this IP.
  const ip = $("stIp");
  if (S.exitIp) {
    ip.textContent = S.exitIp;
    ip.className = "st-ip" + (S.exitIp.length > 13 ? " long" : "");
  } else {
    ip.textContent = S.running ? (S.ipTimeout ? "获取超时 · 点击重试" : "正在获取当前 IP…") : "未连接";
    ip.className = "st-ip idle";
  }
  const info = S.ipInfo && S.exitIp && S.ipInfo.query === S.exitIp ? S.ipInfo : null;
  const cc = info && info.countryCode ? String(info.countryCode).toUpperCase() : "";
  const ccEl = $("stCc");
  ccEl.textContent = cc || "--";
  ccEl.classList.toggle("dim", !cc);
  const kind = $("stKind");
  kind.hidden = !(cc && typeof info.hosting === "boolean");
  if (!kind.hidden) {
    kind.textContent = info.hosting ? "机房" : "住宅";
    kind.className = "flag " + (info.hosting ? "warn" : "good");
  }
  const qual = $("stQual");
  qual.hidden = !(cc && typeof info.proxy === "boolean" && typeof info.hosting === "boolean");
  if (!qual.hidden) {
    const good = !info.proxy && !info.hosting;
    qual.textContent = "质量 " + (good ? "优" : "普通");
    qual.className = "flag " + (good ? "good" : "warn");
  }
  const org = (info && (info.org || info.isp)) || "—";
  setText("stOrg", org);
  $("stOrg").title = org;

  const play = $("playBtn");
  play.classList.toggle("stop", S.sysProxy);
  play.title = S.sysProxy ? "关闭代理" : "开启代理";
  $("cardState").title = S.sysProxy ? "点击关闭代理" : "点击开启代理";
  $("cardState").classList.toggle("on", S.sysProxy);
  setText("stUptime", S.proxySince ? S.uptime : "—");

  // Speeds only while the core runs and the system proxy is on.
  const flowOn = S.running && S.sysProxy;
  const t = S.traffic || [];
  if (flowOn) {
    $("downNum").innerHTML = rateHtml(t[1]);
    $("upNum").innerHTML = rateHtml(t[0]);
    setText("downAcc", total(t[5]));
    setText("upAcc", total(t[4]));
    setText("downPeak", rate(S.peakDown).join(" "));
    setText("upPeak", rate(S.peakUp).join(" "));
  } else {
    for (const id of ["downNum", "upNum", "downAcc", "upAcc", "downPeak", "upPeak"]) setText(id, "—");
  }
  drawSpark($("downSpark"), flowOn ? flowHist.down : [], "--green", sparkScale.down);
  drawSpark($("upSpark"), flowOn ? flowHist.up : [], "--brand-300", sparkScale.up);

  for (const b of $$("#modeSeg [data-mode]")) b.classList.toggle("on", b.dataset.mode === S.mode);
  paintSwitch($("swSys"), S.sysProxy);
  paintSwitch($("swTun"), S.tun);
  setText("tunHint", S.tun ? "已接管全部流量" : "TUN 全局接管");
  renderLan();

  const sub = activeSubRow();
  setText("cfgName", sub ? sub.name : "未导入");
  setText("cfgTime", sub && sub.updated ? fmtAgoSec(sub.updated, Date.now() / 1000) : "—");
  setText("numGroups", String(S.groups.length));
  setText("numNodes", String(countNodes(S.proxies)));
  setText("numRules", String(S.rules || 0));

  renderSvc();
  if (!S.services && !S.svcBusy) checkServices(false);

  const mem = S.running ? S.mem : 0;
  setText("memNum", String(Math.round(mem)));
  $("memBar").style.width = Math.min(100, (mem / 512) * 100) + "%";
  setText("memCore", S.running ? (Number(S.mem) || 0).toFixed(1) + " MB" : "—");
  setText("connCount", String(S.conns.length));

  setText("sbSubName", sub ? sub.name : "未导入");
  setText("sbSubMeta", sub ? (sub.nodes ? sub.nodes + " 个节点" : "已保存") : "点击导入");
  // Lit only while a subscription is active and the core runs it; a core with nothing imported is grey.
  $("sbDot").classList.toggle("on", S.running && !!sub);
}

function drawSpark(canvas, data, cssVar, scale) {
  if (!canvas) return;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (!w || !h) return;
  const dpr = window.devicePixelRatio || 1;
  const pw = Math.round(w * dpr);
  const ph = Math.round(h * dpr);
  if (canvas.width !== pw || canvas.height !== ph) {
    canvas.width = pw;
    canvas.height = ph;
  }
  const g = canvas.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  if (!data || !data.length) return;
  const color = getComputedStyle(document.documentElement).getPropertyValue(cssVar).trim();
  if (!color) return;
  const max = Math.max(1024, scale);
  const n = data.length;
  const x = (i) => (n > 1 ? (i * w) / (n - 1) : w);
  const y = (v) => h - 2 - (Math.min(v, max) / max) * (h - 4);
  g.beginPath();
  g.moveTo(0, h);
  for (let i = 0; i < n; i++) g.lineTo(x(i), y(data[i]));
  g.lineTo(w, h);
  g.closePath();
  g.globalAlpha = 0.17;
  g.fillStyle = color;
  g.fill();
  g.globalAlpha = 1;
  g.beginPath();
  for (let i = 0; i < n; i++) (i ? g.lineTo : g.moveTo).call(g, x(i), y(data[i]));
  g.lineWidth = 1.4;
  g.lineJoin = "round";
  g.strokeStyle = color;
  g.stroke();
}

function renderDashConn() {
  const body = $("dashConnBody");
  if (!body) return;
  const live = S.connTab === "live";
  for (const b of $$("#dashTabs [data-tab]")) b.classList.toggle("on", b.dataset.tab === S.connTab);
  const list = live ? S.conns : S.recent;
  setText("connChip", list.length + " 条");
  let empty = "";
  if (!S.running) empty = "内核未运行";
  else if (!list.length) empty = live ? "暂无活动连接" : "暂无请求记录";
  if (empty) {
    body.innerHTML = '<tr class="empty"><td colspan="5">' + esc(empty) + "</td></tr>";
    return;
  }
  body.innerHTML = list
    .slice(0, 40)
    .map(
      (c) =>
        '<tr><td class="ell" title="' + escA(c.host) + '">' + esc(c.host) + '</td><td class="ell">' + esc(c.chain) +
        '</td><td class="ell">' + esc(c.rule) + '</td><td class="r num">' + esc(total(c.down)) +
        '</td><td class="r num">' + esc(total(c.up)) + "</td></tr>",
    )
    .join("");
}

function renderGroups() {
  const box = $("dashGroups");
  if (!box) return;
  setText("grpCount", String(S.groups.length));
  if (!S.groups.length) {
    box.innerHTML = '<div class="muted-line">暂无策略组</div>';
    return;
  }
  box.innerHTML = S.groups
    .slice(0, 2)
    .map((name, i) => {
      const g = S.proxies[name] || {};
      const now = g.now || "未选择";
      return (
        '<div class="grp-row" data-i="' + i + '" data-group="' + escA(name) + '"><span class="grp-av">' + esc(Array.from(name)[0] || "?") +
        '</span><span class="grp-text"><span class="grp-name ell" title="' + escA(name) + '">' + esc(name) + '</span><span class="grp-now ell">' +
        esc(now) + '</span></span><svg class="ic grp-chev" aria-hidden="true"><use href="#i-chev"></use></svg></div>'
      );
    })
    .join("");
}

for (const b of $$("#dashTabs [data-tab]")) {
  b.addEventListener("click", () => {
    S.connTab = b.dataset.tab;
    renderDashConn();
  });
}

// The group card opens the group drawer, on the group clicked.
$("grpCard").addEventListener("click", (e) => {
  const row = e.target.closest(".grp-row");
  if (row && S.groups[Number(row.dataset.i)]) S.curGroup = S.groups[Number(row.dataset.i)];
  openGroupDrawer();
});

// --- site checks ---------------------------------------------------------------------

function svcRow(r, full) {
  const state = r._busy ? "busy" : r.ok === true ? "on" : r.ok === false ? "bad" : "";
  const time = r._busy ? "测速中…" : r.ok ? r.ms + " ms" : "—";
  let h = '<div class="svc-row' + (full ? " full" : "") + '"><span class="svc-badge">' + esc(svcIcon(r.key)) + "</span>";
  if (full) {
    const line = r._busy ? "正在请求" : r.ok ? "可访问" : "不可访问或超时";
    h += '<span class="svc-text"><span class="svc-name ell">' + esc(r.name) + '</span><span class="svc-line">' + line + "</span></span>";
  } else {
    h += '<span class="svc-name ell">' + esc(r.name) + "</span>";
  }
  h += '<span class="svc-ms num">' + esc(time) + '</span><span class="svc-dot ' + state + '"></span>';
  if (full) {
    h += '<button class="btn sm" type="button" data-key="' + escA(r.key) + '"' + (r._busy ? " disabled" : "") + ">" + (r._busy ? "测速中" : "测速") + "</button>";
  }
  return h + "</div>";
}

const drawnHtml = new WeakMap();
function setHtml(el, html) {
  if (drawnHtml.get(el) === html) return;
  el.innerHTML = html;
  drawnHtml.set(el, html);
}

function renderSvc() {
  const mini = $("svcMini");
  if (!mini) return;
  const list = S.services || [];
  const none = (idle) => '<div class="muted-line">' + (S.svcBusy ? "正在检测…" : idle) + "</div>";
  // Redrawn every second with the dashboard: rows that did not change stay, so a press on a
  // row's button is never lost to a redraw.
  setHtml(mini, list.length ? list.slice(0, 2).map((r) => svcRow(r, false)).join("") : none("点开查看常用站点是否可用"));
  setHtml($("svcList"), list.length ? list.map((r) => svcRow(r, true)).join("") : none("点右上角「全部检测」开始"));
  const n = svcCount(list);
  setText("svcSub", list.length ? "可用 " + n.ok + " / " + n.total + (S.svcAt ? " · " + fmtAgoMs(S.svcAt, Date.now()) : "") : "常用站点在当前网络下的可达性");
}

async function checkServices(force) {
  if (S.svcBusy) return false;
  if (!force && S.services && Date.now() - S.svcAt < 60000) return true;
  S.svcBusy = true;
  S.services = svcPending(S.services);
  renderSvc();
  await Promise.all(
    SVC_LIST.map(async (site, i) => {
      let ans = null;
      try {
        ans = await inv("service_check_one", { key: site.key });
      } catch (e) {}
      S.services[i] = svcAnswer(site, ans);
      renderSvc();
    }),
  );
  S.svcBusy = false;
  S.svcAt = Date.now();
  renderSvc();
  return true;
}

// Replaces (or adds) one site's entry in the results as they are now.
function putService(key, change) {
  const list = S.services || (S.services = []);
  const i = list.findIndex((r) => r && r.key === key);
  const next = change(i < 0 ? null : list[i]);
  if (i < 0) list.push(next);
  else list[i] = next;
}

async function checkOneService(key, btn) {
  if (btn.disabled || S.svcBusy) return;
  const site = SVC_LIST.find((s) => s.key === key) || { key, name: key };
  putService(key, (r) => Object.assign({ key, name: site.name, ok: null, ms: 0 }, r, { _busy: true }));
  renderSvc();
  try {
    const ans = svcAnswer(site, await inv("service_check_one", { key }));
    putService(key, () => ans);
    S.svcAt = Date.now();
  } catch (e) {
    putService(key, (r) => Object.assign({}, r, { _busy: false }));
    toast("测速失败：" + errText(e), 3000);
  }
  renderSvc();
}

function openDrawer() {
  $("drawerMask").hidden = false;
  $("svcDrawer").hidden = false;
  checkServices(false);
}

function closeDrawer() {
  $("drawerMask").hidden = true;
  $("svcDrawer").hidden = true;
}

$("svcCard").addEventListener("click", openDrawer);
$("svcMore").addEventListener("click", (e) => {
  e.stopPropagation();
  openDrawer();
});
$("btnSvcClose").addEventListener("click", closeDrawer);
$("drawerMask").addEventListener("click", closeDrawer);
$("btnSvcCheck").addEventListener("click", async () => {
  if (S.svcBusy) return toast("正在检测中…", 1200);
  await checkServices(true);
  const n = svcCount(S.services);
  toast("检测完成：可用 " + n.ok + " / " + n.total, 1800);
});
$("svcList").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-key]");
  if (b) checkOneService(b.dataset.key, b);
});

// --- switching the system proxy and TUN (the state card, the switches, the general screen) ---

// Refuses to switch on while the core runs its degraded configuration; the dialog explains.
async function 拦截降级() {
  if (!S.degraded) return false;
  if (await askDegraded()) go("subs");
  return true;
}

const CORE_NOT_UP = "内核没起来（可能没导入订阅），已取消开启代理";

// The system proxy is never pointed at the local port while no core listens there.
async function ensureCore() {
  // The page's reading can be a tick old: a core that ended since then must be started, not trusted.
  try {
    S.running = !!(await inv("core_status"));
  } catch (e) {}
  if (S.running) return;
  await inv("core_start");
  await tickState();
  if (!S.running) throw CORE_NOT_UP;
}

// Clears the exit IP and asks for the new one after the exit changed.
async function probeExitIp() {
  S.exitIp = "";
  S.ipInfo = null;
  S.ipTimeout = false;
  renderDash();
  try {
    const r = await inv("ip_probe_now");
    if (r && r.exit_ip) {
      S.exitIp = r.exit_ip;
      S.ipInfo = r.ip_info || null;
    }
  } catch (e) {}
  renderDash();
  if (!S.exitIp) waitForIp(6000);
}

function markProxy(v) {
  S.sysProxy = v;
  S.proxySince = v ? Date.now() : 0;
  if (v) resetFlow();
  else S.uptime = "—";
  S.proxyTouchedAt = Date.now();
}

async function afterSysProxyToggle(v) {
  markProxy(v);
  await probeExitIp();
  if (v) setTimeout(() => S.sysProxy && checkServices(true), 1800);
}

// The switches' way of changing the system proxy; failures pass to the caller after the state is put back.
async function switchSysProxy(v) {
  if (v && (await 拦截降级())) throw 静默中止;
  const old = S.sysProxy;
  S.sysProxy = v;
  S.proxyTouchedAt = Date.now();
  renderDash();
  try {
    if (v) await ensureCore();
    await inv("sys_proxy_set", { enable: v });
  } catch (e) {
    S.sysProxy = old;
    renderDash();
    throw e;
  }
  await afterSysProxyToggle(v);
}

bindSwitch("swSys", () => S.sysProxy, async (v) => {
  await switchSysProxy(v);
  toast(v ? "系统代理已开启" : "系统代理已关闭", 1600);
});

// Sets S[key] and redraws at once, then runs the command; a failure shows what is stored and passes on.
async function optimistic(key, v, redraw, cmd, args) {
  const old = S[key];
  S[key] = v;
  redraw();
  switchSeq++;
  try {
    return await inv(cmd, args);
  } catch (e) {
    S[key] = await storedSwitch(key, old);
    redraw();
    checkDegraded();
    throw e;
  } finally {
    switchSeq++;
  }
}

// A change the core refused can still be stored (the core then runs direct only), so a failed
// switch shows the stored value, read again; fallback when it cannot be read.
const SWITCH_SETTING = { lan: "allow_lan", tun: "tun", uwp: "uwp_loopback" };
async function storedSwitch(key, fallback) {
  if (!SWITCH_SETTING[key]) return fallback;
  const st = await readStoredSettings();
  return st ? st[SWITCH_SETTING[key]] === true : fallback;
}

async function setTun(v) {
  if (v && (await 拦截降级())) throw 静默中止;
  const redraw = () => (renderDash(), renderGeneral());
  const msg = await optimistic("tun", v, redraw, "tun_set", { enable: v });
  redraw();
  toast(msg, 3500);
}

bindSwitch("swTun", () => S.tun, setTun);

// The state card: one click switches the system proxy, starting the core first when needed.
async function onStateCard() {
  const play = $("playBtn");
  if (play.classList.contains("busy")) return;
  play.classList.add("busy");
  const want = !S.sysProxy;
  if (want && (await 拦截降级())) {
    play.classList.remove("busy");
    return;
  }
  const old = { sysProxy: S.sysProxy, proxySince: S.proxySince };
  markProxy(want);
  renderDash();
  try {
    // Only switching on needs the core; switching off must work while it cannot start.
    if (want) await ensureCore();
    await inv("sys_proxy_set", { enable: want });
    // A core start can outlast the polls' 3 s hold-off: a poll that read the setting before it
    // changed must not stand.
    markProxy(want);
    await probeExitIp();
    saveSettings({ system_proxy: want });
    toast(want ? "代理已开启，系统流量开始走代理" : "代理已关闭，流量恢复直连", 2400);
  } catch (e) {
    S.sysProxy = old.sysProxy;
    S.proxySince = old.proxySince;
    renderDash();
    toast("操作失败：" + errText(e), 4000);
  }
  renderDash();
  setTimeout(() => play.classList.remove("busy"), 400);
}

$("cardState").addEventListener("click", onStateCard);

// A click on the exit IP while none is known asks again; while the core runs it stays a retry and
// does not also switch the proxy.
$("stIp").addEventListener("click", (e) => {
  if (S.exitIp) return;
  if (S.running) e.stopPropagation();
  S.ipTimeout = false;
  renderDash();
  inv("ip_refresh").catch(() => {});
  waitForIp(12000);
});

// --- outbound mode ------------------------------------------------------------------

const MODE_LABEL = { rule: "规则", global: "全局", direct: "直连" };

$("modeSeg").addEventListener("click", async (e) => {
  const b = e.target.closest("button[data-mode]");
  if (!b || b.dataset.mode === S.mode) return;
  const mode = b.dataset.mode;
  const old = S.mode;
  S.mode = mode;
  renderDash();
  if (mode === "global") toast("正在切到全局…", 1200);
  try {
    await inv("mode_set", { mode });
    renderDash();
    toast("出站模式：" + MODE_LABEL[mode] + (mode === "global" ? " · 全部流量走代理" : ""), 1800);
  } catch (err) {
    S.mode = old;
    renderDash();
    try {
      S.mode = String(await inv("mode_get"));
    } catch (e2) {}
    renderDash();
    toast("切换失败：" + errText(err), 4000);
  }
});

// --- the landing quick switch ---------------------------------------------------------------

$("dashLanding").addEventListener("click", (e) => {
  e.stopPropagation();
  const L = S.landing || {};
  if (!Array.isArray(L.items) || !L.items.length) return go("landing");
  toggleLanding(!L.enabled);
});

function trustedCc() {
  const info = S.ipInfo;
  return info && S.exitIp && info.query === S.exitIp && info.countryCode ? String(info.countryCode).toUpperCase() : "";
}

async function toggleLanding(v) {
  if (S._lndBusy) return;
  S._lndBusy = true;
  paintSwitch($("swLandingDash"), v);
  $("dashLanding").classList.toggle("lit", v);
  if (v) {
    const L = S.landing || {};
    const cur = (L.items || []).find((x) => x && x.id === L.current);
    inv("landing_probe", { id: L.current || "" })
      .then((r) => {
        if (r && r.ok === false) toast("落地节点 " + (r.addr || (cur ? cur.server + ":" + cur.port : "")) + " 连不上，可能无法上网", 4200);
      })
      .catch(() => {});
  }
  toast(v ? "正在启用落地，等待出口切换…" : "正在关闭落地…", 2000);
  try {
    try {
      await inv("landing_toggle", { enable: v });
    } catch (e) {
      toast("落地切换失败：" + errText(e), 3500);
      await landingFailed();
      return;
    }
    S.landing.enabled = v;
    await reloadAll();
    renderLanding();
    await awaitNewExit(15000);
    renderLanding();
    const cc = trustedCc();
    toast((v ? "落地已启用" : "已关闭落地") + " · 出口 " + (S.exitIp || "未取到") + (cc ? " (" + cc + ")" : ""), 3200);
  } finally {
    S._lndBusy = false;
  }
}
