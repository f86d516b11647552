// The lines: the chosen group's members, switching, the latency test and sorting.

async function loadNodes() {
  let map;
  try {
    map = await inv("nodes_list");
  } catch (e) {
    S.nodes = [];
    return;
  }
  const pick = chooseLines(map);
  if (pick === "empty") {
    S.nodes = [];
    S.group = "";
    return;
  }
  if (!pick) return;
  S.group = pick.group;
  S.nodes = pick.nodes;
  S.curNode = pick.now;
  setText("nodeName", S.curNode || "未选择");
  drawLineInfo();
}

function drawLineInfo() {
  if (!S.curNode) return setText("lineInfo", "还没有线路");
  const v = S.lat[S.curNode];
  setText("lineInfo", S.curNode + (v > 0 ? " · " + v + " ms" : ""));
}

function renderNodes() {
  const box = $("ndList");
  if (!S.nodes.length) {
    box.innerHTML = '<div class="empty"><div class="empty-t">还没有线路</div><div class="empty-s">先在「订阅」里导入一条订阅</div></div>';
    return;
  }
  let html = '<div class="list-h">共 ' + S.nodes.length + " 条 · 点一下切换</div>";
  S.nodes.forEach((name, i) => {
    const cur = name === S.curNode;
    const l = latLabel(S.lat[name]);
    html +=
      '<button type="button" class="item' + (cur ? " cur" : "") + '" data-i="' + i + '">' +
      '<span class="mark"></span><span class="item-n">' + esc(name) + "</span>" +
      '<span class="lat ' + l.cls + '">' + esc(l.text) + "</span></button>";
  });
  box.innerHTML = html;
}

async function pickNode(name) {
  if (name === S.curNode) return;
  const prev = S.curNode;
  const take = (n) => {
    S.curNode = n;
    setText("nodeName", n || "未选择");
    renderNodes();
    drawLineInfo();
  };
  take(name);
  try {
    await inv("node_select", { group: S.group, name });
    toast("已切换到 " + name, 1500);
    if (S.connected) {
      setTimeout(refreshIp, 900);
      checkSites();
    }
  } catch (e) {
    take(prev || "");
    toast(errText(e), 2600);
  }
}

async function openNodes() {
  await loadNodes();
  showPage("nodes");
  if (!S.nodes.length) {
    setTimeout(async () => {
      await loadNodes();
      if (S.page === "nodes") renderNodes();
    }, 1500);
  }
}

async function speedTest() {
  if (!S.nodes.length) return toast("还没有线路", 1800);
  const run = ++S.speedRun;
  S.testing = true;
  $("ndSpeed").classList.add("on");
  S.lat = {};
  renderNodes();
  drawLineInfo();
  const queue = S.nodes.slice();
  const worker = async () => {
    while (queue.length) {
      if (run !== S.speedRun) return;
      const name = queue.shift();
      let v;
      try {
        v = Number(await inv("speed_test_node", { name }));
        if (!isFinite(v)) v = 0;
      } catch (e) {
        v = -1;
      }
      if (run !== S.speedRun) return;
      S.lat[name] = v;
      renderNodes();
      drawLineInfo();
    }
  };
  await Promise.all([worker(), worker(), worker(), worker()]);
  if (run !== S.speedRun) return;
  S.testing = false;
  $("ndSpeed").classList.remove("on");
  renderNodes();
  const good = Object.values(S.lat).filter((v) => v > 0).length;
  toast(good ? "测速完成 · " + good + " 条有结果" : "全部超时", 2000);
}

function sortNodes() {
  if (!S.nodes.length) return toast("还没有线路", 1800);
  S.nodes = sortLines(S.nodes, S.lat);
  renderNodes();
  toast("已按延迟从低到高排序", 1500);
}

$("ndList").addEventListener("click", (e) => {
  const row = e.target.closest(".item");
  if (row) pickNode(S.nodes[Number(row.dataset.i)]);
});
$("rowNode").addEventListener("click", () => openNodes());
$("ndBack").addEventListener("click", () => showPage("home"));
$("ndSpeed").addEventListener("click", () => speedTest());
$("ndSort").addEventListener("click", () => sortNodes());
