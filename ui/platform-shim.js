// Bridge shim for a host that is not the desktop window shell. On the desktop (the shell's bridge is
// present) and in a plain browser (no AndroidBridge) it does nothing. On the Android host it builds a
// bridge of the shell's shape on top of the synchronous AndroidBridge.invoke(cmd, json).
(function (g) {
  "use strict";
  var NAME = "__QV__";
  var shell = g[NAME];
  if (shell && typeof shell.invoke === "function") return;
  var ab = g.AndroidBridge;
  if (!ab) return;
  g.__QVR_MOBILE__ = true;

  function answer(text) {
    var v;
    try {
      v = JSON.parse(text);
    } catch (e) {
      throw "原生返回不是合法 JSON";
    }
    if (v && typeof v === "object" && v.ok === false) throw v.error || "操作失败";
    if (v && typeof v === "object" && !Array.isArray(v) && Object.prototype.hasOwnProperty.call(v, "data")) return v.data;
    return v;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = ab.invoke(String(cmd), JSON.stringify(args === undefined || args === null ? {} : args));
      } catch (e) {
        reject("原生调用失败：" + ((e && e.message) || String(e)));
        return;
      }
      try {
        resolve(answer(text));
      } catch (msg) {
        reject(msg);
      }
    });
  }

  // No events arrive on this host: the update progress never comes.
  function noop() {
    return Promise.resolve(function () {});
  }
  g[NAME] = {
    invoke: invoke,
    event: { listen: noop, once: noop, emit: function () { return Promise.resolve(); } },
    window: { getCurrent: function () { return { label: "main", onDragDropEvent: noop }; } },
  };
  if (typeof module === "object" && module.exports) module.exports = g[NAME];
})(typeof window !== "undefined" ? window : globalThis);
