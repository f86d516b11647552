(function () {
  var B = window.__QV__;
  var ver = document.getElementById("ver");
  if (!B) {
    ver.textContent = "没有原生桥";
    return;
  }
  B.invoke("app_version").then(
    function (v) { ver.textContent = String(v); },
    function (e) { ver.textContent = String(e); ver.className = "err"; }
  );
})();
