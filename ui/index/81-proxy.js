// The proxy screen: the current group's members as cards.

function delayBadge(ms) {
  if (ms === undefined || ms === null) return ["—", ""];
  if (ms === 0) return ["超时", "slow"];
  return [ms + "ms", ms < 200 ? "fast" : ms < 500 ? "mid" : "slow"];
}

function bwText(b) {
  if (b >= 1048576) return (b / 1048576).toFixed(1) + " MB/s";
  if (b >= 1024) return Math.floor(b / 1024) + " KB/s";
  return Math.floor(b) + " B/s";
}

function bwBadge(b) {
  if (b === undefined || b === null) return ["—", ""];
  if (b === 0) return ["超时", "slow"];
  return [bwText(b), b >= 2097152 ? "fast" : b >= 524288 ? "mid" : "slow"];
}

function proxyEmpty(grid, html) {
  grid.classList.add("is-empty");
  grid.innerHTML = '<div class="empty-msg">' + ICON("globe") + "<span>" + html + "</span></div>";
}

function renderProxy() {
  const grid = $("proxyGrid");
  const tabs = $("groupTabs");
  if (!grid) return;
  if (!S.subs.length) {
    tabs.innerHTML = "";
    setText("proxySub", "未导入订阅");
    proxyEmpty(grid, "<b>还没有订阅。</b><br>去「订阅」页导入后，这里会列出节点。");
    return;
  }
  if (!Object.keys(S.proxies).length) {
    tabs.innerHTML = "";
    setText("proxySub", "读取中");
    proxyEmpty(grid, "正在读取订阅里的节点…");
    return;
  }
  S.groups = groupList(S.proxies);
  if (!S.curGroup || !S.groups.includes(S.curGroup)) {
    S.curGroup = S.groups.find((g) => g.toUpperCase() !== "GLOBAL") || S.groups[0] || "";
  }
  tabs.innerHTML = S.groups
    .map((g) => '<button type="button" class="ell' + (g === S.curGroup ? " on" : "") + '" data-group="' + escA(g) + '" title="' + escA(g) + '">' + esc(g) + "</button>")
    .join("");
  const grp = S.proxies[S.curGroup];
  if (!grp) {
    proxyEmpty(grid, "这个策略组没有成员");
    return;
  }
  const all = Array.isArray(grp.all) ? grp.all : [];
  setText(
    "proxySub",
    S.running ? S.curGroup + " · " + all.length + " 个节点 · " + (grp.now ? "当前 " + grp.now : "未选择") : "内核未启动",
  );
  grid.classList.remove("is-empty");
  grid.innerHTML = all
    .map((name) => {
      const p = S.proxies[name] || {};
      const on = name === grp.now;
      const [dl, dc] = delayBadge(S.latency[name]);
      const [bl, bc] = bwBadge(S.bw[name]);
      return (
        '<div class="node-card' + (on ? " on" : "") + '" data-name="' + escA(name) + '" title="' + escA(name) + '">' +
        '<div class="nc-name"><span class="nc-label ell">' + esc(name) + "</span>" + (on ? ICON("check", "nc-check") : "") + "</div>" +
        '<div class="nc-meta"><span class="nc-type">' + esc(p.type ? String(p.type).toUpperCase() : "—") + "</span>" +
        '<span class="nc-bw ' + bc + '">' + esc(bl) + '</span><span class="nc-delay ' + dc + '">' + esc(dl) + "</span></div></div>"
      );
    })
    .join("");
}

$("groupTabs").addEventListener("click", (e) => {
  const b = e.target.closest("button[data-group]");
  if (!b) return;
  S.curGroup = b.dataset.group;
  renderProxy();
});
