// The settings and general screens.

function renderTools() {
  setText("toolVer", S.version || "—");
  const st = $("toolState");
  if (st) {
    st.textContent = S.running ? "运行中" : "未运行";
    st.classList.toggle("on", S.running);
  }
  const dir = $("toolDir");
  if (dir) {
    dir.textContent = S.dir || "—";
    dir.title = S.dir || "";
  }
  renderLan();
}

function renderGeneral() {}

function renderLan() {}

async function refreshPortCard() {}
