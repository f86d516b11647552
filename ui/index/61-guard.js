// The page is an application window, not a web page: no browser menu, selection, dragging,
// reload, developer or zoom keys.
(function () {
  const editable = (t) => !!(t && t.closest && t.closest("input, textarea"));
  document.addEventListener("contextmenu", (e) => e.preventDefault(), true);
  document.addEventListener("selectstart", (e) => { if (!editable(e.target)) e.preventDefault(); }, true);
  document.addEventListener("dragstart", (e) => e.preventDefault(), true);
  document.addEventListener("keydown", (e) => {
    const k = e.key;
    const ctrl = e.ctrlKey || e.metaKey;
    const up = k.length === 1 ? k.toUpperCase() : k;
    const swallow =
      k === "F5" || k === "F12" ||
      (ctrl && (up === "R" || up === "P" || up === "U")) ||
      (ctrl && e.shiftKey && (up === "I" || up === "J" || up === "C")) ||
      (ctrl && (k === "+" || k === "-" || k === "=" || k === "0"));
    if (swallow) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);
  window.addEventListener("wheel", (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
  const quiet = () => {
    for (const el of document.querySelectorAll("input, textarea")) {
      el.setAttribute("autocomplete", "off");
      el.setAttribute("autocorrect", "off");
      el.setAttribute("autocapitalize", "off");
      el.setAttribute("spellcheck", "false");
    }
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", quiet);
  else quiet();
})();
