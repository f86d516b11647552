// Layout self-report (on request) and the eight resize zones of the frameless window.
window.addEventListener("load", () => {
  let diag = null;
  try {
    diag = localStorage.getItem("qvr.diag");
  } catch (e) {}
  if (IS_PANEL || diag !== "1") return;
  setTimeout(() => {
    const m = document.querySelector(".main");
    if (!m) return;
    DIAG("D:layout content=" + m.scrollHeight + " view=" + m.clientHeight);
    raw("log_layout", { content: m.getBoundingClientRect().height, viewport: m.clientHeight, scroll: m.scrollHeight }).catch(() => {});
  }, 600);
});

const RESIZE_DIRS = {
  "rz-n": "North", "rz-s": "South", "rz-w": "West", "rz-e": "East",
  "rz-nw": "NorthWest", "rz-ne": "NorthEast", "rz-sw": "SouthWest", "rz-se": "SouthEast",
};

function initResizeHandles() {
  for (const [cls, dir] of Object.entries(RESIZE_DIRS)) {
    const el = document.querySelector("." + cls);
    if (!el) continue;
    el.addEventListener("mousedown", (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      e.stopPropagation();
      raw("ui_resize", { dir }).catch(() => {});
    });
  }
}

if (IS_PANEL) document.documentElement.classList.add("is-panel");
else initResizeHandles();
