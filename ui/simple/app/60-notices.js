// The must-accept disclaimer and the update tag in the title bar.
const DISCLAIMER_VER = "1.0";

function openDisclaimer() {
  const yes = $("dlgYes");
  const doc = $("dlgDoc");
  let secs = 5;
  const atEnd = () => doc.scrollTop + doc.clientHeight >= doc.scrollHeight - 8;
  const check = () => {
    if (secs > 0) {
      yes.disabled = true;
      yes.textContent = "我已阅读并同意（" + secs + "s）";
      return;
    }
    yes.disabled = !atEnd();
    yes.textContent = yes.disabled ? "请向下滚动阅读全部条款" : "我已阅读并同意";
  };
  $("dlg").classList.add("on");
  doc.scrollTop = 0;
  check();
  const timer = setInterval(() => {
    if (secs > 0) secs--;
    check();
  }, 1000);
  doc.addEventListener("scroll", check);
  yes.onclick = async () => {
    if (yes.disabled) return;
    clearInterval(timer);
    doc.removeEventListener("scroll", check);
    await writeSettings({ disclaimer_version: DISCLAIMER_VER });
    $("dlg").classList.remove("on");
  };
}

$("dlgNo").addEventListener("click", () => inv("app_exit").catch(() => {}));

// --- update tag -------------------------------------------------------------

function drawUpd() {
  const tag = $("updTag");
  const show = UPD.busy || UPD.ready || UPD.fail || !!UPD.info;
  tag.hidden = !show;
  tag.className = "upd-tag";
  if (!show) return;
  if (UPD.ready) {
    tag.textContent = "重启生效";
    tag.title = "新版本已下载完成，点击重启并安装";
  } else if (UPD.fail && !UPD.busy) {
    tag.textContent = "重试";
    tag.title = UPD.err || "更新失败，点击重试";
    tag.classList.add("fail");
  } else if (UPD.busy) {
    tag.textContent = UPD.got > 0 && UPD.total > 0 ? Math.min(100, Math.round((UPD.got / UPD.total) * 100)) + "%" : "更新中";
    tag.title = UPD.slow || "正在下载新版本";
  } else {
    tag.textContent = "有更新";
    tag.title = "新版本 v" + UPD.info.latest + "，点击更新";
  }
}

async function checkUpdate() {
  if (UPD.busy || UPD.ready) return;
  UPD.lastAt = Date.now();
  try {
    const r = await inv("update_check");
    if (r && r.ok && r.hasUpdate) {
      UPD.info = r;
      drawUpd();
      if (!UPD.notified) {
        UPD.notified = true;
        toast("发现新版本 v" + r.latest + "，点右上角「有更新」", 4000);
      }
    }
  } catch (e) {}
}

// Each check is chained after the previous one, so a slow update host never piles up checks.
async function updateLoop() {
  await checkUpdate();
  setTimeout(updateLoop, document.visibilityState === "hidden" ? 300000 : 10000);
}

async function applyUpdate(auto) {
  try {
    await inv("apply_update_and_restart");
  } catch (e) {
    const t = rawText(e);
    UPD.ready = false;
    UPD.fail = true;
    UPD.err = t;
    drawUpd();
    if (auto) toast("自动重启失败：" + t + "，请手动关开", 6000);
    else toast("重启失败：" + t + "，请手动关闭再打开", 5000);
  }
}

async function startDownload() {
  UPD.busy = true;
  UPD.fail = false;
  UPD.err = "";
  UPD.got = 0;
  UPD.slow = "";
  UPD.total = Number(UPD.info && UPD.info.size) || 0;
  drawUpd();
  const started = Date.now();
  const watchdog = setInterval(() => {
    if (!UPD.busy || UPD.got > 0) return clearInterval(watchdog);
    const waited = Math.floor((Date.now() - started) / 1000);
    if (waited >= 15) {
      UPD.slow = "已等 " + waited + " 秒，仍未收到数据";
      drawUpd();
    }
  }, 3000);
  try {
    const r = await inv("update_download");
    UPD.busy = false;
    if (r && r.ok) {
      UPD.ready = true;
      UPD.ver = (r.version || (UPD.info && UPD.info.latest) || "") + "";
      drawUpd();
      toast("v" + UPD.ver + " 已下载，正在重启安装…", 4000);
      setTimeout(() => applyUpdate(true), 800);
    } else {
      UPD.fail = true;
      UPD.err = (r && r.error) || "未知错误";
      drawUpd();
      toast("下载失败：" + UPD.err, 4000);
    }
  } catch (e) {
    UPD.busy = false;
    UPD.fail = true;
    UPD.err = rawText(e);
    drawUpd();
    toast("下载失败：" + UPD.err, 4000);
  }
  clearInterval(watchdog);
}

$("updTag").addEventListener("click", () => {
  if (UPD.ready) {
    setText("updTag", "重启中");
    return applyUpdate(false);
  }
  if (UPD.busy) return;
  if (!UPD.info) return checkUpdate();
  startDownload();
});

window.addEventListener("focus", () => {
  if (Date.now() - UPD.lastAt >= 60000) checkUpdate();
});

if (SHELL && SHELL.event && typeof SHELL.event.listen === "function") {
  SHELL.event.listen("upd:progress", (e) => {
    const p = (e && e.payload) || {};
    if (!(Number(p.total) > 0)) return;
    UPD.got = Number(p.got) || 0;
    UPD.total = Number(p.total);
    UPD.phase = p.phase || (UPD.got > 0 ? "downloading" : "");
    if (UPD.got > 0) UPD.slow = "";
    drawUpd();
  });
}
