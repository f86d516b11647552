// The connection screen: what the core carries now, and closing it.
const CONN_ROWS = 500;
// The connections as last drawn; a row's index points into this list.
let connShown = [];

const CONN_CELLS = 6;

function connCells(c) {
  return [c.host, c.chain, c.rule, total(c.down), total(c.up), c.dur + "s"];
}

function newConnRow() {
  const row = document.createElement("div");
  row.className = "ctbl-row";
  row.setAttribute("role", "row");
  for (let j = 0; j < CONN_CELLS; j++) {
    const cell = document.createElement("span");
    cell.setAttribute("role", "cell");
    if (j >= 3) cell.className = "r num";
    row.appendChild(cell);
  }
  row._v = [];
  return row;
}

// Redrawn every few seconds with up to 500 rows: the rows stay, only the texts that changed are set,
// and rows off screen are not laid out (content-visibility).
function renderConns() {
  const body = $("connBody");
  if (!body) return;
  const n = S.conns.length;
  setText("connSub", !S.running ? "内核未运行" : n ? "共 " + n + " 条活动连接" : "当前没有活动连接");
  const empty = $("connEmpty");
  connShown = S.running ? S.conns.slice(0, CONN_ROWS) : [];
  if (!connShown.length) {
    body.textContent = "";
    empty.hidden = false;
    empty.textContent = S.running ? "暂无连接" : "内核未运行";
    return;
  }
  empty.hidden = true;
  while (body.children.length > connShown.length) body.lastChild.remove();
  const more = document.createDocumentFragment();
  for (let i = 0; i < connShown.length; i++) {
    let row = body.children[i];
    if (!row) {
      row = newConnRow();
      row.dataset.i = i;
      more.appendChild(row);
    }
    const v = connCells(connShown[i]);
    for (let j = 0; j < CONN_CELLS; j++) {
      if (row._v[j] === v[j]) continue;
      row.children[j].textContent = v[j];
      if (j === 0) row.children[0].title = v[0];
    }
    row._v = v;
  }
  body.appendChild(more);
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
  const row = e.target.closest(".ctbl-row[data-i]");
  const c = row && connShown[Number(row.dataset.i)];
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
