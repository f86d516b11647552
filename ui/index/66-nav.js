// Screens, settings writes, switches and the window frame.
const PAGES = ["dash", "proxy", "subs", "landing", "conn", "tools", "general", "account"];

function go(k) {
  DIAG("GO:" + k);
  S.page = k;
  const mark = k === "general" ? "tools" : k;
  for (const it of $$(".sb-item")) it.classList.toggle("on", it.dataset.page === mark);
  for (const p of PAGES) {
    const el = $("page-" + p);
    if (el) el.hidden = p !== k;
  }
  const main = $("main");
  if (main) main.scrollTop = 0;
  requestAnimationFrame(() => refreshPage(k));
}

// Takes the active subscription from a subs_list answer unless a switch is in flight.
function takeActiveSub(keepOld) {
  if (S._subSwitching) return;
  const row = S.subs.find((s) => s && s.active);
  if (row) S.activeSub = row.id;
  else if (!keepOld) S.activeSub = "";
}

// subs_list into S.subs (only an array counts) and answered, else null; throws the command's failure.
async function readSubs(keepOld) {
  const list = await inv("subs_list");
  if (!Array.isArray(list)) return null;
  S.subs = list;
  takeActiveSub(keepOld);
  return list;
}

// landing_state into S.landing when it answers an object; a failure keeps the old store.
async function readLanding() {
  try {
    const st = await inv("landing_state");
    if (st && typeof st === "object" && !Array.isArray(st)) S.landing = st;
  } catch (e) {}
}

// Bumped as a switch call starts and as it ends, so a settings read that overlapped one cannot undo it.
let switchSeq = 0;

// The LAN and TUN switches show what settings.json holds: a restart, a reload, the other interface
// or a rollback on the native side can change it behind this page.
function takeSwitches(st) {
  S.lan = st.allow_lan === true;
  S.tun = st.tun === true;
}

// settings_get when it answers an object, else null.
async function readStoredSettings() {
  try {
    const st = await inv("settings_get");
    if (st && typeof st === "object" && !Array.isArray(st)) return st;
  } catch (e) {}
  return null;
}

// The stored settings into the two switches; a failure, or a switch call meanwhile, keeps what the page has.
async function readSwitches() {
  const seq = switchSeq;
  const st = await readStoredSettings();
  if (st && seq === switchSeq) takeSwitches(st);
}

// After a failed landing command: the core may have refused the chain with the change stored (it
// then runs direct only), so the store is read again and shown, and the fallback is looked at.
async function landingFailed() {
  await readLanding();
  renderLanding();
  checkDegraded();
}

async function refreshPage(k) {
  switch (k) {
    case "proxy":
      renderProxy();
      break;
    case "subs":
      try {
        await readSubs(true);
        renderSubs();
        renderDash();
      } catch (e) {
        renderSubs();
      }
      break;
    case "landing":
      await readLanding();
      renderLanding();
      break;
    case "conn":
      renderConns();
      break;
    case "account":
      renderAcct();
      break;
    case "tools":
      renderTools();
      refreshPortCard();
      await readSwitches();
      renderLan();
      break;
    case "general":
      renderGeneral();
      await readSwitches();
      renderGeneral();
      break;
    case "dash":
      renderDash();
      renderGroups();
      renderDashConn();
      break;
  }
}

// Lays the patch over the page's copy and sends only the members that changed, so a save never
// writes back stale values of keys that the native side or cloud sync changed meanwhile.
function saveSettings(patch) {
  S.settings = Object.assign({}, S.settings, patch || {});
  const v = Object.assign(changedMembers(settingsSent, S.settings), patch || {});
  settingsSent = JSON.parse(JSON.stringify(S.settings));
  if (!Object.keys(v).length) return Promise.resolve();
  return inv("settings_set", { v }).catch(() => {});
}

function paintSwitch(el, on) {
  el.classList.toggle("on", !!on);
  el.setAttribute("aria-checked", on ? "true" : "false");
}

const 静默中止 = "__SILENT_ABORT__";

function bindSwitch(id, get, set) {
  const el = $(id);
  if (!el) return;
  el.addEventListener("click", async (e) => {
    e.stopPropagation();
    const want = !get();
    paintSwitch(el, want);
    try {
      await set(want);
    } catch (err) {
      // The page's value as the failed set left it (some read the stored one again).
      paintSwitch(el, !!get());
      const t = errText(err);
      if (!t.includes(静默中止)) toast(t, 4000);
    }
  });
}

// Sidebar and window frame.
for (const it of $$(".sb-item")) it.addEventListener("click", () => go(it.dataset.page));
$("sbFoot").addEventListener("click", () => go("subs"));
$("sbFoot").addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") go("subs"); });
$("goSubs").addEventListener("click", (e) => { e.stopPropagation(); go("subs"); });
$("btnGenBack").addEventListener("click", () => go("tools"));
$("sbAcct").addEventListener("click", () => openAcct());
$("btnMin").addEventListener("click", () => raw("win_min").catch(() => {}));
$("btnMax").addEventListener("click", () => raw("win_max").catch(() => {}));
$("btnClose").addEventListener("click", () => raw("win_close").catch(() => {}));

