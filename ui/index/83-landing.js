// The landing screen: the landing nodes behind the relay.

function renderLanding() {
  const list = $("landingList");
  if (!list) return;
  const L = S.landing || {};
  const items = Array.isArray(L.items) ? L.items : [];
  const dl = $("dashLanding");
  if (dl) {
    const cur = items.find((x) => x && x.id === L.current);
    dl.classList.toggle("nolnd", !items.length);
    dl.classList.toggle("lit", !!items.length && !!L.enabled);
    setText("dashLndName", items.length ? (cur && (cur.name || cur.server)) || "未选择" : "无落地 · 走中转代理");
    dl.title = items.length ? "一键启用/关闭住宅 IP 落地" : "当前没有任何落地 IP，网络走中转代理 · 点此去添加";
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
      const sel = it.id === L.current && L.enabled;
      const line = it.server + ":" + it.port + " · " + String(it.protocol || "http").toUpperCase() + (it.username ? " · " + it.username : "");
      let st = ["未测", ""];
      if (it._bad) st = ["不通", "bad"];
      else if (it.latency) st = [it.latency + "ms", it.latency < 200 ? "fast" : it.latency < 500 ? "mid" : "slow"];
      return (
        '<div class="lnd-row' + (sel ? " on" : "") + '" data-id="' + escA(it.id) + '"><span class="radio"></span>' +
        '<span class="lnd-text"><span class="lnd-name ell">' + esc(it.name || it.server) + '</span><span class="lnd-line ell">' +
        esc(line) + '</span></span><span class="lnd-state ' + st[1] + '">' + esc(st[0]) + "</span></div>"
      );
    })
    .join("");
}

async function selfCheckLanding() {}
