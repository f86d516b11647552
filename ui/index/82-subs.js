// The subscription screen: one card per subscription, switching, updates and the four ways to import.

S._subSeq = 0;
S._subPending = "";
S._subSwitching = false;
let JUST_IMPORTED = "";
let subFlashId = "";
let subRefreshing = false;
let subRefreshMark = 0;
// Subscriptions whose card update is running: their buttons keep spinning across redraws.
const subUpdating = new Set();

function subFlowHtml(s) {
  const f = subFlow(s);
  if (!f) return "";
  return (
    '<div class="sub-flow"><div class="sf-line"><span class="sf-left">' + (f.pct ? '<b class="num">' + esc(f.pct) + "</b>" : "") +
    "<span>" + esc(f.left) + '</span></span><span class="sf-right">' + esc(f.right) + "</span></div>" +
    '<div class="bar sf-bar ' + f.style + '"><i style="width:' + (f.fill * 100).toFixed(1) + '%"></i></div></div>'
  );
}

function subBadgeHtml(s, active, bad) {
  if (bad) return '<span class="chip sm bad">配置文件有误</span>';
  if (S._subPending && s.id === S._subPending)
    return '<span class="chip sm pending">切换中<span class="dots"><i></i><i></i><i></i></span></span>';
  if (active) return '<span class="chip sm on">使用中</span>';
  return '<span class="chip sm dim">未启用</span>';
}

function subCardHtml(s, nowSec) {
  const active = s.id === S.activeSub;
  const bad = !!S.degradedSubId && s.id === S.degradedSubId;
  let cls = "card sub-card";
  if (active) cls += " active";
  if (bad) cls += " is-bad";
  if (s.id === JUST_IMPORTED) cls += " fresh";
  if (s.id === subFlashId) cls += " flash";
  const age = s.updated ? fmtAgoSec(s.updated, nowSec) : "—";
  const exp = subExpireText(s.flow_expire);
  return (
    '<div class="' + cls + '" data-id="' + escA(s.id) + '">' +
    '<div class="sub-top"><span class="sub-name"><span class="ell">' + esc(s.name) + "</span>" +
    (s.id === JUST_IMPORTED ? '<i class="new-dot"></i>' : "") + "</span>" +
    (active && !bad ? ICON("check", "sub-check") : "") + subBadgeHtml(s, active, bad) + "</div>" +
    subFlowHtml(s) +
    // The expiry date never shrinks; the counts give way first.
    '<div class="sub-foot"><span class="sub-meta"><span class="ell">' + esc((s.nodes || 0) + " 节点 · " + (s.groups || 0) + " 组") + "</span>" +
    (exp ? '<span class="sub-exp">' + esc(exp) + "</span>" : "") + "</span>" +
    '<span class="sub-age">' + esc(age) +
    '<button class="sub-upd' + (subUpdating.has(s.id) ? " spin" : "") + '" type="button" data-upd title="更新这条订阅">' +
    ICON("refresh") + "</button></span></div></div>"
  );
}

function renderSubs() {
  const grid = $("subGrid");
  if (!grid) return;
  if (!S.subs.length) {
    grid.innerHTML =
      '<div class="card sub-card empty"><div class="sub-name">还没有订阅</div>' +
      '<div class="sub-foot"><span>在下方粘贴订阅地址导入</span><span>支持 Clash / Base64</span></div></div>';
  } else {
    const nowSec = Date.now() / 1000;
    grid.innerHTML = S.subs.map((s) => subCardHtml(s, nowSec)).join("");
  }
}

const subById = (id) => S.subs.find((s) => s && s.id === id) || null;

// Moves the highlight at once; only the latest switch's answer is drawn.
async function 切换订阅(id) {
  if (!id || id === S.activeSub) return;
  const old = S.activeSub;
  const row = subById(id);
  const name = (row && row.name) || "新订阅";
  const seq = ++S._subSeq;
  S.activeSub = id;
  S._subPending = id;
  S._subSwitching = true;
  renderSubs();
  renderDash();
  let ok = true;
  let err = null;
  try {
    await inv("sub_use", { id });
  } catch (e) {
    ok = false;
    err = e;
  }
  if (seq !== S._subSeq) return;
  S._subPending = "";
  S._subSwitching = false;
  if (!ok) S.activeSub = old;
  renderSubs();
  renderDash();
  if (ok) toast("已切换到 " + name, 2000);
  else toast("切换失败：" + errText(err), 3500);
  reloadAll();
}

async function updateOneSub(id) {
  if (subUpdating.has(id)) return;
  subUpdating.add(id);
  renderSubs();
  try {
    const r = await inv("subs_update_one", { id });
    subUpdating.delete(id);
    await reloadAll();
    renderSubs();
    toast(r && r.changed ? "订阅有变动，已更新" : "已是最新版本", 2000);
  } catch (e) {
    subUpdating.delete(id);
    renderSubs();
    toast("更新失败：" + errText(e), 3200);
    reloadAfterFailure();
  }
}

async function refreshAllSubs() {
  if (subRefreshing) return;
  if (!S.subs.length) return toast("还没有订阅", 2000);
  subRefreshing = true;
  const btn = $("btnSubRefresh");
  btn.classList.add("spin");
  try {
    const msg = await inv("subs_update_all");
    await reloadAll();
    renderSubs();
    clearTimeout(subRefreshMark);
    btn.innerHTML = ICON("check");
    subRefreshMark = setTimeout(() => (btn.innerHTML = ICON("refresh")), 1600);
    toast(msg || "订阅已更新", 2500);
  } catch (e) {
    toast("更新失败：" + errText(e), 4000);
    reloadAfterFailure();
  }
  btn.classList.remove("spin");
  subRefreshing = false;
}

// The active card (else the first) lights up after an import by address.
function flashSubCard() {
  const card = subById(S.activeSub) || S.subs[0];
  if (!card) return;
  const id = card.id;
  subFlashId = id;
  renderSubs();
  setTimeout(() => {
    if (subFlashId !== id) return;
    subFlashId = "";
    renderSubs();
  }, 1200);
}

// Adds (or refreshes) a subscription by address and makes it the active one; failures pass on.
async function 导入订阅地址(url) {
  let msg;
  try {
    msg = await inv("sub_add", { url });
  } catch (e) {
    reloadAfterFailure();
    throw e;
  }
  await reloadAll();
  renderSubs();
  return msg;
}

function quietField(el) {
  for (const [k, v] of [["autocomplete", "off"], ["autocorrect", "off"], ["autocapitalize", "off"], ["spellcheck", "false"]])
    el.setAttribute(k, v);
}

function 弹出地址输入() {
  const prev = $("subUrlMask");
  if (prev) prev.remove();
  const mask = document.createElement("div");
  mask.className = "mask url-mask";
  mask.id = "subUrlMask";
  mask.dataset.esc = "[data-no]";
  mask.innerHTML =
    '<div class="dialog url-dialog" role="dialog" aria-modal="true"><div class="dlg-title">添加订阅</div>' +
    '<div class="dlg-msg">粘贴 Clash 订阅地址，支持 Base64 链接列表自动转换。</div>' +
    '<input class="text-input" type="text" placeholder="' + escA(String(SVC_SITES.sub_site).replace(/\/+$/, "") + "/sub/xxxxxxxx") + '">' +
    '<div class="form-tip"></div><div class="dlg-btns"><button class="btn" type="button" data-no>取消</button>' +
    '<button class="btn primary" type="button" data-go>导入并应用</button></div></div>';
  document.body.appendChild(mask);
  const input = mask.querySelector("input");
  const tip = mask.querySelector(".form-tip");
  const goBtn = mask.querySelector("[data-go]");
  quietField(input);
  const setTip = (t, kind) => {
    tip.textContent = t;
    tip.className = "form-tip" + (kind ? " " + kind : "");
  };
  const submit = async () => {
    if (goBtn.disabled) return;
    const url = input.value.trim();
    if (!url) return setTip("先填订阅地址", "err");
    goBtn.disabled = true;
    setTip("正在下载并解析…");
    try {
      const msg = await 导入订阅地址(url);
      mask.remove();
      toast(msg || "订阅已导入", 3200);
      flashSubCard();
    } catch (e) {
      setTip("失败：" + afterBar(e), "err");
      goBtn.disabled = false;
    }
  };
  mask.addEventListener("click", (e) => {
    if (e.target === mask) mask.remove();
  });
  mask.querySelector("[data-no]").addEventListener("click", () => mask.remove());
  goBtn.addEventListener("click", submit);
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      submit();
    }
  });
  input.focus();
}

async function 从剪贴板导入() {
  let text;
  try {
    text = await inv("clipboard_read");
  } catch (e) {
    return toast("读不到剪贴板，请用「从订阅地址导入」手动粘贴", 3600);
  }
  const url = clipUrl(text);
  if (!url) return toast("剪贴板里没有订阅地址", 3200);
  toast("正在从剪贴板导入…", 0);
  try {
    const msg = await 导入订阅地址(url);
    toast(msg || "订阅已导入", 3400);
    flashSubCard();
  } catch (e) {
    toast("导入失败：" + afterBar(e), 4600);
  }
}

async function afterImport(r) {
  r = r || {};
  const id = r.id || "";
  JUST_IMPORTED = id;
  if (S.page !== "subs") go("subs");
  try {
    await reloadAll();
  } catch (e) {}
  renderSubs();
  toast("已导入「" + r.name + "」· " + r.nodes + " 个节点", 3800);
  setTimeout(() => {
    if (JUST_IMPORTED !== id) return;
    JUST_IMPORTED = "";
    if (S.page === "subs") renderSubs();
  }, 5000);
}

async function importSubByPath(path) {
  let r;
  try {
    r = await inv("sub_import_file", { path });
  } catch (e) {
    toast("导入失败：" + errText(e), 5000);
    reloadAfterFailure();
    return;
  }
  await afterImport(r);
}

async function importSubByText(name, text) {
  let r;
  try {
    r = await inv("sub_import_text", { name, text });
  } catch (e) {
    toast("导入失败：" + errText(e), 5000);
    reloadAfterFailure();
    return;
  }
  await afterImport(r);
}

// Files dragged onto the window import one after another, drop after drop.
function initDropZone() {
  const win = SHELL && SHELL.window && typeof SHELL.window.getCurrent === "function" ? SHELL.window.getCurrent() : null;
  if (IS_PANEL || !win || typeof win.onDragDropEvent !== "function") return;
  let queue = Promise.resolve();
  win.onDragDropEvent((e) => {
    const p = (e && e.payload) || {};
    if (p.type === "enter" || p.type === "over") {
      document.body.classList.add("dropping");
    } else if (p.type === "leave") {
      document.body.classList.remove("dropping");
    } else if (p.type === "drop") {
      document.body.classList.remove("dropping");
      const paths = (Array.isArray(p.paths) ? p.paths : []).filter((x) => typeof x === "string" && importable(x));
      if (!paths.length) return toast("只支持 .yaml / .yml / .txt 文件", 3200);
      queue = queue.then(async () => {
        for (const x of paths) await importSubByPath(x);
      });
    }
  });
}

function subMenu(e, s) {
  showCtx(e.clientX, e.clientY, [
    { label: "设为当前", icon: "check", fn: () => 切换订阅(s.id) },
    {
      label: "更新订阅",
      icon: "refresh",
      fn: async () => {
        try {
          toast(await inv("sub_update", { id: s.id }), 2500);
        } catch (err) {
          toast("更新失败：" + errText(err), 3500);
          reloadAfterFailure();
          return;
        }
        await reloadAll();
        renderSubs();
      },
    },
    {
      label: "复制地址",
      icon: "copy",
      fn: async () => {
        if (await copyText(s.url)) toast("已复制地址", 1500);
        else toast("复制失败", 2500);
      },
    },
    { sep: true },
    {
      label: "删除订阅",
      icon: "trash",
      danger: true,
      fn: async () => {
        if (!(await askConfirm("删除订阅", "删除「" + s.name + "」？若是当前订阅，内核会停止。", "删除", true))) return;
        try {
          await inv("sub_delete", { id: s.id });
        } catch (err) {
          return toast("删除失败：" + errText(err), 3000);
        }
        await reloadAll();
        renderSubs();
        toast("已删除", 1800);
      },
    },
  ]);
}

$("subGrid").addEventListener("click", (e) => {
  const card = e.target.closest(".sub-card[data-id]");
  if (!card) return;
  if (e.target.closest("[data-upd]")) {
    e.stopPropagation();
    updateOneSub(card.dataset.id);
    return;
  }
  切换订阅(card.dataset.id);
});
$("subGrid").addEventListener("contextmenu", (e) => {
  const card = e.target.closest(".sub-card[data-id]");
  const s = card && subById(card.dataset.id);
  if (s) subMenu(e, s);
});
$("btnSubRefresh").addEventListener("click", refreshAllSubs);

const subAdd = $("subAddDetails");
$("subAddMenu").addEventListener("click", (e) => {
  const b = e.target.closest("[data-act]");
  if (!b) return;
  subAdd.open = false;
  if (b.dataset.act === "url") 弹出地址输入();
  else if (b.dataset.act === "file") $("subFileInput").click();
  else 从剪贴板导入();
});
document.addEventListener("click", (e) => {
  if (subAdd.open && !subAdd.contains(e.target)) subAdd.open = false;
});
$("subFileInput").addEventListener("change", async () => {
  const input = $("subFileInput");
  const f = input.files && input.files[0];
  // Reset, so that picking the same file again fires again.
  input.value = "";
  if (!f) return;
  if (!importable(f.name)) return toast("只支持 .yaml / .yml / .txt 文件", 3200);
  if (f.size > IMPORT_MAX_BYTES) return toast("文件太大（上限 8MB）", 3200);
  let text;
  try {
    text = await f.text();
  } catch (e) {
    return toast("读文件失败：" + errText(e), 4000);
  }
  await importSubByText(f.name, text);
});

initDropZone();
