// The one state object every screen draws from; the tickers refresh it.
const S = {
  running: false,
  proxySince: 0,
  uptime: "—",
  version: "—",
  proxyTouchedAt: 0,
  services: null,
  svcAt: 0,
  svcBusy: false,
  ipTimeout: false,
  // All six entries of get_traffic: rates, totals, and amounts since the proxy went on.
  traffic: [0, 0, 0, 0, 0, 0],
  peakUp: 0,
  peakDown: 0,
  mode: "rule",
  sysProxy: false,
  tun: false,
  lan: false,
  uwp: false,
  proxies: {},
  groups: [],
  curGroup: "",
  latency: {},
  bw: {},
  subs: [],
  activeSub: "",
  landing: { enabled: false, current: "", items: [] },
  conns: [],
  recent: [],
  connTab: "live",
  settings: {},
  lanIp: "—",
  mem: 0,
  dir: "",
  rules: 0,
  page: "dash",
  degraded: null,
  degradedSubId: null,
  logs: [],
  logUnread: 0,
  logOpen: false,
  appVer: "—",
  exitIp: "",
  ipInfo: null,
};

const 日志上限 = 300;
const NO_TRAFFIC = () => [0, 0, 0, 0, 0, 0];

// The confirm dialog: the answer of the request on show, the waiting ones, and its kind.
let askResolve = null;
const askQueue = [];
let askDanger = false;
let toastTimer = 0;

// The settings as the native side last heard them from this page; saves send only what differs.
let settingsSent = {};

function activeSubRow() {
  return S.subs.find((s) => s && s.id === S.activeSub) || null;
}
