// Subscriptions, the static IP drawer and the settings drawer.

async function loadSubs() {
  let list = [];
  try {
    const ans = await inv("subs_list");
    if (Array.isArray(ans)) list = ans.filter((s) => s && typeof s === "object");
  } catch (e) {}
  const active = list.find((s) => s.active === true || s.active === 1) || null;
  setText("subName", active ? active.name || "已导入" : list.length ? "未选择" : "未导入");
  drawFlow(active);
  drawSubs(list, active);
}

function drawFlow(sub) {
  const bar = flowBar(sub);
  const box = $("subFlow");
  box.hidden = !bar;
  if (!bar) return;
  setText("subFlowText", bar.text);
  $("subFlowFill").style.transform = "scaleX(" + bar.scale + ")";
  box.classList.toggle("warn", bar.warn);
}

function drawSubs(list, active) {
  const box = $("sbList");
  if (!list.length) {
    box.innerHTML = '<div class="empty"><div class="empty-t">还没有订阅</div><div class="empty-s">在下面粘贴订阅链接后点「导入」</div></div>';
    return;
  }
  let html = '<div class="list-h">已导入 · ' + list.length + " 条</div>";
  for (const s of list) {
    const on = s === active;
    html +=
      '<button type="button" class="item' + (on ? " cur" : "") + '" data-id="' + esc(s.id) + '">' +
      '<span class="mark"></span><span class="item-n">' + esc(s.name || "未命名订阅") + "</span>" +
      '<span class="item-r">' + subTag(s, on) + "</span></button>";
  }
  html += '<div class="list-f">点一条切换 · 也可以继续粘贴新链接</div>';
  box.innerHTML = html;
}

function subTag(s, on) {
  const n = Number(s.nodes) || 0;
  return esc((n ? n + " 线路" : "") + (on ? " · 使用中" : ""));
}

async function useSub(row) {
  if (row.classList.contains("cur")) return;
  for (const r of $("sbList").querySelectorAll(".item")) {
    const on = r === row;
    r.classList.toggle("cur", on);
    const tag = r.querySelector(".item-r");
    tag.textContent = tag.textContent.replace(/ · 使用中$/, "") + (on ? " · 使用中" : "");
  }
  setText("subName", row.querySelector(".item-n").textContent || "已切换");
  try {
    await inv("sub_use", { id: row.dataset.id });
    toast("已切换订阅", 1500);
    if (S.connected) await holdCore();
    loadSubs();
    setTimeout(loadNodes, 1200);
  } catch (e) {
    toast(errText(e), 2600);
    loadSubs();
  }
}

async function importSub() {
  const field = $("sbUrl");
  const url = field.value.trim();
  if (!/^https?:\/\//i.test(url)) return toast("请粘贴 http(s) 开头的订阅链接", 2400);
  const btn = $("sbAdd");
  btn.disabled = true;
  btn.textContent = "导入中…";
  try {
    await inv("sub_add", { url });
    field.value = "";
    toast("订阅已导入", 1800);
    if (S.connected) await holdCore();
    loadSubs();
    setTimeout(loadNodes, 1500);
  } catch (e) {
    toast(errText(e), 3000);
  } finally {
    btn.disabled = false;
    btn.textContent = "导入";
  }
}

$("sbList").addEventListener("click", (e) => {
  const row = e.target.closest(".item");
  if (row) useSub(row);
});
$("rowSub").addEventListener("click", () => showPage("subs"));
$("sbBack").addEventListener("click", () => showPage("home"));
$("sbAdd").addEventListener("click", () => importSub());
$("sbUrl").addEventListener("keydown", (e) => {
  if (e.key === "Enter") importSub();
});

// --- static IP ------------------------------------------------------------

async function loadLand() {
  try {
    const st = await inv("landing_state");
    S.land = st && typeof st === "object" && !Array.isArray(st) ? st : { enabled: false, current: "", items: [] };
  } catch (e) {
    S.land = { enabled: false, current: "", items: [] };
  }
  if (!Array.isArray(S.land.items)) S.land.items = [];
  let name = "不使用";
  if (S.land.enabled === true) {
    const cur = S.land.items.find((it) => it && it.id === S.land.current);
    name = (cur && (cur.name || cur.server)) || "已启用";
  }
  setText("landName", name);
}

function drawLand() {
  const on = S.land.enabled === true;
  let html =
    '<button type="button" class="item' + (on ? "" : " cur") + '" data-id="">' +
    '<span class="mark"></span><span class="item-n">不使用静态 IP</span><span class="item-r">走中转</span></button>';
  for (const it of S.land.items) {
    if (!it) continue;
    const cur = on && it.id === S.land.current;
    html +=
      '<button type="button" class="item' + (cur ? " cur" : "") + '" data-id="' + esc(it.id) + '">' +
      '<span class="mark"></span><span class="item-n">' + esc(it.name || it.server) + "</span>" +
      '<span class="item-r">' + esc(it.server) + "</span></button>";
  }
  if (!S.land.items.length) html += '<div class="note">还没有可用的静态 IP。开通后由后台下发，或联系客服。</div>';
  $("landList").innerHTML = html;
}

async function chooseLand(id) {
  try {
    if (id) {
      await inv("landing_select", { id });
      await inv("landing_toggle", { enable: true });
    } else {
      await inv("landing_toggle", { enable: false });
    }
    await loadLand();
    drawLand();
    closeDrawers();
    toast(id ? "已切换到静态 IP" : "已关闭静态 IP", 1600);
    if (S.connected) setTimeout(refreshIp, 900);
  } catch (e) {
    toast(errText(e), 2600);
    // The core may have refused a change that is stored (it then runs direct only): show the store.
    await loadLand();
    drawLand();
  }
}

function closeDrawers() {
  $("landDrawer").classList.remove("on");
  $("setDrawer").classList.remove("on");
}

$("rowLand").addEventListener("click", async () => {
  await loadLand();
  drawLand();
  $("landDrawer").classList.add("on");
});
$("landList").addEventListener("click", (e) => {
  const row = e.target.closest(".item");
  if (row) chooseLand(row.dataset.id);
});
$("landClose").addEventListener("click", closeDrawers);
$("setClose").addEventListener("click", closeDrawers);

// --- settings -------------------------------------------------------------

function drawSettings() {
  paintSwitch($("swAuto"), S.settings.auto_start === true);
  paintSwitch($("swConnect"), S.settings.auto_connect === true);
}

async function readSettings() {
  try {
    const st = await inv("settings_get");
    S.settings = st && typeof st === "object" && !Array.isArray(st) ? st : {};
  } catch (e) {
    S.settings = {};
  }
  drawSettings();
}

$("btnSet").addEventListener("click", async () => {
  await readSettings();
  $("setDrawer").classList.add("on");
});
$("swAuto").addEventListener("click", async () => {
  const want = !$("swAuto").classList.contains("on");
  try {
    await inv("autostart_set", { enable: want });
  } catch (e) {
    return toast("设置失败", 1800);
  }
  writeSettings({ auto_start: want });
});
$("swConnect").addEventListener("click", () => writeSettings({ auto_connect: S.settings.auto_connect !== true }));
$("setToFull").addEventListener("click", async () => {
  setText("setToFullT", "正在切换并重启…");
  try {
    localStorage.setItem("qvr.ui_mode", "full");
  } catch (e) {}
  await writeSettings({ ui_mode: "full" });
  try {
    await inv("app_restart");
  } catch (e) {
    location.href = "../index.html";
  }
});
