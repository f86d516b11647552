// The connection screen: what the core carries now.

function renderConns() {
  const body = $("connBody");
  if (!body) return;
  const n = S.conns.length;
  setText("connSub", !S.running ? "内核未运行" : n ? "共 " + n + " 条活动连接" : "当前没有活动连接");
  const empty = $("connEmpty");
  if (!S.running || !n) {
    body.innerHTML = "";
    empty.hidden = false;
    empty.textContent = S.running ? "暂无连接" : "内核未运行";
    return;
  }
  empty.hidden = true;
  body.innerHTML = S.conns
    .slice(0, 500)
    .map(
      (c, i) =>
        '<tr data-i="' + i + '"><td class="ell" title="' + escA(c.host) + '">' + esc(c.host) + '</td><td class="ell">' +
        esc(c.chain) + '</td><td class="ell">' + esc(c.rule) + '</td><td class="r num">' + esc(total(c.down)) +
        '</td><td class="r num">' + esc(total(c.up)) + '</td><td class="r num">' + esc(c.dur + "s") + "</td></tr>",
    )
    .join("");
}
