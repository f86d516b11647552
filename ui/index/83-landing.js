// The landing screen: the landing nodes behind the relay, their editor, and the periodic self-check.
let editingId = "";
let lndSession = 0;
let lndSaving = false;
let landingTesting = false;

const landingItems = () => (S.landing && Array.isArray(S.landing.items) ? S.landing.items : []);
const landingById = (id) => landingItems().find((x) => x && x.id === id) || null;

function renderLanding() {
  const list = $("landingList");
  if (!list) return;
  const L = S.landing || {};
  const items = landingItems();
  const dl = $("dashLanding");
  if (dl) {
    const cur = items.find((x) => x && x.id === L.current);
    dl.classList.toggle("nolnd", !items.length);
    dl.classList.toggle("lit", !!items.length && !!L.enabled);
    // Switched on while the core runs the direct-only fallback: the chain is not in force.
    const idle = !!items.length && !!L.enabled && !!S.degraded;
    dl.classList.toggle("idle", idle);
    const shown = (cur && (cur.name || cur.server)) || "未选择";
    setText("dashLndName", items.length ? shown + (idle ? " · 未生效" : "") : "无落地 · 走中转代理");
    dl.title = idle
      ? "内核只保留直连，落地链路未生效"
      : items.length
        ? "一键启用/关闭住宅 IP 落地"
        : "当前没有任何落地 IP，网络走中转代理 · 点此去添加";
    paintSwitch($("swLandingDash"), !!L.enabled);
  }
  if (!items.length) {
    list.classList.add("is-empty");
    list.innerHTML =
      '<div class="empty-msg">' + ICON("shield") + "<span><b>还没有落地。</b><br>点右上角「添加落地」，填入服务商给的地址、端口、用户名和密码。</span></div>";
    return;
  }
  list.classList.remove("is-empty");
  list.innerHTML = items
    .map((it) => {
      const sel = it.id === L.current && !!L.enabled;
      const [st, cls, tip] = landingState(it);
      return (
        '<div class="lnd-row' + (sel ? " on" : "") + '" data-id="' + escA(it.id) + '"><span class="radio"></span>' +
        '<span class="lnd-text"><span class="lnd-name ell">' + esc(it.name || it.server) + '</span><span class="lnd-line ell">' +
        esc(landingLine(it)) + '</span></span><span class="lnd-state ' + cls + '"' + (tip ? ' title="' + escA(tip) + '"' : "") + ">" +
        esc(st) + '</span><button class="icon-btn lnd-del" type="button" data-del title="删除">' + ICON("trash") + "</button></div>"
      );
    })
    .join("");
}

// A click on the current, enabled row switches the landing off; on any other row it selects and enables it.
async function landingRowClick(id) {
  const L = S.landing;
  const it = landingById(id);
  if (!it) return;
  const wasCur = L.current;
  const wasOn = !!L.enabled;
  const putBack = async () => {
    L.current = wasCur;
    L.enabled = wasOn;
    await landingFailed();
  };
  if (it.id === L.current && L.enabled) {
    L.enabled = false;
    renderLanding();
    try {
      await inv("landing_toggle", { enable: false });
    } catch (e) {
      await putBack();
      return toast("关闭失败：" + errText(e), 3500);
    }
    reloadAll();
    toast("已关闭住宅 IP 落地，网络改走中转", 2500);
    return;
  }
  L.current = it.id;
  L.enabled = true;
  renderLanding();
  try {
    await inv("landing_select", { id: it.id });
    if (!wasOn) await inv("landing_toggle", { enable: true });
  } catch (e) {
    await putBack();
    return toast("切换失败：" + errText(e), 3500);
  }
  reloadAll();
  toast("落地已切换到 " + (it.name || it.server), 2500);
}

// No confirmation: the node is gone from the list once the native side has removed it.
async function deleteLanding(id) {
  try {
    await inv("landing_delete", { id });
  } catch (e) {
    toast("删除失败：" + errText(e), 3000);
    return landingFailed();
  }
  const L = S.landing;
  L.items = landingItems().filter((x) => x.id !== id);
  if (L.current === id) L.current = "";
  renderLanding();
  await reloadAll();
  renderLanding();
  toast("已删除", 1600);
}

async function testAllLanding() {
  if (landingTesting) return;
  landingTesting = true;
  const btn = $("btnLandingTest");
  btn.classList.add("busy");
  try {
    const ans = await inv("landing_test_all");
    const rows = ans && Array.isArray(ans.items) ? ans.items.filter((r) => r && typeof r === "object") : [];
    for (const r of rows) {
      const it = landingById(r.id);
      if (!it) continue;
      it._bad = !r.ok;
      it._check = r.msg;
      if (r.ms !== undefined && r.ms !== null) it.latency = r.ms;
    }
    const [text, ms] = testAllToast(rows);
    toast(text, ms);
    renderLanding();
  } catch (e) {
    toast("测试失败：" + errText(e), 5000);
  } finally {
    landingTesting = false;
    btn.classList.remove("busy");
  }
}

// --- editor ---------------------------------------------------------------

function setLndTip(t, kind) {
  const tip = $("lndTip");
  tip.textContent = t;
  tip.className = "form-tip" + (kind ? " " + kind : "");
}

function lndProto() {
  const on = document.querySelector("#lndProto button.on");
  return on ? on.dataset.proto : "socks5";
}

function setLndProto(p) {
  const want = String(p || "").toLowerCase() === "http" ? "http" : "socks5";
  for (const b of $$("#lndProto button")) b.classList.toggle("on", b.dataset.proto === want);
}

function showLndPass(shown) {
  $("lndPass").type = shown ? "text" : "password";
  const eye = $("lndPassEye");
  eye.innerHTML = ICON(shown ? "eye" : "eye-off");
  eye.style.opacity = shown ? "1" : "0.6";
}

function openLanding(id) {
  const it = id ? landingById(id) : null;
  lndSession++;
  editingId = it ? it.id : "";
  $("lndTitle").textContent = it ? "编辑落地" : "添加落地";
  $("lndName").value = it ? it.name || "" : "";
  $("lndServer").value = it ? it.server || "" : "";
  $("lndPort").value = it && it.port !== undefined && it.port !== null ? String(it.port) : "";
  $("lndUser").value = it ? it.username || "" : "";
  $("lndPass").value = it ? it.password || "" : "";
  setLndProto(it && it.protocol ? it.protocol : "socks5");
  showLndPass(false);
  setLndTip("保存后立即生效；协议默认 SOCKS5，多数服务商都用它");
  $("lndModal").hidden = false;
  // At once: a focus that came later would pull the caret out of a field the user already chose.
  $("lndServer").focus();
}

// The password leaves the field when the editor closes.
function closeLanding() {
  lndSession++;
  $("lndModal").hidden = true;
  $("lndPass").value = "";
  showLndPass(false);
  editingId = "";
}

async function lndTestClick() {
  const server = $("lndServer").value.trim();
  const port = $("lndPort").value.trim();
  if (!server || !port) return setLndTip("先填地址和端口", "err");
  const session = lndSession;
  setLndTip("正在用这个落地发一次请求（住宅代理慢，最多等 12 秒）…");
  let msg;
  try {
    msg = await inv("landing_test", {
      server,
      port,
      username: $("lndUser").value.trim(),
      password: $("lndPass").value,
      protocol: lndProto(),
    });
  } catch (e) {
    if (session === lndSession) setLndTip("连接失败：" + errText(e), "err");
    return;
  }
  if (session === lndSession) setLndTip("可用 · " + msg, "ok");
}

async function lndSaveClick() {
  if (lndSaving) return;
  const protocol = lndProto();
  const server = $("lndServer").value.trim();
  const port = $("lndPort").value.trim();
  if (!server || !port) return setLndTip("地址和端口必填", "err");
  if (!landingPortOk(port)) return setLndTip("端口要是 1~65535 之间的数字", "err");
  const id = editingId;
  const session = lndSession;
  lndSaving = true;
  let msg;
  try {
    msg = await inv("landing_save", {
      id,
      name: $("lndName").value.trim(),
      server,
      port: String(port),
      username: $("lndUser").value.trim(),
      password: $("lndPass").value,
      protocol,
    });
  } catch (e) {
    if (session === lndSession) setLndTip("保存失败：" + errText(e), "err");
    const known = new Set(landingItems().map((x) => x && x.id));
    await landingFailed();
    // Stored before the core refused it: saving again edits that node rather than adding another.
    const added = landingItems().find((x) => x && !known.has(x.id));
    if (added && !id && session === lndSession) editingId = added.id;
    return;
  } finally {
    lndSaving = false;
  }
  if (session === lndSession) closeLanding();
  await reloadAll();
  renderLanding();
  toast(msg || (id ? "落地已更新" : "落地已保存"), 3500);
}

function landingMenu(e, it) {
  showCtx(e.clientX, e.clientY, [
    {
      label: "设为当前落地",
      icon: "check",
      fn: async () => {
        const L = S.landing;
        const was = L.current;
        L.current = it.id;
        renderLanding();
        try {
          await inv("landing_select", { id: it.id });
        } catch (err) {
          L.current = was;
          renderLanding();
          return toast("切换失败：" + errText(err), 3000);
        }
        reloadAll();
      },
    },
    {
      label: "测试延迟",
      icon: "gauge",
      fn: async () => {
        try {
          const msg = await inv("landing_test", {
            server: String(it.server),
            port: String(it.port),
            username: it.username || "",
            password: it.password || "",
            protocol: it.protocol || "socks5",
          });
          toast(msg, 3000);
        } catch (err) {
          toast("连接失败", 3000);
        }
      },
    },
    { label: "编辑", icon: "edit", fn: () => openLanding(it.id) },
    { sep: true },
    { label: "删除", icon: "trash", danger: true, fn: () => deleteLanding(it.id) },
  ]);
}

// Tests the real chain to the enabled landing exit; a failure warns and changes nothing.
async function selfCheckLanding() {
  const L = S.landing || {};
  const first = L.enabled ? landingById(L.current) : null;
  if (!first) return;
  let r;
  let err = null;
  try {
    r = (await inv("landing_check")) || {};
  } catch (e) {
    err = e;
  }
  // The store may have been read again meanwhile: the marks go on the item as it is now.
  const cur = landingById(first.id);
  if (!cur) return;
  if (err !== null) {
    cur._bad = true;
    cur._check = errText(err);
    renderLanding();
    return;
  }
  if (r.reason === "disabled") return;
  if (r.ok) {
    cur._check = "出口 " + r.exit + " · " + r.ms + "ms";
    cur._bad = false;
  } else {
    const why = selfCheckWhy(r);
    cur._bad = true;
    cur._check = why;
    toast("落地「" + (cur.name || cur.server) + "」异常：" + why + " · 不会改走其他节点，请在落地页换一条或关闭落地", 12000);
  }
  renderLanding();
}

$("landingList").addEventListener("click", (e) => {
  const row = e.target.closest(".lnd-row[data-id]");
  if (!row) return;
  if (e.target.closest("[data-del]")) {
    e.stopPropagation();
    deleteLanding(row.dataset.id);
    return;
  }
  landingRowClick(row.dataset.id);
});
$("landingList").addEventListener("contextmenu", (e) => {
  const row = e.target.closest(".lnd-row[data-id]");
  const it = row && landingById(row.dataset.id);
  if (it) landingMenu(e, it);
});
$("btnLandingTest").addEventListener("click", testAllLanding);
$("btnLandingAdd").addEventListener("click", () => openLanding(""));
$("lndCancel").addEventListener("click", closeLanding);
$("lndTest").addEventListener("click", lndTestClick);
$("lndSave").addEventListener("click", lndSaveClick);
$("lndPassEye").addEventListener("click", () => showLndPass($("lndPass").type === "password"));
$("lndProto").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-proto]");
  if (b) setLndProto(b.dataset.proto);
});
