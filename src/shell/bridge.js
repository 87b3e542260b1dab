// The page side of the bridge, injected at document start into our own page. The shell embeds
// this file at build time; the page's browser tests load the same file over a stub handler.
//
// invoke(cmd, args) posts JSON.stringify({cmd, args}) to the "ipc" handler; the host answers with
// {"ok":true,"value":V} or {"ok":false,"error":E}, unwrapped here into resolve or reject.
// callback(fn) registers fn under a numeric id that the host calls through deliver(id, value).
(function () {
  "use strict";
  if (window.__ipc) return;
  var webkit = window.webkit;
  var callbacks = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var body;
    try {
      body = JSON.stringify({ cmd: cmd, args: args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    var handler = webkit && webkit.messageHandlers && webkit.messageHandlers.ipc;
    if (!handler) return Promise.reject("the host bridge is not available");
    return handler.postMessage(body).then(
      function (text) {
        var r = JSON.parse(text);
        if (r.ok) return r.value;
        throw r.error;
      },
      function (e) {
        throw String(e && e.message !== undefined ? e.message : e);
      });
  }
  function callback(fn) {
    var id = nextId++;
    callbacks.set(id, fn);
    return id;
  }
  function deliver(id, value) {
    var fn = callbacks.get(id);
    if (fn) fn(value);
  }
  Object.defineProperty(window, "__ipc", {
    value: Object.freeze({ invoke: invoke, callback: callback, deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
