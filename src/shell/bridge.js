// The page side of the bridge, injected at document start into our own page. The shell embeds
// this file at build time; the page's browser tests load the same file over a stub handler.
//
// invoke(cmd, args) posts JSON.stringify({cmd, args}) to the "ipc" handler; the host answers with
// {"ok":true,"value":V} or {"ok":false,"error":E}, unwrapped here into resolve or reject.
// callback(fn) registers fn under a numeric id that the host calls through deliver(id, value).
//
// An answer or an event may carry "keys": how many key presses the window had handed to this
// document when the host sent it. The engine hands keys on one at a time while a message goes at
// once, so a message can come before keys the user typed before it (a stop from the tray while
// the last letters of a title are still on their way). Such a message waits here until the
// document has seen that many keydown events and handled the last of them, at most KEY_WAIT_MS;
// a key that never comes is not waited for again.
(function () {
  "use strict";
  if (window.__ipc) return;
  var webkit = window.webkit;
  var callbacks = new Map();
  var nextId = 1;
  var KEY_WAIT_MS = 2000;
  var keysSeen = 0;
  var keysMissed = 0;
  var waiting = [];  // {keys, run}, in the order they came
  var timed = null;
  var timer;
  function due(keys) {
    return !(typeof keys === "number" && keys > keysSeen + keysMissed);
  }
  function settle() {
    while (waiting.length && due(waiting[0].keys)) {
      var run = waiting.shift().run;
      try {
        run();
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    }
    if (!waiting.length) {
      clearTimeout(timer);
      timed = null;
    } else if (timed !== waiting[0]) {
      clearTimeout(timer);
      timed = waiting[0];
      timer = setTimeout(function () {
        keysMissed = timed.keys - keysSeen;
        settle();
      }, KEY_WAIT_MS);
    }
  }
  // Runs `run` once the keys are in; at once, in order, when nothing waits.
  function afterKeys(keys, run) {
    if (!waiting.length && due(keys)) return run();
    waiting.push({ keys: keys, run: run });
    settle();
  }
  // The window's own keys (not the page's made ones), counted first, in the capturing phase;
  // settled in a task of its own, after the key's input.
  window.addEventListener("keydown", function (e) {
    if (!e.isTrusted) return;
    keysSeen++;
    if (waiting.length) setTimeout(settle, 0);
  }, true);
  function unwrap(r) {
    if (r.ok) return r.value;
    throw r.error;
  }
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
        if (!waiting.length && due(r.keys)) return unwrap(r);
        return new Promise(function (resolve) { afterKeys(r.keys, resolve); }).then(function () { return unwrap(r); });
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
    var keys;
    if (value && typeof value === "object" && "keys" in value) {
      keys = value.keys;
      delete value.keys;
    }
    afterKeys(keys, function () {
      var fn = callbacks.get(id);
      if (fn) fn(value);
    });
  }
  Object.defineProperty(window, "__ipc", {
    value: Object.freeze({ invoke: invoke, callback: callback, deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
