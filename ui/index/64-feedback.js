// The toast line with its in-memory record, and the queued confirm dialog.

function 记一条(msg, kind) {
  S.logs.unshift({ t: clockText(new Date()), msg: String(msg), kind: kind || "info", ts: Date.now() });
  if (S.logs.length > 日志上限) S.logs.length = 日志上限;
  if (S.logOpen) {
    renderLogDlg();
  } else {
    S.logUnread++;
    renderLogBadge();
  }
}

function renderLogBadge() {
  const b = $("logBadge");
  if (!b) return;
  b.textContent = badgeText(S.logUnread);
  b.hidden = S.logUnread <= 0;
}

function toast(msg, ms) {
  if (IS_PANEL) return;
  记一条(msg);
  const el = $("toast");
  el.textContent = String(msg);
  el.hidden = false;
  // Restart the entry animation for every new message.
  el.classList.remove("show");
  void el.offsetWidth;
  el.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = 0;
  const wait = toastWait(ms, S.settings);
  if (wait > 0) {
    toastTimer = setTimeout(() => {
      el.classList.remove("show");
      el.hidden = true;
    }, wait);
  }
}

function askConfirm(title, msg, okText, danger, cancelText) {
  if (IS_PANEL) return Promise.resolve(false);
  return new Promise((resolve) => {
    const req = { title, msg, okText, danger: !!danger, cancelText, resolve };
    // A dialog on show, or one about to be shown, is never replaced.
    if (askResolve || askQueue.length) askQueue.push(req);
    else showAsk(req);
  });
}

function showAsk(req) {
  askResolve = req.resolve;
  askDanger = req.danger;
  $("askTitle").textContent = req.title || "确认";
  $("askMsg").textContent = req.msg === undefined || req.msg === null ? "" : String(req.msg);
  const yes = $("askYes");
  yes.textContent = req.okText || "确定";
  yes.className = "btn " + (req.danger ? "danger" : "primary");
  $("askNo").textContent = req.cancelText || "取消";
  $("askMask").hidden = false;
  // A dangerous dialog starts on the harmless button, so a stray key never deletes anything.
  (req.danger ? $("askNo") : yes).focus({ preventScroll: true });
}

function askClose(v) {
  const resolve = askResolve;
  if (!resolve) return;
  askResolve = null;
  $("askMask").hidden = true;
  resolve(!!v);
  if (askQueue.length) setTimeout(() => showAsk(askQueue.shift()), 80);
}

// On a dangerous dialog only a pointer click on the red button confirms: a keyboard-made click
// (detail 0) on it answers no.
$("askYes").addEventListener("click", (e) => askClose(!(askDanger && e.detail === 0)));
$("askNo").addEventListener("click", () => askClose(false));
$("askMask").addEventListener("click", (e) => { if (e.target === $("askMask")) askClose(false); });
// Escape goes through the shared layer keys (data-esc on the mask).
document.addEventListener("keydown", (e) => {
  if (!askResolve || topLayer() !== $("askMask")) return;
  if (e.key === "Enter") {
    e.preventDefault();
    askClose(!askDanger);
  } else if (e.key === " " && askDanger) {
    e.preventDefault();
    askClose(false);
  }
});
