// Pure helpers of the subscription, landing, connection and settings screens: the texts they build
// from native answers, and the checks of what the user typed. No DOM access, so `node --test` runs it
// (with the exports of 60-lib.js as globals, as in the page).

const GIB = 1073741824;
const MIB = 1048576;
const IMPORT_MAX_BYTES = 8388608;
const PATH_UNREADABLE = "（路径读不到，可用管理员身份运行本程序后再检测）";

// One amount of a subscription's traffic.
function flowOne(v) {
  v = Number(v) || 0;
  if (v >= GIB) return (v / GIB).toFixed(1) + " GB";
  if (v >= MIB) return (v / MIB).toFixed(1) + " MB";
  return total(v);
}

// "used / total" in the unit of the total.
function flowPair(used, tot) {
  used = Number(used) || 0;
  tot = Number(tot) || 0;
  if (tot >= GIB) return (used / GIB).toFixed(1) + " / " + Math.round(tot / GIB) + " GB";
  if (tot >= MIB) return (used / MIB).toFixed(1) + " / " + Math.round(tot / MIB) + " MB";
  return total(used) + " / " + total(tot);
}

// What the traffic block shows: null for none, else its texts, bar style and fill (0 to 1).
function subFlow(s) {
  const tot = Number(s && s.flow_total) || 0;
  let used = Math.max(0, Number(s && s.flow_used) || 0);
  if (!(tot > 0)) {
    if (!used) return null;
    return { pct: "", left: "已用 " + flowOne(used) + " / 无限制", right: "", style: "unl", fill: 1 };
  }
  used = Math.min(used, tot);
  const pct = Math.round((used / tot) * 100);
  return {
    pct: pct + "%",
    left: "已用 " + flowPair(used, tot),
    right: "剩 " + flowOne(tot - used),
    style: pct >= 90 ? "bad" : pct >= 70 ? "warn" : "",
    fill: pct / 100,
  };
}

// " · YYYY-MM-DD 到期" in local time, or "" without a valid expiry.
function subExpireText(exp) {
  const n = Number(exp);
  if (!(n > 0)) return "";
  const d = new Date(n * 1000);
  if (isNaN(d.getTime())) return "";
  const two = (n) => String(n).padStart(2, "0");
  return " · " + d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " 到期";
}

// The first http(s) address in a text, up to white space, a quote or an angle bracket.
function clipUrl(text) {
  const m = /https?:\/\/[^\s"'<>]+/.exec(String(text || ""));
  return m ? m[0] : null;
}

// File names the import takes: .yaml, .yml, .txt, .conf in any letter case.
function importable(name) {
  return /\.(ya?ml|txt|conf)$/i.test(String(name || ""));
}

// The error text after its first "|" (the whole text when there is none).
function afterBar(e) {
  const t = errText(e);
  const i = t.indexOf("|");
  return i < 0 ? t : t.slice(i + 1);
}

// A landing port as typed: 1 to 5 digits, 1 to 65535.
function landingPortOk(p) {
  const t = String(p);
  return /^\d{1,5}$/.test(t) && Number(t) >= 1 && Number(t) <= 65535;
}

// The second line of a landing row: never the password.
function landingLine(it) {
  return (
    it.server + ":" + it.port + " · " + String(it.protocol || "http").toUpperCase() + (it.username ? " · " + it.username : "")
  );
}

// [text, style, tooltip] of a landing row's state.
function landingState(it) {
  if (it._bad) return ["不通", "bad", it._check || "不可用"];
  const ms = Number(it.latency) || 0;
  if (ms) return [ms + "ms", ms < 200 ? "fast" : ms < 500 ? "mid" : "slow", ""];
  return ["未测", "", ""];
}

// The toast after testing every landing node: [text, duration].
function testAllToast(rows) {
  const who = (r) => r.name || r.server;
  const bad = rows.filter((r) => !r.ok);
  if (!bad.length) return ["全部可用：" + rows.map((r) => who(r) + " " + r.msg).join(" · "), 5000];
  return ["有 " + bad.length + " 条不可用：" + bad.map((r) => who(r) + "（" + r.msg + "）").join("；"), 9000];
}

// Why the self-check failed, from a landing_check answer.
function selfCheckWhy(r) {
  if (r.reason === "mismatch") return "出口变成了 " + r.exit + "（期望 " + r.expect + "），说明落地没接上";
  if (r.reason === "core-down") return "内核未运行";
  return "访问不通";
}

// The port card's three lines from a port_owner answer.
function portCardText(ans) {
  const owners = (ans && Array.isArray(ans.owners) ? ans.owners : []).filter((o) => o && typeof o === "object");
  const others = owners.filter((o) => !o.core && !o.self);
  if (others.length) {
    return {
      state: "被占用",
      owner: others.map((o) => o.name + " · PID " + o.pid).join("；"),
      path: others.map((o) => o.path || PATH_UNREADABLE).join("\n"),
    };
  }
  const core = owners.find((o) => o.core);
  return {
    state: core ? "正常" : "空闲",
    owner: core ? core.name + " · PID " + core.pid + "（本程序内核）" : "无",
    path: (core && core.path) || "—",
  };
}

// The toast after a port release: [text, duration].
function releaseToast(r) {
  r = r || {};
  if (r.freed) {
    const n = Array.isArray(r.kill) ? r.kill.length : 0;
    return [n ? "已释放端口 17890（结束了 " + n + " 个占用进程），内核已重新拉起" : "端口本来就是空闲的", 4500];
  }
  const s = Array.isArray(r.still) && r.still[0];
  if (s) return ["释放失败：" + s.name + "（PID " + s.pid + "）仍占着端口，可在任务管理器里结束它", 9000];
  return ["释放失败，端口仍被占用（可能需要以管理员身份运行本程序）", 9000];
}

// The toast after a network repair: the hint, then one line per step.
function repairText(ans) {
  ans = ans || {};
  const steps = Array.isArray(ans.steps) ? ans.steps : [];
  return (ans.hint || "修复完成") + (steps.length ? "\n\n" + steps.map((s) => "· " + s).join("\n") : "");
}

// The LAN card's hint.
function lanHintText(on, ip) {
  const known = ip && ip !== "—";
  return on ? "已开启 · 手机 WiFi 代理填 " + (known ? ip : "本机 IP") + ":17890" : "未开启 · 开启后同 WiFi 下的设备可把本机当代理";
}

if (typeof module === "object" && module.exports) {
  module.exports = {
    flowOne, flowPair, subFlow, subExpireText, clipUrl, importable, afterBar, landingPortOk, landingLine,
    landingState, testAllToast, selfCheckWhy, portCardText, releaseToast, repairText, lanHintText,
    IMPORT_MAX_BYTES,
  };
}
