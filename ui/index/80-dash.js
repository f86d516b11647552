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
  const org = cc ? info.org || info.isp || "—" : "—";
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
    .map((name) => {
      const g = S.proxies[name] || {};
      const now = g.now || "未选择";
      return (
        '<div class="grp-row" data-group="' + escA(name) + '"><span class="grp-av">' + esc(Array.from(name)[0] || "?") +
        '</span><span class="grp-text"><span class="grp-name ell" title="' + escA(name) + '">' + esc(name) + '</span><span class="grp-now ell">' +
        esc(now) + '</span></span><svg class="ic grp-chev" aria-hidden="true"><use href="#i-chev"></use></svg></div>'
      );
    })
    .join("");
}

function renderSvc() {
  const mini = $("svcMini");
  if (!mini) return;
  if (!S.services) mini.innerHTML = '<div class="muted-line">' + (S.svcBusy ? "正在检测…" : "点开查看常用站点是否可用") + "</div>";
}

for (const b of $$("#dashTabs [data-tab]")) {
  b.addEventListener("click", () => {
    S.connTab = b.dataset.tab;
    renderDashConn();
  });
}

// --- switching the system proxy and TUN (the state card, the switches, the general screen) ---

// Refuses to switch on while the core runs its degraded configuration; the dialog explains.
async function 拦截降级() {
  if (!S.degraded) return false;
  if (await askDegraded()) go("subs");
  return true;
}

// The system proxy is never pointed at the local port while no core listens there.
async function ensureCore() {
  if (S.running) return;
  await inv("core_start");
  await tickState();
  if (!S.running) throw "内核没起来（可能没导入订阅），已取消开启代理";
}

async function afterSysProxyToggle(v) {
  S.sysProxy = v;
  S.proxySince = v ? Date.now() : 0;
  if (v) resetFlow();
  else S.uptime = "—";
  S.proxyTouchedAt = Date.now();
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
  // The site checks come with the dashboard's own screen code.
  if (v && typeof checkServices === "function") setTimeout(() => S.sysProxy && checkServices(true), 1800);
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

// Sets S[key] and redraws at once, then runs the command; a failure puts the old value back and passes on.
async function optimistic(key, v, redraw, cmd, args) {
  const old = S[key];
  S[key] = v;
  redraw();
  try {
    return await inv(cmd, args);
  } catch (e) {
    S[key] = old;
    redraw();
    throw e;
  }
}

async function setTun(v) {
  if (v && (await 拦截降级())) throw 静默中止;
  const redraw = () => (renderDash(), renderGeneral());
  const msg = await optimistic("tun", v, redraw, "tun_set", { enable: v });
  redraw();
  toast(msg, 3500);
}
