// Beside the screens: the update notice in the sidebar and the settings row "检查更新", the usage report,
// the disclaimer, the toast record dialog and the problem report.

// --- update notice -------------------------------------------------------------

const UPD = newUpd();
let updLastCheck = 0;
let updChecking = false;
let updInfo = null;
let updBusy = false;

function renderUpdBox() {
  const box = $("sbUpd");
  if (!box) return;
  const v = updView(UPD);
  box.hidden = v.hidden;
  if (v.hidden) return;
  if (!$("updTitle")) {
    box.innerHTML =
      '<span class="upd-ic" id="updIc"></span><span class="upd-text"><span class="upd-title" id="updTitle"></span>' +
      '<span class="upd-desc" id="updDesc"></span></span><span class="upd-bar"><i id="updBar"></i></span>';
  }
  box.classList.toggle("ready", UPD.ready);
  box.classList.toggle("fail", UPD.fail);
  box.classList.toggle("busy", UPD.busy);
  $("updIc").innerHTML = ICON(v.icon);
  setText("updTitle", v.title);
  setText("updDesc", v.desc);
  box.title = v.tip;
  $("updBar").style.width = v.bar + "%";
}

// A check nobody sees: its failures are never shown. Only one runs at a time.
async function checkUpdateSilent(retry) {
  if (UPD.busy || UPD.ready || updChecking) return;
  updChecking = true;
  updLastCheck = Date.now();
  let r = null;
  try {
    r = await inv("update_check");
  } catch (e) {}
  updChecking = false;
  if (r && r.ok && r.hasUpdate) {
    UPD.info = r;
    UPD.fail = false;
    renderUpdBox();
  } else if (retry) {
    setTimeout(() => checkUpdateSilent(false), 4000);
  }
}

// The next check is planned only once the previous one has answered, so slow answers never pile up.
function scheduleUpdCheck() {
  const wait = document.visibilityState === "visible" ? 10000 : 300000;
  setTimeout(async () => {
    await checkUpdateSilent(false);
    scheduleUpdCheck();
  }, wait);
}

function checkIfStale() {
  if (Date.now() - updLastCheck >= 60000) checkUpdateSilent(false);
}

async function restartIntoUpdate(failLine, failToast, ms) {
  try {
    await raw("apply_update_and_restart");
  } catch (e) {
    setText("updDesc", failLine);
    toast(failToast(errText(e)), ms);
  }
}

async function onUpdClick() {
  if (UPD.ready) {
    setText("updDesc", "正在重启…");
    return restartIntoUpdate("重启失败，请手动关开", (t) => "重启失败：" + t + "，请手动关闭再打开", 6000);
  }
  if (UPD.busy) return;
  if (!UPD.info) return checkUpdateSilent(false);
  Object.assign(UPD, { busy: true, pct: 0, fail: false, err: "", phase: "", got: 0, slow: "", total: Number(UPD.info.size) || 0 });
  renderUpdBox();
  const began = Date.now();
  const dog = setInterval(() => {
    if (!UPD.busy || UPD.got > 0) return clearInterval(dog);
    const t = stallText(Date.now() - began);
    if (t) {
      UPD.slow = t;
      renderUpdBox();
    }
  }, 3000);
  let r;
  try {
    r = await inv("update_download");
  } catch (e) {
    r = { ok: false, error: errText(e) };
  }
  clearInterval(dog);
  UPD.busy = false;
  if (r && r.ok) {
    UPD.ready = true;
    UPD.ver = String(r.version || UPD.info.latest || "");
    renderUpdBox();
    setText("updDesc", "正在重启安装…");
    toast("v" + UPD.ver + " 已下载，正在重启安装…", 5000);
    // Closing the window only hides it, so the page restarts the program itself.
    setTimeout(
      () => restartIntoUpdate("重启失败，请手动重开", (t) => "自动重启失败：" + t + "，请右键托盘图标选「退出」再打开", 8000),
      800,
    );
    return;
  }
  UPD.fail = true;
  UPD.err = (r && r.error) || "未知错误";
  toast("下载失败：" + UPD.err, 5000);
  renderUpdBox();
}

function onUpdProgress(ev) {
  if (!updProgress(UPD, ev)) return;
  setText("updVer", updRowProgress(UPD, ev));
  if (UPD.busy) renderUpdBox();
}

// The settings row keeps its own found update and installs at the next start (no restart here).
async function onUpdRow() {
  if (updBusy) return;
  updBusy = true;
  try {
    if (updInfo) {
      const found = updInfo;
      setText("updVer", "下载中 0%");
      toast("正在下载 v" + found.latest + "，请稍候（" + mibWhole(found.size) + "MB）", 0);
      try {
        const r = await inv("update_download");
        if (r && r.ok) {
          setText("updVer", "待重启生效");
          toast("v" + (r.version || found.latest) + " 已下载完成，重启软件即生效", 6000);
          updInfo = null;
        } else {
          setText("updVer", "v" + found.latest);
          toast("下载失败：" + ((r && r.error) || "未知错误"), 5000);
        }
      } catch (e) {
        setText("updVer", "v" + found.latest);
        toast("下载失败：" + errText(e), 5000);
      }
      return;
    }
    setText("updVer", "检查中…");
    try {
      const r = await inv("update_check");
      if (!r || !r.ok) {
        setText("updVer", "检查失败");
        toast((r && r.error) || "检查失败", 4500);
      } else if (r.hasUpdate) {
        updInfo = r;
        setText("updVer", "新版 " + r.latest + " ›");
        toast("发现新版本 v" + r.latest + "，再点一次这一行即可更新", 4200);
      } else {
        setText("updVer", "v" + r.current);
        toast("已是最新版本 v" + r.current, 2500);
      }
    } catch (e) {
      setText("updVer", "检查失败");
      toast("检查失败：" + errText(e), 4500);
    }
  } finally {
    updBusy = false;
  }
}

async function refreshAppVersion() {
  try {
    S.appVer = String(await inv("app_version"));
  } catch (e) {
    return;
  }
  if (!updBusy && !updInfo) setText("updVer", "v" + S.appVer);
  setText("aboutVer", S.appVer);
}

$("sbUpd").setAttribute("role", "button");
$("sbUpd").tabIndex = 0;
$("sbUpd").addEventListener("click", onUpdClick);
$("sbUpd").addEventListener("keydown", (e) => {
  if (e.key === "Enter" || e.key === " ") {
    e.preventDefault();
    onUpdClick();
  }
});
$("rowCheckUpdate")?.addEventListener("click", onUpdRow);
if (SHELL && SHELL.event && typeof SHELL.event.listen === "function") {
  Promise.resolve(SHELL.event.listen("upd:progress", (e) => onUpdProgress(e && e.payload))).catch(() => {});
}
setTimeout(async () => {
  await checkUpdateSilent(true);
  scheduleUpdCheck();
}, 1200);
window.addEventListener("focus", checkIfStale);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") checkIfStale();
});

// --- usage report ------------------------------------------------------------------

const USAGE_API = SVC_SITES.resource_host.replace(/\/+$/, "") + "/res/api/v1/sub/usage";
const FEEDBACK_API = SVC_SITES.resource_host.replace(/\/+$/, "") + "/res/api/v1/feedback";
// The last total reported and when, kept for this run of the window so that the reload after a cloud
// download does not report the same traffic again.
const USAGE_KEY = "qvr.usage";
let usageBusy = false;

function 用量状态() {
  try {
    const v = JSON.parse(sessionStorage.getItem(USAGE_KEY) || "null");
    if (v && typeof v === "object") return { last: Number(v.last) || 0, at: Number(v.at) || 0 };
  } catch (e) {}
  return { last: 0, at: 0 };
}

function keepUsage(last, at) {
  try {
    sessionStorage.setItem(USAGE_KEY, JSON.stringify({ last, at }));
  } catch (e) {}
}

function 当前订阅码() {
  const row = activeSubRow();
  return row ? usageCode(row.url) : "";
}

function postUsage(code, bytes, keepalive) {
  return fetch(USAGE_API, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, bytes }),
    credentials: "omit",
    keepalive: !!keepalive,
  });
}

async function 上报用量(强制) {
  if (usageBusy) return;
  const code = 当前订阅码();
  if (!code) return;
  const st = 用量状态();
  if (!usageDue(st.at, Date.now(), 强制)) return;
  let t;
  try {
    t = await inv("get_traffic");
  } catch (e) {
    return;
  }
  const total = Array.isArray(t) ? (Number(t[2]) || 0) + (Number(t[3]) || 0) : 0;
  const delta = usageDelta(total, st.last);
  if (!delta) return;
  usageBusy = true;
  try {
    const res = await postUsage(code, delta, false);
    const ans = await res.json();
    if (!ans || ans.ok !== true) return;
    keepUsage(total, Date.now());
    const d = ans.data || {};
    const row = activeSubRow();
    if (row && typeof d.used_bytes === "number") {
      row.flow_used = d.used_bytes;
      if (Number(d.traffic_gb) > 0) row.flow_total = Number(d.traffic_gb) * 1073741824;
      else if (row.flow_total === undefined || row.flow_total === null) row.flow_total = 0;
      renderSubs();
    }
  } catch (e) {
  } finally {
    usageBusy = false;
  }
}

// The page is going: no command can be awaited now, so the last traffic reading is sent, and it counts
// as reported at once (the answer may never be seen, and a report twice would count it twice).
function 离开时上报() {
  const code = 当前订阅码();
  if (!code || usageBusy) return;
  const st = 用量状态();
  if (!usageDue(st.at, Date.now(), true)) return;
  const t = S.traffic || [];
  const total = (Number(t[2]) || 0) + (Number(t[3]) || 0);
  const delta = usageDelta(total, st.last);
  if (!delta) return;
  keepUsage(total, Date.now());
  postUsage(code, delta, true).catch(() => {});
}

if (!IS_PANEL) {
  setInterval(() => 上报用量(false), 300000);
  window.addEventListener("pagehide", 离开时上报);
}

// --- disclaimer ---------------------------------------------------------------------

const dlgState = { mustAccept: false, secs: 0, read: false, timer: 0 };

function updateDlgState() {
  const v = dlgTipState(dlgState);
  $("dlgOk").disabled = !v.ok;
  setText("dlgTip", v.tip);
}

function openDisclaimer(mustAccept) {
  clearInterval(dlgState.timer);
  Object.assign(dlgState, { mustAccept: !!mustAccept, secs: mustAccept ? 5 : 0, read: false, timer: 0 });
  setText("dlgVer", S.appVer && S.appVer !== "—" ? "v" + S.appVer : "—");
  $("dlgReject").hidden = !mustAccept;
  setText("dlgOk", mustAccept ? "我已阅读并同意" : "关闭");
  $("dlgMask").hidden = false;
  const body = $("dlgBody");
  body.scrollTop = 0;
  updateDlgState();
  requestAnimationFrame(() => {
    if (body.scrollHeight <= body.clientHeight + 8) dlgState.read = true;
    updateDlgState();
  });
  if (mustAccept) {
    dlgState.timer = setInterval(() => {
      dlgState.secs = Math.max(0, dlgState.secs - 1);
      if (!dlgState.secs) clearInterval(dlgState.timer);
      updateDlgState();
    }, 1000);
  }
}

function closeDisclaimer() {
  clearInterval(dlgState.timer);
  $("dlgMask").hidden = true;
}

$("dlgBody").addEventListener("scroll", () => {
  const b = $("dlgBody");
  if (!dlgState.read && b.scrollTop + b.clientHeight >= b.scrollHeight - 6) {
    dlgState.read = true;
    updateDlgState();
  }
});
$("dlgOk").addEventListener("click", () => {
  if ($("dlgOk").disabled) return;
  if (dlgState.mustAccept) saveSettings({ disclaimer_version: DISCLAIMER_VER });
  closeDisclaimer();
});
$("dlgReject").addEventListener("click", () => raw("app_exit").catch(() => {}));
$("rowDisclaimer")?.addEventListener("click", () => openDisclaimer(false));

// --- toast record -----------------------------------------------------------------

function 打开日志() {
  S.logUnread = 0;
  renderLogBadge();
  $("logMask").hidden = false;
  S.logOpen = true;
  渲染日志();
}

function 关闭日志() {
  $("logMask").hidden = true;
  S.logOpen = false;
}

function 渲染日志() {
  setText("logCount", S.logs.length + " 条");
  const list = $("logList");
  if (!S.logs.length) {
    list.innerHTML = '<div class="log-empty">本次启动还没有任何提示</div>';
    return;
  }
  list.innerHTML = S.logs
    .map((l) => '<div class="log-row ' + escA(l.kind) + '"><span class="log-t num">' + esc(l.t) + '</span><span class="log-msg">' + esc(l.msg) + "</span></div>")
    .join("");
}

// The toast line records into the dialog while it is open.
function renderLogDlg() {
  渲染日志();
}

$("btnLogs").addEventListener("click", 打开日志);
$("logClose").addEventListener("click", 关闭日志);
$("logMask").addEventListener("click", (e) => {
  if (e.target === $("logMask")) 关闭日志();
});
$("logClear").addEventListener("click", () => {
  S.logs.length = 0;
  渲染日志();
});
$("btnBugFromLogs").addEventListener("click", () => 上报Bug());
$("rowBug")?.addEventListener("click", () => 上报Bug());

// --- problem report -----------------------------------------------------------------

const RUNLOG_MAX = 400000;

function 上报Bug() {
  $("bugMask")?.remove();
  const m = document.createElement("div");
  m.id = "bugMask";
  m.className = "mask";
  m.dataset.esc = "#bugCancel";
  m.innerHTML =
    '<div class="dialog bug-dlg" role="dialog" aria-modal="true" aria-labelledby="bugTitle"><div class="dlg-title" id="bugTitle">上报 Bug</div>' +
    '<label class="bug-k" for="bugText">简要描述你遇到的问题</label><textarea class="input bug-text" id="bugText" rows="7"></textarea>' +
    '<div class="bug-tip" id="bugTip"></div><div class="dlg-btns"><button class="btn" id="bugCancel" type="button">取消</button>' +
    '<button class="btn primary" id="bugSend" type="button">提交</button></div></div>';
  document.body.appendChild(m);
  const ta = $("bugText");
  ta.placeholder = "例如：点启动没反应\n例如：某个节点一直连不上\n例如：支付成功后没收到卡密";
  acctQuiet(m);
  m.addEventListener("click", (e) => {
    if (e.target === m) m.remove();
  });
  $("bugCancel").addEventListener("click", () => m.remove());
  $("bugSend").addEventListener("click", () => sendBug(m));
  ta.focus();
}

function bugTip(text, cls) {
  const t = $("bugTip");
  if (!t) return;
  t.textContent = text;
  t.className = "bug-tip" + (cls ? " " + cls : "");
}

async function sendBug(m) {
  const btn = $("bugSend");
  if (!btn || btn.disabled) return;
  btn.disabled = true;
  bugTip("正在提交…");
  let runlog = "";
  try {
    runlog = String(await raw("read_run_log", { tail: 900 }));
  } catch (e) {}
  const body = {
    text: $("bugText") ? $("bugText").value : "",
    version: S.version,
    platform: navigator.userAgent,
    logs: recordLines(S.logs, 60),
    runlog: runlogTail(runlog, RUNLOG_MAX),
  };
  try {
    const res = await fetch(FEEDBACK_API, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "omit",
    });
    const ans = await res.json();
    if (!ans || ans.ok !== true) throw new Error((ans && ans.msg) || "提交失败");
    bugTip("已提交，工单号 " + ((ans.data && ans.data.no) || "") + "。客服会尽快处理。", "ok");
    setTimeout(() => m.remove(), 1800);
  } catch (e) {
    bugTip("提交失败：" + errText(e) + "。可以把这个窗口截图发给微信客服，我们会帮你处理。", "bad");
    if ($("bugSend")) $("bugSend").disabled = false;
  }
}
