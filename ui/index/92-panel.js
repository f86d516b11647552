// The tray panel's compact view: the same page loaded with "panel=1" hides the full interface and
// shows this in its place. It keeps itself current with its own two ticks, also while hidden.
const P = { running: false, proxied: false, subs: [], landing: {}, mode: "rule", busy: false };

const PANEL_HTML =
  '<div class="p-head">' +
  '<span class="p-dot" id="pDot"></span><span class="p-state" id="pState">未运行</span>' +
  '<div class="p-segs" id="pSegs">' +
  '<button type="button" class="on" data-m="rule">规则</button>' +
  '<button type="button" data-m="global">全局</button>' +
  '<button type="button" data-m="direct">直连</button>' +
  "</div></div>" +
  '<div class="pip idle" id="pIp">未连接</div>' +
  '<div class="p-figs">' +
  '<div class="p-fig"><div class="p-fig-l">上传</div><div class="p-fig-v" id="pUp">—</div></div>' +
  '<div class="p-fig"><div class="p-fig-l">下载</div><div class="p-fig-v" id="pDown">—</div></div>' +
  '<div class="p-fig"><div class="p-fig-l">本次</div><div class="p-fig-v" id="pTotal">—</div></div>' +
  "</div>" +
  '<div class="p-sep"></div>' +
  '<div class="p-rows">' +
  '<div class="p-row"><span class="p-row-l">系统代理</span>' +
  '<button class="sw sm" id="pSwSys" type="button" role="switch" aria-checked="false"></button></div>' +
  '<div class="p-row"><span class="p-row-l">落地</span><span class="p-row-v" id="pLanding">未设置</span></div>' +
  '<div class="p-row"><span class="p-row-l">订阅</span><span class="p-row-v" id="pSub">未导入</span></div>' +
  "</div>" +
  '<div class="p-menu">' +
  '<button type="button" id="pMain">' + ICON("dash") + "<span>打开主界面</span></button>" +
  '<button type="button" id="pToggle">' + ICON("power") + "<span>开启代理</span></button>" +
  '<button type="button" id="pExit">' + ICON("x") + "<span>退出Quillvane</span></button>" +
  "</div>";

function panelRate(b) {
  return rate(b).join(" ");
}

function panelToggleText(on) {
  $("pToggle").innerHTML = ICON("power") + "<span>" + (on ? "关闭代理" : "开启代理") + "</span>";
}

function panelSelectMode(m) {
  for (const b of $$("#pSegs button")) b.classList.toggle("on", b.dataset.m === m);
}

async function panelFast() {
  await panelCoreRuns();
  let proxied = false;
  let read = false;
  try {
    proxied = (await inv("sys_proxy_get")) === true;
    read = true;
  } catch (e) {}
  P.proxied = proxied;
  setText("pState", proxied ? "代理已开启" : "代理未开启");
  $("pDot").classList.toggle("on", proxied);
  panelToggleText(proxied);

  if (P.running) {
    try {
      const t = await inv("get_traffic");
      const n = (i) => Number(Array.isArray(t) ? t[i] : 0) || 0;
      setText("pUp", proxied ? panelRate(n(0)) : "—");
      setText("pDown", proxied ? panelRate(n(1)) : "—");
      setText("pTotal", total(n(4) + n(5)));
    } catch (e) {}
    let ip = "";
    try {
      const st = await inv("stats_get");
      ip = st && typeof st.exit_ip === "string" ? st.exit_ip : "";
    } catch (e) {}
    $("pIp").className = "pip";
    setText("pIp", ip || "—");
  } else {
    setText("pUp", "—");
    setText("pDown", "—");
    setText("pTotal", "—");
    $("pIp").className = "pip idle";
    setText("pIp", "未连接");
  }
  if (read) paintSwitch($("pSwSys"), proxied);
}

async function panelSlow() {
  try {
    const list = await inv("subs_list");
    if (Array.isArray(list)) P.subs = list;
  } catch (e) {}
  const active = P.subs.find((s) => s && s.active === true);
  setText("pSub", active ? String(active.name) : "未导入");

  try {
    const st = await inv("landing_state");
    if (st && typeof st === "object" && !Array.isArray(st)) P.landing = st;
  } catch (e) {}
  const items = Array.isArray(P.landing.items) ? P.landing.items : [];
  const cur = items.find((it) => it && it.id === P.landing.current);
  setText("pLanding", P.landing.enabled === true && cur ? (cur.name || cur.server) + " · 出口锁定" : "未设置");

  try {
    P.mode = String(await inv("mode_get"));
  } catch (e) {}
  panelSelectMode(P.mode);
}

async function panelCoreRuns() {
  try {
    P.running = (await inv("core_status")) === true;
  } catch (e) {
    P.running = false;
  }
  return P.running;
}

// Turns the proxy on or off. Switching on reads the core afresh (the tick's reading may be 1.5 s
// old), starts it when it is not running and goes on only once it runs. Throws what failed.
async function panelSetProxy(want) {
  if (want && !(await panelCoreRuns())) {
    await inv("core_start");
    if (!(await panelCoreRuns())) throw CORE_NOT_UP;
  }
  await inv("sys_proxy_set", { enable: want });
}

function panelBind() {
  for (const b of $$("#pSegs button")) {
    b.addEventListener("click", async () => {
      const prev = P.mode;
      P.mode = b.dataset.m;
      panelSelectMode(P.mode);
      try {
        await inv("mode_set", { mode: P.mode });
      } catch (e) {
        P.mode = prev;
        panelSelectMode(prev);
        // A refused switch can still be stored (a core on the direct-only fallback): show that.
        try {
          P.mode = String(await inv("mode_get"));
          panelSelectMode(P.mode);
        } catch (e2) {}
      }
    });
  }

  const sw = $("pSwSys");
  sw.addEventListener("click", async () => {
    const want = !sw.classList.contains("on");
    paintSwitch(sw, want);
    try {
      await panelSetProxy(want);
    } catch (e) {
      paintSwitch(sw, !want);
    }
  });

  $("pToggle").addEventListener("click", async () => {
    if (P.busy) return;
    const want = !P.proxied;
    const prev = P.proxied;
    P.busy = true;
    P.proxied = want;
    panelToggleText(want);
    paintSwitch(sw, want);
    try {
      await panelSetProxy(want);
    } catch (e) {
      P.proxied = prev;
      panelToggleText(prev);
      paintSwitch(sw, prev);
    } finally {
      P.busy = false;
    }
  });

  $("pMain").addEventListener("click", () => {
    const hide = () => raw("panel_hide").catch(() => {});
    raw("win_show").then(hide, hide);
  });
  $("pExit").addEventListener("click", () => raw("app_exit").catch(() => {}));
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    raw("panel_hide").catch(() => {});
  });
}

function panelStart() {
  document.body.className = "panelbody";
  const app = document.querySelector(".app");
  if (app) app.hidden = true;
  if ($("ctxMenu")) $("ctxMenu").hidden = true;
  const wrap = document.createElement("div");
  wrap.className = "p-wrap";
  wrap.id = "pWrap";
  wrap.innerHTML = PANEL_HTML;
  document.body.appendChild(wrap);
  panelBind();
  panelFast();
  panelSlow();
  setInterval(panelFast, 1500);
  setInterval(panelSlow, 6000);
}

if (IS_PANEL) panelStart();
