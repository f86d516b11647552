// Start-up diagnostics: stages in the window title, every uncaught error as a red bar.
window.__stage = function (m) {
  document.title = "QuillvaneClash｜" + m;
};
window.addEventListener("error", function (ev) {
  var msg = ((ev && ev.message) || "") + " @" + ((ev && ev.lineno) || 0);
  document.title = "ERR " + msg;
  var add = function () {
    var box = document.getElementById("errBars");
    if (!box) {
      box = document.createElement("div");
      box.id = "errBars";
      box.style.cssText = "position:fixed;left:0;right:0;bottom:0;z-index:2147483647;";
      document.body.appendChild(box);
    }
    var bar = document.createElement("div");
    bar.style.cssText = "background:#C62A2F;color:#fff;font:12px/1.5 monospace;white-space:pre-wrap;" +
      "padding:6px 10px;border-top:1px solid rgba(255,255,255,.25);";
    bar.textContent = "脚本错误：" + msg;
    box.appendChild(bar);
  };
  if (document.body) add();
  else document.addEventListener("DOMContentLoaded", add);
});
