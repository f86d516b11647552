// The account screen: sign-in and registration, the profile with its nickname, the shop fold and
// cloud sync. The shop, the redeem box and the resource alignment are in 86-shop.js.

// The service's sites as the native side was told them (the same base its own calls use).
const SVC_SITES = Object.assign(
  { resource_host: "https://res.quillvane.vatrel.top", sub_site: "https://quillvane.vatrel.top" },
  (SHELL && SHELL.service) || {},
);

const ACCT = { tab: "login", domains: [], cd: 0, timer: 0, loggedIn: false, user: null, shopOpen: false, editing: false };
const SHOP_PAY = { no: "", timer: 0, busy: false, seq: 0, stage: "", open: false, info: null, code: "", err: "", closedNo: "" };
const SYN = { mode: "", onOk: null };
let resSyncedOnce = false;
let resSyncing = false;
let domainLoad = null;
let shopSeq = 0;
let shopQrFetched = false;

const acctObjects = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === "object") : []);

// --- start, sidebar entry, screen ------------------------------------------

async function initAcct() {
  try {
    const st = await inv("auth_state");
    if (st && st.logged_in) {
      ACCT.loggedIn = true;
      ACCT.user = st.user && typeof st.user === "object" ? st.user : {};
    }
  } catch (e) {}
  renderAcctEntry();
  if (!ACCT.loggedIn) return;
  inv("auth_me").then((ans) => {
    const me = dataOf(ans);
    if (!ACCT.loggedIn || !me || typeof me !== "object" || me.id === undefined) return;
    ACCT.user = Object.assign({}, ACCT.user, me);
    renderAcctEntry();
    if (S.page === "account") renderProfile();
  }, () => {});
}

function renderAcctEntry() {
  const v = acctEntryView(ACCT.loggedIn, ACCT.user);
  $("sbAcct").classList.toggle("lit", v.lit);
  setText("sbAvatar", v.avatar);
  setText("sbAcctName", v.name);
  setText("sbAcctLine", v.line);
}

async function openAcct(tab) {
  if (tab === "login" || tab === "register") ACCT.tab = tab;
  const domains = loadDomains();
  go("account");
  await domains;
  if (S.page === "account" && !ACCT.loggedIn) renderAcct();
}

function loadDomains() {
  if (!domainLoad) {
    domainLoad = (async () => {
      let list = [];
      try {
        const m = dataOf(await inv("auth_meta"));
        if (m && Array.isArray(m.domains)) list = m.domains;
      } catch (e) {}
      ACCT.domains = sortDomains(list);
    })();
  }
  return domainLoad;
}

function renderAcct() {
  const body = $("acctBody");
  if (!body) return;
  setText("acctTitle", ACCT.loggedIn ? "我的账户" : "账户");
  if (!ACCT.loggedIn) {
    if (!ACCT.domains.length) ACCT.domains = sortDomains([]);
    body.innerHTML = authHtml();
    bindAuth();
    return;
  }
  ACCT.editing = false;
  body.innerHTML = accountPane();
  bindAccountPane();
  renderProfile();
  bindSync();
  shopLoad();
}

// --- signed out: the two forms ----------------------------------------------

function domainOptions() {
  return ACCT.domains.map((d) => '<option value="' + escA(d) + '">@' + esc(d) + "</option>").join("");
}

function acctMailField(prefix) {
  return (
    '<div class="fld"><label class="fld-k" for="' + prefix + 'Local">邮箱</label><div class="mail-row">' +
    '<input class="input" id="' + prefix + 'Local" type="text" placeholder="邮箱前缀（@ 前面那段）">' +
    '<select class="input mail-domain" id="' + prefix + 'Domain" aria-label="邮箱后缀">' + domainOptions() + "</select></div></div>"
  );
}

function acctPwField(id, label, placeholder) {
  return (
    '<div class="fld"><label class="fld-k" for="' + id + '">' + label + "</label>" +
    '<input class="input" id="' + id + '" type="password" autocomplete="off" placeholder="' + placeholder + '"></div>'
  );
}

function authHtml() {
  const reg = ACCT.tab === "register";
  const tabs =
    '<div class="tabs acct-tabs" id="acctTabs"><button type="button" data-tab="login" class="' + (reg ? "" : "on") + '">登录</button>' +
    '<button type="button" data-tab="register" class="' + (reg ? "on" : "") + '">注册</button></div>';
  const banner = '<div class="acct-banner" id="acctBanner" role="alert" hidden></div>';
  const pane = reg
    ? '<div class="acct-pane" id="registerPane">' + banner + acctMailField("rg") +
      '<div class="acct-note">只支持列表内的常见邮箱，避免临时邮箱批量注册。</div>' +
      acctPwField("rgPw", "密码", "8~32 位，含字母和数字") + acctPwField("rgPw2", "密码", "再输一次") +
      '<div class="fld"><label class="fld-k" for="rgCode">验证码</label><div class="code-row">' +
      '<input class="input" id="rgCode" type="text" inputmode="numeric" maxlength="6" placeholder="6 位数字">' +
      '<button class="btn" id="rgSend" type="button">发送验证码</button></div></div>' +
      '<button class="btn primary acct-submit" id="rgGo" type="button">注册并登录</button></div>'
    : '<div class="acct-pane" id="loginPane">' + banner + acctMailField("lg") +
      acctPwField("lgPw", "密码", "8~32 位，含字母和数字") +
      '<button class="btn primary acct-submit" id="lgGo" type="button">登录</button>' +
      '<div class="acct-note">不登录也能使用全部代理功能，登录只用于换机同步和查看到期时间。</div></div>';
  return '<div class="card acct-auth">' + tabs + pane + "</div>";
}

function acctQuiet(root) {
  for (const el of root.querySelectorAll("input, textarea")) {
    el.setAttribute("autocomplete", "off");
    el.setAttribute("autocorrect", "off");
    el.setAttribute("autocapitalize", "off");
    el.setAttribute("spellcheck", "false");
  }
}

function acctSay(msg) {
  const b = $("acctBanner");
  if (!b) return;
  b.textContent = msg || "";
  b.hidden = !msg;
}

function bindAuth() {
  acctQuiet($("acctBody"));
  for (const b of $$("#acctTabs [data-tab]")) {
    b.addEventListener("click", () => {
      ACCT.tab = b.dataset.tab;
      renderAcct();
    });
  }
  if (ACCT.tab === "register") bindRegister();
  else bindLogin();
}

// The typed address, or null after saying in the banner what is wrong with it.
function acctFormEmail(prefix) {
  const local = $(prefix + "Local").value;
  const domain = $(prefix + "Domain").value;
  const bad = emailError(local, domain);
  if (bad) {
    acctSay(bad);
    return null;
  }
  return local.trim() + "@" + domain;
}

function bindLogin() {
  $("lgLocal").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      $("lgPw").focus();
    }
  });
  $("lgPw").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      doLogin();
    }
  });
  $("lgGo").addEventListener("click", doLogin);
}

async function doLogin() {
  const btn = $("lgGo");
  if (!btn || btn.disabled) return;
  const email = acctFormEmail("lg");
  if (!email) return;
  const password = $("lgPw").value;
  if (!password) return acctSay("请输入密码");
  await acctSubmit(btn, ["登录中…", "登录"], "auth_login", { email, password }, ["欢迎回来", 2000]);
}

// Sends a sign-in or registration; a success signs in with the answered user.
async function acctSubmit(btn, [busyText, idleText], cmd, args, [welcome, ms]) {
  btn.disabled = true;
  btn.textContent = busyText;
  acctSay("");
  try {
    const ans = dataOf(await inv(cmd, args));
    applyLogin((ans && ans.user) || { email: args.email });
    toast(welcome, ms);
    closeAcct();
  } catch (e) {
    acctSay(acctMsg(e));
    btn.disabled = false;
    btn.textContent = idleText;
  }
}

function bindRegister() {
  paintCountdown();
  $("rgSend").addEventListener("click", sendCode);
  $("rgGo").addEventListener("click", doRegister);
}

async function sendCode() {
  const btn = $("rgSend");
  if (!btn || btn.disabled || ACCT.cd > 0) return;
  const email = acctFormEmail("rg");
  if (!email) return;
  btn.disabled = true;
  btn.textContent = "发送中…";
  acctSay("");
  try {
    await inv("auth_send_code", { email, scene: "register" });
    toast("验证码已发送至 " + email, 2800);
    startCountdown();
    $("rgCode")?.focus();
  } catch (e) {
    const b = $("rgSend");
    if (b) {
      b.disabled = false;
      b.textContent = "发送验证码";
    }
    acctSay(acctMsg(e));
  }
}

// The send button reads the seconds left while the countdown runs; a redraw of the form keeps it.
function paintCountdown() {
  const btn = $("rgSend");
  if (!btn || !ACCT.cd && !ACCT.timer) return;
  btn.disabled = ACCT.cd > 0;
  btn.textContent = ACCT.cd > 0 ? ACCT.cd + "s" : "重新发送";
}

function startCountdown() {
  clearInterval(ACCT.timer);
  ACCT.cd = 60;
  paintCountdown();
  ACCT.timer = setInterval(() => {
    ACCT.cd = Math.max(0, ACCT.cd - 1);
    paintCountdown();
    if (ACCT.cd === 0) {
      clearInterval(ACCT.timer);
      ACCT.timer = -1;
    }
  }, 1000);
}

function closeAcct() {
  clearInterval(ACCT.timer);
  ACCT.timer = 0;
  ACCT.cd = 0;
}

async function doRegister() {
  const btn = $("rgGo");
  if (!btn || btn.disabled) return;
  const email = acctFormEmail("rg");
  if (!email) return;
  const password = $("rgPw").value;
  const code = $("rgCode").value.trim();
  const bad = registerError(password, $("rgPw2").value, code);
  if (bad) return acctSay(bad);
  await acctSubmit(btn, ["注册中…", "注册并登录"], "auth_register", { email, code, password }, ["注册成功，已为你登录", 2600]);
}

function applyLogin(u) {
  ACCT.loggedIn = true;
  ACCT.user = u && typeof u === "object" ? u : {};
  renderAcctEntry();
  if (S.page === "account") renderAcct();
  inv("device_report").catch(() => {});
  (async () => {
    try {
      const me = dataOf(await inv("auth_me"));
      if (ACCT.loggedIn && me && typeof me === "object") {
        ACCT.user = me;
        renderAcctEntry();
        if (S.page === "account") renderProfile();
      }
    } catch (e) {}
    await restoreFromCloud();
  })();
}

// After a sign-in on an empty installation, the cloud copy is brought back once, quietly.
async function restoreFromCloud() {
  try {
    const subs = await inv("subs_list");
    const land = await inv("landing_state");
    if (!Array.isArray(subs) || subs.length) return;
    if (!land || typeof land !== "object" || (Array.isArray(land.items) && land.items.length)) return;
    const pv = await inv("sync_preview");
    if (!pv || pv.empty || !pv.revision) return;
    await inv("sync_pull");
    await readSubs(true);
    await readLanding();
    renderSubs();
    renderDash();
    renderLanding();
    renderProxy();
    toast("已从云端恢复订阅与落地配置", 3200);
  } catch (e) {}
}

async function doLogout() {
  try {
    await inv("auth_logout");
  } catch (e) {}
  ACCT.loggedIn = false;
  ACCT.user = null;
  ACCT.tab = "login";
  renderAcctEntry();
  if (S.page === "account") renderAcct();
  toast("已退出登录", 1800);
}

// --- signed in: profile, shop fold, redeem, sync --------------------------

function accountPane() {
  return (
    '<div class="acct-grid">' +
    '<div class="card acct-profile" id="acctProfile"></div>' +
    '<div class="card acct-fold' + (ACCT.shopOpen ? " open" : "") + '" id="acctFold">' +
    '<button class="acct-fold-hd" id="acctFoldHd" type="button" aria-expanded="' + ACCT.shopOpen + '">' +
    '<span class="card-title">购买套餐</span><span class="acct-fold-hint" id="acctPlanCount"></span>' + ICON("chev", "fold-chev") + "</button>" +
    '<div class="acct-plans" id="acctPlans"></div></div>' +
    '<div class="acct-boxes">' +
    '<div class="card acct-box"><div class="card-head"><span class="card-title">激活密钥</span></div>' +
    '<div class="rd-row"><input class="input mono" id="rdCode" type="text" maxlength="64" placeholder="QVR-XXXX-XXXX-XXXX">' +
    '<button class="btn primary" id="rdGo" type="button">立即激活</button></div>' +
    '<div class="acct-note">买套餐会自动激活；这里是手动补激活的入口。</div></div>' +
    '<div class="card acct-box"><div class="card-head"><span class="card-title">云端同步</span></div>' +
    '<div class="kv-list"><div class="kv"><span class="k">云端版本</span><span class="v" id="syRev">—</span></div>' +
    '<div class="kv"><span class="k">上次同步</span><span class="v" id="syAt">—</span></div></div>' +
    '<div class="sy-btns"><button class="btn" id="syUp" type="button">' + ICON("up") + "<span>上传本机</span></button>" +
    '<button class="btn" id="syDown" type="button">' + ICON("down") + "<span>下载云端</span></button></div>" +
    '<div class="acct-note">换电脑或重装后，点「下载云端」把订阅和落地配置拉回来。</div></div></div>' +
    '<div class="acct-out-row"><button class="btn danger-ghost" id="acctOut" type="button">' + ICON("power") + "<span>退出登录</span></button></div>" +
    "</div>"
  );
}

function bindAccountPane() {
  acctQuiet($("acctBody"));
  $("acctFoldHd").addEventListener("click", () => {
    ACCT.shopOpen = !ACCT.shopOpen;
    const fold = $("acctFold");
    fold.classList.toggle("open", ACCT.shopOpen);
    $("acctFoldHd").setAttribute("aria-expanded", String(ACCT.shopOpen));
    updateFoldHint();
    if (ACCT.shopOpen) setTimeout(() => $("acctFold")?.scrollIntoView({ behavior: "smooth", block: "nearest" }), 80);
  });
  $("rdGo").addEventListener("click", doRedeem);
  $("rdCode").addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      doRedeem();
    }
  });
  $("acctOut").addEventListener("click", doLogout);
}

function renderProfile() {
  const box = $("acctProfile");
  if (!box || ACCT.editing) return;
  const u = ACCT.user || {};
  const v = acctEntryView(true, u);
  const ps = planState(u.plan_expire, Date.now());
  box.innerHTML =
    '<span class="acct-avatar">' + esc(v.avatar) + "</span>" +
    '<div class="acct-who"><div class="acct-name-box" id="acctNameBox" title="点击修改昵称"><span class="acct-name ell">' +
    esc(u.nickname || "用户") + "</span>" + ICON("edit", "acct-edit") + "</div>" +
    '<div class="acct-line ell" id="acctLine">' + esc((u.email || "—") + "　·　" + uidOf(u)) + "</div></div>" +
    '<div class="acct-plan"><span class="chip ' + ps.cls + '">' + esc(ps.label) + "</span>" +
    '<span class="acct-plan-left">' + esc(ps.left) + '</span><span class="acct-plan-date">' + esc(ps.date) + "</span></div>";
  $("acctNameBox").addEventListener("click", 进入改名);
}

function nickHint(n) {
  return n === undefined ? "昵称 2~16 个字 · 每 7 天可改一次" : "昵称 2~16 个字 · 当前 " + n + " 字 · 每 7 天可改一次";
}

function 进入改名() {
  if (ACCT.editing) return;
  ACCT.editing = true;
  const box = $("acctNameBox");
  box.removeAttribute("title");
  box.classList.add("editing");
  box.innerHTML =
    '<input class="input nick-input" id="nickInput" type="text" maxlength="16" placeholder="2~16 个字">' +
    '<button class="icon-btn nick-ok" id="nickOk" type="button" title="保存">✓</button>' +
    '<button class="icon-btn nick-no" id="nickNo" type="button" title="取消">✕</button>';
  acctQuiet(box);
  const input = $("nickInput");
  input.value = (ACCT.user && ACCT.user.nickname) || "";
  setText("acctLine", nickHint());
  for (const b of [$("nickOk"), $("nickNo"), input]) b.addEventListener("click", (e) => e.stopPropagation());
  input.addEventListener("input", () => setText("acctLine", nickHint(Array.from(input.value).length)));
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter") {
      e.preventDefault();
      保存改名();
    } else if (e.key === "Escape") {
      e.preventDefault();
      cancelNick();
    }
  });
  $("nickOk").addEventListener("click", 保存改名);
  $("nickNo").addEventListener("click", cancelNick);
  input.focus();
  input.select();
}

function cancelNick() {
  ACCT.editing = false;
  renderProfile();
}

async function 保存改名() {
  const ok = $("nickOk");
  const input = $("nickInput");
  if (!ok || !input || ok.disabled) return;
  const nickname = input.value.trim();
  const n = Array.from(nickname).length;
  if (n < 2 || n > 16) return toast("昵称需要 2~16 个字", 2200);
  ok.textContent = "…";
  ok.disabled = true;
  try {
    const ans = dataOf(await inv("auth_set_nickname", { nickname }));
    if (ans && typeof ans === "object") ACCT.user = Object.assign({}, ACCT.user, ans);
    ACCT.editing = false;
    renderAcctEntry();
    renderProfile();
    toast("昵称已更新", 1800);
  } catch (e) {
    toast(acctMsg(e), 3200);
    if ($("nickOk")) {
      $("nickOk").textContent = "✓";
      $("nickOk").disabled = false;
      $("nickInput").focus();
    }
  }
}

// --- cloud sync --------------------------------------------------------------

async function loadSyncValues() {
  try {
    const st = await inv("sync_state");
    const rev = Number(st && st.revision) || 0;
    setText("syRev", rev > 0 ? "v" + rev : "未同步");
    setText("syAt", fmtAgoMs(st && st.at, Date.now()));
  } catch (e) {}
}

function syBusy(id, text) {
  const b = $(id);
  if (!b || b.disabled) return false;
  b.disabled = true;
  b.lastChild.textContent = text;
  return true;
}

function syIdle(id, text) {
  const b = $(id);
  if (!b) return;
  b.disabled = false;
  b.lastChild.textContent = text;
}

function revOrQ(v) {
  return v === undefined || v === null ? "?" : String(v);
}

function bindSync() {
  loadSyncValues();
  $("syUp").addEventListener("click", syncUpload);
  $("syDown").addEventListener("click", syncDownload);
}

async function syncUpload() {
  if (!syBusy("syUp", "上传中…")) return;
  try {
    const pack = (await inv("sync_pack")) || {};
    const args = { revision: uintOr0(pack.revision), payload: String(pack.payload ?? ""), clientTs: uintOr0(pack.client_ts), force: false };
    const r = await inv("sync_push", args);
    if (r && r.conflict) {
      openSynDialog("upload", { revision: r.server_revision, updated_at: r.server_updated_at, size: r.server_size }, async () => {
        try {
          const f = await inv("sync_push", Object.assign({}, args, { force: true }));
          toast("已覆盖云端（v" + revOrQ(f && f.revision) + "）", 2600);
          loadSyncValues();
        } catch (e) {
          toast(acctMsg(e), 3200);
        }
      });
    } else {
      toast("已上传到云端（v" + revOrQ(r && r.revision) + "）", 2400);
      loadSyncValues();
    }
  } catch (e) {
    toast(acctMsg(e), 3200);
  } finally {
    syIdle("syUp", "上传本机");
  }
}

async function syncDownload() {
  if (!syBusy("syDown", "检查中…")) return;
  try {
    const pv = await inv("sync_preview");
    if (pv && pv.empty) toast("云端还没有配置，先上传一次", 2600);
    else if (!pv || !pv.newer) toast("云端没有更新的版本", 2400);
    else {
      openSynDialog("download", { revision: pv.revision, updated_at: pv.updated_at, size: pv.size }, async () => {
        try {
          const r = await inv("sync_pull");
          toast(r && r.applied ? "已应用云端配置，正在刷新" : (r && r.msg) || "没有可应用的内容", 2600);
          setTimeout(() => location.reload(), 900);
        } catch (e) {
          toast(acctMsg(e), 3600);
        }
      });
    }
  } catch (e) {
    toast(acctMsg(e), 3200);
  } finally {
    syIdle("syDown", "下载云端");
  }
}

const SYN_TEXT = {
  upload: ["云端比本机新", "云端已有一份更新的配置。要覆盖它吗？云端会保留上一版。", "用本机覆盖云端"],
  download: ["用云端覆盖本机", "云端的配置比本机记录的新。应用后会替换本机的设置项与落地配置，本机会先备份一份。", "用云端覆盖本机"],
};

function openSynDialog(mode, info, onOk) {
  const [title, text, ok] = SYN_TEXT[mode];
  SYN.mode = mode;
  SYN.onOk = onOk;
  setText("synTitle", title);
  setText("synText", text);
  const rev = info && info.revision;
  setText("synRev", rev === undefined || rev === null || rev === "" ? "—" : "v" + rev);
  setText("synTime", fmtTime(info && info.updated_at));
  setText("synSize", fmtSize(info && info.size));
  setText("synOk", ok);
  $("synMask").hidden = false;
  $("synOk").focus({ preventScroll: true });
}

function closeSynDialog() {
  $("synMask").hidden = true;
  SYN.mode = "";
  SYN.onOk = null;
}

$("synNo").addEventListener("click", closeSynDialog);
$("synOk").addEventListener("click", () => {
  const fn = SYN.onOk;
  closeSynDialog();
  if (fn) fn();
});
