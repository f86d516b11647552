// The account: sign-in and registration, the profile with the plan's expiry, the home row and the
// title-bar avatar.
const PREFER = ["qq.com", "163.com", "gmail.com", "outlook.com", "126.com"];

const ACCT = { loggedIn: false, user: null, tab: "login", domains: [], cd: 0, timer: 0 };

async function readAuth() {
  try {
    const st = await inv("auth_state");
    ACCT.loggedIn = !!(st && st.logged_in === true);
    ACCT.user = (st && st.user && typeof st.user === "object" && st.user) || null;
  } catch (e) {}
  drawAcctEntry();
}

function signedIn(user) {
  ACCT.loggedIn = true;
  ACCT.user = user && typeof user === "object" ? user : null;
  drawAcctEntry();
  renderAcct();
}

function drawAcctEntry() {
  const letter = ACCT.loggedIn ? avatarLetter(ACCT.user) : "?";
  const btn = $("btnAcct");
  btn.textContent = letter;
  btn.classList.toggle("on", ACCT.loggedIn);
  setText("accAv", letter);
  $("accAv").classList.toggle("on", ACCT.loggedIn);
  if (!ACCT.loggedIn) {
    setText("accName", "未登录");
    setText("accDesc", "点击登录，查看到期时间");
    return;
  }
  const u = ACCT.user || {};
  setText("accName", u.nickname || u.email || "用户");
  const days = daysLeft(u.plan_expire, Date.now());
  const desc = $("accDesc");
  if (!u.plan_expire) desc.textContent = "未设置到期时间";
  else if (days === null) desc.textContent = "到期 " + u.plan_expire;
  else if (days >= 0) desc.innerHTML = "到期 " + esc(u.plan_expire) + " · 剩 <b>" + days + "</b> 天";
  else desc.textContent = "到期 " + u.plan_expire + " · 已过期";
}

// The badge of the signed-in header: [kind, text, note].
function planBadge(u) {
  if (!u.plan_expire) return ["none", "未开通", ""];
  const days = daysLeft(u.plan_expire, Date.now());
  if (days === null) return ["ok", "订阅有效", u.plan_expire];
  if (days < 0) return ["bad", "已过期", "过期 " + -days + " 天"];
  const note = u.plan_expire + " · 剩 " + days + " 天";
  return days <= 7 ? ["warn", "即将到期", note] : ["ok", "订阅有效", note];
}

async function openAcct() {
  if (!ACCT.domains.length) {
    try {
      const meta = await inv("auth_meta");
      const got = sortDomains(meta && meta.domains, PREFER);
      ACCT.domains = got.length ? got : PREFER.slice();
    } catch (e) {
      ACCT.domains = PREFER.slice();
    }
  }
  showPage("account");
  renderAcct();
}

function renderAcct() {
  const tabs = $("acctTabs");
  if (ACCT.loggedIn) {
    tabs.hidden = true;
    setText("acctTitle", "我的账户");
    const u = ACCT.user || {};
    const [kind, text, note] = planBadge(u);
    $("acctBody").innerHTML =
      '<div class="prof">' +
      '<span class="av on big">' + esc(avatarLetter(u)) + "</span>" +
      '<div class="prof-t"><div class="prof-n">' + esc(u.nickname || "用户") + "</div>" +
      '<div class="prof-m">' + esc(u.email || "") + "</div></div>" +
      '<div class="badge ' + kind + '"><div class="badge-t">' + esc(text) + "</div>" +
      (note ? '<div class="badge-n">' + esc(note) + "</div>" : "") + "</div></div>" +
      '<div class="buy-h"><div class="buy-t">购买套餐</div>' +
      '<div class="buy-s">' + esc((note ? note + " · " : "") + "支付宝扫码付款，到账后自动开通") + "</div></div>" +
      '<div class="shop" id="shopBox"></div>' +
      '<button type="button" class="btn ghost wide" id="acctOut">退出登录</button>';
    $("acctOut").addEventListener("click", logout);
    loadPlans();
    return;
  }
  tabs.hidden = false;
  setText("acctTitle", "账户");
  for (const b of tabs.querySelectorAll("button")) b.classList.toggle("on", b.dataset.tab === ACCT.tab);
  const opts = ACCT.domains.map((d) => '<option value="' + esc(d) + '">' + esc(d) + "</option>").join("");
  const mail = (p) =>
    '<label class="f-l">邮箱</label><div class="mail">' +
    '<input class="f-i" id="' + p + 'Local" type="text" placeholder="邮箱前缀" maxlength="32" autocomplete="off" spellcheck="false">' +
    '<span class="at">@</span><select class="f-i" id="' + p + 'Dom">' + opts + "</select></div>";
  const pass = (id, ph) =>
    '<input class="f-i" id="' + id + '" type="password" placeholder="' + ph + '" autocomplete="off">';
  let html = '<div class="banner" id="acctMsg" hidden></div>';
  if (ACCT.tab === "login") {
    html +=
      mail("lg") +
      '<label class="f-l">密码</label>' + pass("lgPass", "8~32 位，含字母和数字") +
      '<button type="button" class="btn primary wide" id="lgGo">登录</button>' +
      '<div class="note">不登录也能用全部代理功能，登录只用于查看到期时间。</div>';
  } else {
    html +=
      mail("rg") +
      '<label class="f-l">密码</label>' + pass("rgPass", "8~32 位，含字母和数字") + pass("rgPass2", "再输一次") +
      '<label class="f-l">验证码</label><div class="code">' +
      '<input class="f-i" id="rgCode" type="text" placeholder="6 位数字" maxlength="6" inputmode="numeric" autocomplete="off">' +
      '<button type="button" class="btn" id="rgSend">发送</button></div>' +
      '<button type="button" class="btn primary wide" id="rgGo">注册并登录</button>';
  }
  $("acctBody").innerHTML = html;
  if (ACCT.tab === "login") {
    $("lgGo").addEventListener("click", login);
    $("lgPass").addEventListener("keydown", (e) => {
      if (e.key === "Enter") login();
    });
  } else {
    $("rgSend").addEventListener("click", sendCode);
    $("rgGo").addEventListener("click", register);
    drawCountdown();
  }
}

function banner(msg) {
  const b = $("acctMsg");
  if (!b) return;
  b.textContent = msg || "";
  b.hidden = !msg;
}

// The address of the form with prefix p, or null with the reason in the banner.
function formEmail(p) {
  const local = $(p + "Local").value.trim();
  if (!LOCAL_PART.test(local)) {
    banner("邮箱前缀需 3~32 位，只能字母数字点下划线横线");
    return null;
  }
  const dom = $(p + "Dom").value;
  if (!dom) {
    banner("请选择邮箱后缀");
    return null;
  }
  return local + "@" + dom;
}

async function login() {
  const email = formEmail("lg");
  if (!email) return;
  const password = $("lgPass").value;
  if (!password) return banner("请输入密码");
  const btn = $("lgGo");
  btn.disabled = true;
  btn.textContent = "登录中…";
  banner("");
  try {
    const r = await inv("auth_login", { email, password });
    signedIn((r && r.user) || { email });
    toast("欢迎回来", 1500);
    inv("auth_me").then((me) => {
      if (me && typeof me === "object" && ACCT.loggedIn) {
        ACCT.user = me;
        drawAcctEntry();
        if (S.page === "account") renderAcct();
      }
    }, () => {});
    inv("device_report").catch(() => {});
  } catch (e) {
    banner(amsg(e));
    btn.disabled = false;
    btn.textContent = "登录";
  }
}

function drawCountdown() {
  const b = $("rgSend");
  if (!b) return;
  b.disabled = ACCT.cd > 0;
  b.textContent = ACCT.cd > 0 ? ACCT.cd + "s" : "发送";
}

async function sendCode() {
  if (ACCT.cd > 0) return;
  const email = formEmail("rg");
  if (!email) return;
  const b = $("rgSend");
  b.disabled = true;
  banner("");
  try {
    await inv("auth_send_code", { email, scene: "register" });
  } catch (e) {
    banner(amsg(e));
    b.disabled = false;
    return;
  }
  ACCT.cd = 60;
  drawCountdown();
  clearInterval(ACCT.timer);
  ACCT.timer = setInterval(() => {
    ACCT.cd--;
    if (ACCT.cd <= 0) {
      ACCT.cd = 0;
      clearInterval(ACCT.timer);
    }
    drawCountdown();
  }, 1000);
  if ($("rgCode")) $("rgCode").focus();
}

async function register() {
  const email = formEmail("rg");
  if (!email) return;
  const password = $("rgPass").value;
  if (password !== $("rgPass2").value) return banner("两次输入的密码不一致");
  const code = $("rgCode").value.trim();
  if (!/^\d{6}$/.test(code)) return banner("请输入 6 位验证码");
  const btn = $("rgGo");
  btn.disabled = true;
  btn.textContent = "注册中…";
  banner("");
  try {
    const r = await inv("auth_register", { email, code, password });
    signedIn((r && r.user) || { email });
    toast("注册成功", 1600);
    inv("device_report").catch(() => {});
  } catch (e) {
    banner(amsg(e));
    btn.disabled = false;
    btn.textContent = "注册并登录";
  }
}

async function logout() {
  try {
    await inv("auth_logout");
  } catch (e) {}
  ACCT.loggedIn = false;
  ACCT.user = null;
  drawAcctEntry();
  renderAcct();
  toast("已退出", 1500);
}

$("acctTabs").addEventListener("click", (e) => {
  const b = e.target.closest("button");
  if (!b) return;
  ACCT.tab = b.dataset.tab;
  renderAcct();
});
$("acctBack").addEventListener("click", () => showPage("home"));
$("btnAcct").addEventListener("click", () => openAcct());
$("accRow").addEventListener("click", () => openAcct());
