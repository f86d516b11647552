// The settings screen (basic settings, LAN, about, diagnostics, port ownership, core) and the general screen.
const MIXED_PORT = 17890;
let portBusy = false;
let repairBusy = false;

function uiModeNow() {
  return document.documentElement.getAttribute("data-mode") === "simple" ? "simple" : "full";
}

function copyText(t) {
  return clipWrite(t);
}

function renderTools() {
  setText("toolVer", S.version || "—");
  const st = $("toolState");
  if (st) {
    st.textContent = S.running ? "运行中" : "未运行";
    st.classList.toggle("on", S.running);
  }
  for (const id of ["toolDir", "genDir"]) {
    const el = $(id);
    if (!el) continue;
    el.textContent = S.dir || "—";
    el.title = S.dir || "";
  }
  setText("vSubUpdate", S.subs.length ? S.subs.length + " 条 ›" : "无订阅 ›");
  setText("vUiMode", uiModeNow() === "simple" ? "简化" : "完整");
  renderLan();
}

function renderLan() {
  setText("lanIp", S.lanIp || "—");
  const sw = $("swLan");
  if (sw) paintSwitch(sw, S.lan);
  const hint = $("lanHint");
  if (!hint) return;
  hint.textContent = lanHintText(S.lan, S.lanIp);
  hint.classList.toggle("on", S.lan);
}

// --- basic settings -------------------------------------------------------

async function switchUiMode() {
  const next = uiModeNow() === "simple" ? "full" : "simple";
  const msg =
    (next === "simple"
      ? "简化版只保留仪表盘、代理、订阅、工具四个页面；「落地」和「实时连接」会隐藏，诊断类入口也会收起。"
      : "完整版显示全部页面：落地、实时连接、诊断工具都会回来。") + "\n\n切换需要重启软件，当前连接会断开。";
  if (!(await askConfirm("切换到" + (next === "simple" ? "简化版" : "完整版"), msg, "重启并切换"))) return;
  try {
    localStorage.setItem("qvr.ui_mode", next);
  } catch (e) {}
  // Saved before the restart, which ends this process.
  await saveSettings({ ui_mode: next });
  toast("正在重启…", 1500);
  try {
    await inv("app_restart");
  } catch (e) {
    document.documentElement.setAttribute("data-mode", next);
    toast("已保存，请手动重启软件生效", 4000);
    renderTools();
    // The restart stops the core and the proxy before it can fail.
    tickState();
  }
}

// --- LAN ------------------------------------------------------------------

// The dashboard is redrawn at once, so that polling cannot draw the switch back.
async function setLan(v, redraw) {
  await optimistic("lan", v, () => (renderDash(), redraw()), "lan_set", { enable: v });
}

async function copyLanIp() {
  const ip = S.lanIp && S.lanIp !== "—" ? S.lanIp : "";
  if (!ip) return toast("还没有拿到内网 IP", 1800);
  try {
    await inv("clipboard_write", { text: ip });
  } catch (e) {
    return toast("复制失败，手动选中复制", 2200);
  }
  toast("已复制：" + ip, 1800);
}

// --- diagnostics ----------------------------------------------------------

async function restartCoreRow() {
  try {
    await inv("core_restart");
  } catch (e) {
    return toast("重启失败：" + errText(e), 3500);
  }
  S.running = true;
  renderTools();
  setTimeout(() => {
    tickState();
    tickNodes();
    toast("内核已重启", 2000);
  }, 1200);
}

async function copyConfigPath() {
  let p;
  try {
    p = await inv("config_path");
  } catch (e) {
    return toast("复制失败", 2500);
  }
  if (await copyText(p)) toast("已复制：" + p, 2500);
  else toast("复制失败", 2500);
}

async function repairNetwork() {
  if (repairBusy) return;
  if (S.running) {
    const ok = await askConfirm(
      "修复网络环境",
      "修复会先停止内核并断开当前代理。\n\n如果你还开着其他代理软件（Clash / v2rayN 等），请先手动退出，否则可能互相干扰。",
      "开始修复",
      false,
      "取消",
    );
    if (!ok) return;
  }
  repairBusy = true;
  $("rowFixNet").classList.add("busy");
  try {
    const ans = await inv("net_repair");
    try {
      S.sysProxy = !!(await inv("sys_proxy_get"));
    } catch (e) {
      S.sysProxy = false;
    }
    renderDash();
    toast(repairText(ans), 7000);
  } catch (e) {
    toast("修复失败：" + errText(e), 4000);
  } finally {
    repairBusy = false;
    $("rowFixNet").classList.remove("busy");
  }
}

// --- port ownership -------------------------------------------------------

async function refreshPortCard() {
  if (!$("portState")) return;
  setText("portState", "检测中…");
  $("portState").className = "v port-state";
  let t;
  try {
    t = portCardText(await inv("port_owner", { port: MIXED_PORT }));
  } catch (e) {
    t = { state: "检测失败", owner: errText(e), path: "—" };
  }
  setText("portState", t.state);
  $("portState").className = "v port-state " + ({ 正常: "good", 空闲: "", 被占用: "bad", 检测失败: "bad" }[t.state] || "");
  setText("portOwnerV", t.owner);
  setText("portPathV", t.path);
}

async function releasePort() {
  if (portBusy) return;
  portBusy = true;
  $("rowPortRelease").classList.add("busy");
  try {
    const r = await inv("port_release", { port: MIXED_PORT });
    const [text, ms] = releaseToast(r);
    toast(text, ms);
    if (r && r.freed) {
      await tickState();
      renderDash();
    }
  } catch (e) {
    toast("释放失败：" + errText(e), 7000);
  } finally {
    portBusy = false;
    $("rowPortRelease").classList.remove("busy");
    refreshPortCard();
  }
}

// --- general screen -------------------------------------------------------

function paintSeg(sel, attr, value) {
  for (const b of $$(sel + " button")) b.classList.toggle("on", Number(b.dataset[attr]) === value);
}

function numSetting(key, dflt) {
  const v = S.settings[key];
  return typeof v === "number" ? v : dflt;
}

function renderGeneral() {
  if (!$("swAutoStart")) return;
  paintSwitch($("swAutoStart"), !!S.settings.auto_start);
  paintSwitch($("swSilent"), !!S.settings.silent_start);
  paintSwitch($("swAutoConn"), !!S.settings.auto_connect);
  paintSwitch($("swSysProxy"), S.sysProxy);
  paintSwitch($("swTun2"), S.tun);
  paintSwitch($("swUwp"), S.uwp);
  paintSwitch($("swLan2"), S.lan);
  paintSeg("#segTimeout", "to", numSetting("test_timeout", 8000));
  paintSeg("#segAuto", "auto", numSetting("sub_auto_hours", 0));
  paintSeg("#segToast", "toast", numSetting("toast_seconds", 3));
}

bindSwitch("swAutoStart", () => !!S.settings.auto_start, async (v) => {
  await inv("autostart_set", { enable: v });
  await saveSettings({ auto_start: v });
  toast(v ? "已设为开机启动" : "已取消开机启动", 1600);
});
bindSwitch("swSilent", () => !!S.settings.silent_start, (v) => saveSettings({ silent_start: v }));
bindSwitch("swAutoConn", () => !!S.settings.auto_connect, (v) => saveSettings({ auto_connect: v }));
bindSwitch("swSysProxy", () => S.sysProxy, async (v) => {
  try {
    await switchSysProxy(v);
  } finally {
    renderGeneral();
  }
});
bindSwitch("swTun2", () => S.tun, setTun);
bindSwitch("swUwp", () => S.uwp, async (v) => {
  toast(await optimistic("uwp", v, renderGeneral, "uwp_set", { enable: v }), 3000);
});
bindSwitch("swLan2", () => S.lan, (v) => setLan(v, renderGeneral));
bindSwitch("swLan", () => S.lan, async (v) => {
  await setLan(v, renderLan);
  toast(v ? "局域网代理已开启" : "局域网代理已关闭", 1600);
});

// A segment click shows the choice at once, then stores it.
function bindSeg(id, attr, key, after) {
  $(id).addEventListener("click", (e) => {
    const b = e.target.closest("button[data-" + attr + "]");
    if (!b) return;
    const v = Number(b.dataset[attr]);
    paintSeg("#" + id, attr, v);
    saveSettings({ [key]: v });
    if (after) after(v);
  });
}
bindSeg("segTimeout", "to", "test_timeout");
bindSeg("segAuto", "auto", "sub_auto_hours", (h) =>
  toast(h ? "当前订阅每 " + h + " 小时自动更新" : "已关闭订阅自动更新", 2000),
);
bindSeg("segToast", "toast", "toast_seconds");

$("rowGeneral").addEventListener("click", () => go("general"));
$("rowSubUpdate").addEventListener("click", () => $("btnSubRefresh").click());
$("rowUiMode").addEventListener("click", switchUiMode);
$("btnCopyLan").addEventListener("click", copyLanIp);
$("rowDir").addEventListener("click", async () => {
  try {
    toast("已打开：" + (await inv("open_data_dir")), 2500);
  } catch (e) {}
});
$("rowRestart").addEventListener("click", restartCoreRow);
$("rowCopyCfg").addEventListener("click", copyConfigPath);
$("rowPanel").addEventListener("click", async () => {
  try {
    await inv("panel_show");
  } catch (e) {
    toast("打开面板失败：" + errText(e), 3000);
  }
});
$("rowFixNet").addEventListener("click", repairNetwork);
$("rowPortCheck").addEventListener("click", async () => {
  await refreshPortCard();
  toast("已重新检测端口 17890", 1800);
});
$("rowPortRelease").addEventListener("click", releasePort);
