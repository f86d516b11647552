// The connection screen: what the core carries now, and closing it.
const CONN_ROWS = 500;
// The connections as last drawn; a row's index points into this list.
let connShown = [];

function connRowHtml(c, i) {
  return (
    '<tr data-i="' + i + '"><td class="ell" title="' + escA(c.host) + '">' + esc(c.host) + '</td><td class="ell">' +
    esc(c.chain) + '</td><td class="ell">' + esc(c.rule) + '</td><td class="r num">' + esc(total(c.down)) +
    '</td><td class="r num">' + esc(total(c.up)) + '</td><td class="r num">' + esc(c.dur + "s") + "</td></tr>"
  );
}

function renderConns() {
  const body = $("connBody");
  if (!body) return;
  const n = S.conns.length;
  setText("connSub", !S.running ? "内核未运行" : n ? "共 " + n + " 条活动连接" : "当前没有活动连接");
  const empty = $("connEmpty");
  if (!S.running || !n) {
    connShown = [];
    body.innerHTML = "";
    empty.hidden = false;
    empty.textContent = S.running ? "暂无连接" : "内核未运行";
    return;
  }
  empty.hidden = true;
  connShown = S.conns.slice(0, CONN_ROWS);
  body.innerHTML = connShown.map(connRowHtml).join("");
}

async function closeAllConns() {
  if (!S.running) return toast("内核未运行", 2000);
  const ok = await askConfirm("断开全部连接", "确定断开全部 " + S.conns.length + " 条连接？", "全部断开", true);
  if (!ok) return;
  try {
    await inv("conn_close_all");
  } catch (e) {
    return toast("操作失败：" + errText(e), 3000);
  }
  await tickConns();
  toast("已断开全部连接", 1800);
}

$("btnRefreshConn").addEventListener("click", () => tickConns());
$("btnCloseAll").addEventListener("click", closeAllConns);
$("connBody").addEventListener("contextmenu", (e) => {
  const tr = e.target.closest("tr[data-i]");
  const c = tr && connShown[Number(tr.dataset.i)];
  if (!c) return;
  showCtx(e.clientX, e.clientY, [
    {
      label: "复制主机",
      icon: "copy",
      fn: async () => {
        if (await copyText(c.host)) toast("已复制", 1400);
      },
    },
    {
      label: "断开此连接",
      icon: "x",
      danger: true,
      fn: async () => {
        try {
          await inv("conn_close", { id: String(c.id) });
        } catch (err) {}
        tickConns();
      },
    },
  ]);
});
