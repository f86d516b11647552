// The window shell's script object, put into every page as its first script. The page server
// appends the call "(config)" with {key, service: {name: address}, windows: {label: page}}.
//
//   __QV__.invoke(cmd, args)            -> Promise: the command's JSON answer, or rejects with its
//                                          error text
//   __QV__.event.listen(name, handler)  -> Promise of an unlisten function; handler({event, payload})
//   __QV__.event.once(name, handler), __QV__.event.emit(name, payload), emitTo(label, name, payload)
//   __QV__.window.getCurrent()          -> this page's window: label; close, hide, minimize,
//                                          setFocus, show, startDragging, toggleMaximize; the
//                                          queries isVisible, isMinimized, isMaximized, isFocused,
//                                          innerPosition, outerPosition, innerSize, outerSize,
//                                          scaleFactor, title; onDragDropEvent(handler) with
//                                          handler({payload: {type, paths, position}})
//   __QV__.service                      -> the addresses of the service's own sites that pages reach
//                                          by themselves: resource_host, sub_site
//
// An element with the attribute data-qv-drag-region drags the window when pressed.
(function (cfg) {
  "use strict";
  if (window.__QV__) return;

  function pageLabel() {
    var here = location.pathname.replace(/^\//, "") + location.search;
    for (var label in cfg.windows) if (cfg.windows[label] === here) return label;
    return "main";
  }
  var LABEL = pageLabel();

  function post(path, body, keepalive) {
    return fetch(path, {
      method: "POST",
      credentials: "same-origin",
      keepalive: !!keepalive,
      headers: { "Content-Type": "application/json", "X-Qv-Key": cfg.key },
      body: JSON.stringify(body),
    }).then(
      function (res) {
        return res.text().then(function (text) {
          var answer;
          try {
            answer = JSON.parse(text);
          } catch (e) {
            throw text || "原生调用失败：HTTP " + res.status;
          }
          if (!answer || answer.ok !== true) throw answer && typeof answer.error === "string" ? answer.error : "操作失败";
          return answer.value;
        });
      },
      function (e) {
        throw "原生调用失败：" + (e && e.message ? e.message : String(e));
      }
    );
  }

  function invoke(cmd, args) {
    return post("/__qv/invoke", { cmd: String(cmd), args: args === undefined ? {} : args, window: LABEL });
  }

  // One event stream per page, opened when the first listener comes.
  var listeners = {};
  var nextId = 1;
  var source = null;
  function ensureStream() {
    if (source) return;
    source = new EventSource("/__qv/events?window=" + encodeURIComponent(LABEL));
    source.onmessage = function (m) {
      var e;
      try {
        e = JSON.parse(m.data);
      } catch (err) {
        return;
      }
      var set = listeners[e.event];
      if (!set) return;
      Object.keys(set).forEach(function (id) {
        var h = set[id];
        if (h) h({ event: e.event, id: Number(id), payload: e.payload });
      });
    };
  }
  function listen(name, handler) {
    ensureStream();
    var id = nextId++;
    (listeners[name] = listeners[name] || {})[id] = handler;
    return Promise.resolve(function unlisten() {
      if (listeners[name]) delete listeners[name][id];
    });
  }
  function once(name, handler) {
    var off = null;
    var p = listen(name, function (e) {
      if (off) off();
      handler(e);
    });
    p.then(function (f) {
      off = f;
    });
    return p;
  }
  var event = {
    listen: listen,
    once: once,
    emit: function (name, payload) {
      return post("/__qv/emit", { event: String(name), payload: payload === undefined ? null : payload });
    },
    emitTo: function (target, name, payload) {
      return post("/__qv/emit", { target: String(target), event: String(name), payload: payload === undefined ? null : payload });
    },
  };

  function op(name, args) {
    return post("/__qv/window", { window: LABEL, op: name, args: args || {} });
  }
  var current = {
    label: LABEL,
    close: function () { return op("close"); },
    hide: function () { return op("hide"); },
    minimize: function () { return op("minimize"); },
    setFocus: function () { return op("set_focus"); },
    show: function () { return op("show"); },
    startDragging: function () { return op("start_dragging"); },
    toggleMaximize: function () { return op("toggle_maximize"); },
    // Not granted to the pages; the shell refuses them.
    setSize: function (w, h) { return op("set_size", { width: w, height: h }); },
    setPosition: function (x, y) { return op("set_position", { x: x, y: y }); },
    setAlwaysOnTop: function (on) { return op("set_always_on_top", { on: !!on }); },
    isVisible: function () { return op("is_visible"); },
    isMinimized: function () { return op("is_minimized"); },
    isMaximized: function () { return op("is_maximized"); },
    isFocused: function () { return op("is_focused"); },
    innerPosition: function () { return op("inner_position"); },
    outerPosition: function () { return op("outer_position"); },
    innerSize: function () { return op("inner_size"); },
    outerSize: function () { return op("outer_size"); },
    scaleFactor: function () { return op("scale_factor"); },
    title: function () { return op("title"); },
    listen: function (name, handler) { return listen(name, handler); },
    onDragDropEvent: function (handler) {
      return listen("qv://drag-drop", function (e) { handler({ event: e.event, id: e.id, payload: e.payload }); });
    },
  };

  // The host learns when the page has loaded, when it goes (its window closed, or reloaded) and when
  // its window gains or loses the focus.
  function report(what, keepalive) {
    post("/__qv/page", { window: LABEL, event: what, url: location.href }, keepalive).catch(function () {});
  }
  window.addEventListener("load", function () { report("Finished"); });
  window.addEventListener("pagehide", function () { report("closed", true); });
  window.addEventListener("pageshow", function (e) { if (e.persisted) report("Finished"); });
  window.addEventListener("focus", function () { report("focus"); });
  window.addEventListener("blur", function () { report("blur"); });
  document.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return;
    var region = e.target.closest("[data-qv-drag-region]");
    if (region && !e.target.closest("button, input, textarea, select, a")) current.startDragging().catch(function () {});
  });

  Object.defineProperty(window, "__QV__", {
    value: Object.freeze({
      invoke: invoke,
      event: Object.freeze(event),
      window: Object.freeze({ getCurrent: function () { return current; } }),
      service: Object.freeze(Object.assign({}, cfg.service)),
    }),
    writable: false,
    configurable: false,
  });
})
