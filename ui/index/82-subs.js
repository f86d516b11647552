// The subscription screen: one card per subscription.

function renderSubs() {
  const grid = $("subGrid");
  if (!grid) return;
  if (!S.subs.length) {
    grid.innerHTML =
      '<div class="card sub-card empty"><div class="sub-name">还没有订阅</div>' +
      '<div class="sub-foot"><span>在下方粘贴订阅地址导入</span><span>支持 Clash / Base64</span></div></div>';
    return;
  }
  const nowSec = Date.now() / 1000;
  grid.innerHTML = S.subs
    .map((s) => {
      const active = s.id === S.activeSub;
      let badge = ["未启用", "dim"];
      if (S.degradedSubId && s.id === S.degradedSubId) badge = ["配置文件有误", "bad"];
      else if (S._subPending && s.id === S._subPending) badge = ["切换中", "pending"];
      else if (active) badge = ["使用中", "on"];
      return (
        '<div class="card sub-card' + (active ? " active" : "") + '" data-id="' + escA(s.id) + '">' +
        '<div class="sub-top"><span class="sub-name ell">' + esc(s.name) + "</span>" +
        '<span class="chip sm ' + badge[1] + '">' + esc(badge[0]) + "</span></div>" +
        '<div class="sub-foot"><span>' + esc((s.nodes || 0) + " 节点 · " + (s.groups || 0) + " 组") + "</span>" +
        "<span>" + esc(s.updated ? fmtAgoSec(s.updated, nowSec) : "—") + "</span></div></div>"
      );
    })
    .join("");
}
