// The page's state, its way to the native side, the toast line and screen switching.
// `inv` is the shell's own command call: no time-out race, one JSON answer or one error text.
const SHELL = window.__QV__ || null;

function inv(cmd, args) {
  if (!SHELL || typeof SHELL.invoke !== "function") return Promise.reject("原生桥不可用");
  try {
    return Promise.resolve(SHELL.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(rawText(e));
  }
}

const S = {
  connected: false,
  since: 0,
  page: "home",
  busy: false,
  coreDown: false,
  nodes: [],
  group: "",
  curNode: "",
  lat: {},
  speedRun: 0,
  testing: false,
  settings: {},
  land: { enabled: false, current: "", items: [] },
  lastIp: "",
  info: null,
  svcBusy: false,
  svc: {},
};

const UPD = {
  info: null, busy: false, ready: false, fail: false, ver: "", err: "", got: 0, total: 0, phase: "", slow: "",
  notified: false, lastAt: 0,
};

const $ = (id) => document.getElementById(id);

function setText(id, v) {
  const el = $(id);
  if (el) el.textContent = v;
}

let toastTimer = 0;

function toast(msg, ms) {
  const el = $("toast");
  el.textContent = String(msg);
  el.classList.add("on");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove("on"), ms || 2000);
}

const PAGES = { home: "pgHome", nodes: "pgNodes", subs: "pgSubs", account: "pgAccount" };

function showPage(name) {
  S.page = name;
  for (const [k, id] of Object.entries(PAGES)) $(id).classList.toggle("on", k === name);
  if (name === "nodes") renderNodes();
  if (name === "subs") loadSubs();
}

function paintSwitch(el, on) {
  el.classList.toggle("on", !!on);
  el.setAttribute("aria-checked", on ? "true" : "false");
}

// The settings object with the change laid over it, the switches redrawn, then the whole object
// written. Answers whether the write went through.
async function writeSettings(change) {
  S.settings = Object.assign({}, S.settings, change);
  drawSettings();
  try {
    await inv("settings_set", { v: S.settings });
    return true;
  } catch (e) {
    toast("保存失败", 1800);
    return false;
  }
}

// The browser's own menu only where a link may be pasted.
document.addEventListener("contextmenu", (e) => {
  if (!(e.target && e.target.closest && e.target.closest("input, textarea"))) e.preventDefault();
});
