// Theme before the first paint: stored choice, else light only on a phone that prefers it.
(function () {
  var mobile = typeof window.AndroidBridge !== "undefined";
  var t = null;
  try { t = localStorage.getItem("qvr.theme"); } catch (e) {}
  if (t !== "light" && t !== "dark") {
    var light = false;
    try { light = window.matchMedia("(prefers-color-scheme: light)").matches; } catch (e) {}
    t = mobile && light ? "light" : "dark";
  }
  document.documentElement.setAttribute("data-theme", t);
})();
