/*
 * Holds the source text of two scripts that run at document start, before any page script. The
 * bridge script keeps a map of pending calls keyed by a counter id: each call is posted as {id,
 * kind, name, args} through whichever channel it found, and the answer carrying that id settles
 * the call's promise. Event messages are routed by handler id to the callback that listen stored.
 * OPENER_SCRIPT only extends window.__BRIDGE__, so it does nothing unless the bridge script ran
 * first.
 */
#pragma once
// The two scripts the shell puts into every page before the page's own: the bridge, which creates
// window.__BRIDGE__ over the engine's message channel (WebKit's "dovra" message handler, or
// WebView2's chrome.webview), and the URL opener's addition. The shell's messages come back as
// {kind: "answer", id, ok, value} and {kind: "event", handler, event, payload}: through
// __BRIDGE_INTERNALS__.receive on WebKit, as web messages on WebView2.

namespace dovra::platform::shell {

// Running it twice has no effect because of the first guard. Call ids and handler ids come from
// the one counter: the first invoke gets id 1, and an answer {kind: "answer", id: 1, ok: false,
// value: "x"} rejects it with "x"; an answer whose id is not pending is dropped. A send that
// throws removes the pending entry and rejects with the error's text. listen stores the callback
// before asking the shell, removes it if that call is rejected, and otherwise resolves to an
// unlisten function. setProgressBar sends status "none" and progress 0 for missing fields.
inline constexpr const char BRIDGE_SCRIPT[] = R"JS((function () {
  'use strict';
  if (window.__BRIDGE__) return;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  // Taken now, before the page's own scripts could replace them.
  var webkitChannel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.dovra;
  var webviewChannel = window.chrome && window.chrome.webview;
  function send(message) {
    if (webkitChannel) webkitChannel.postMessage(message); else webviewChannel.postMessage(message);
  }
  function post(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        send({ id: id, kind: kind, name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  var internals = {
    receive: function (m) {
      if (!m || typeof m !== 'object') return;
      if (m.kind === 'answer') {
        var p = pending.get(m.id);
        if (!p) return;
        pending.delete(m.id);
        if (m.ok) p.resolve(m.value); else p.reject(m.value);
      } else if (m.kind === 'event') {
        var h = handlers.get(m.handler);
        if (h) h({ event: m.event, id: m.handler, payload: m.payload });
      }
    },
  };
  Object.defineProperty(window, '__BRIDGE_INTERNALS__', { value: Object.freeze(internals) });
  if (!webkitChannel && webviewChannel)
    webviewChannel.addEventListener('message', function (e) { internals.receive(e.data); });
  function invoke(cmd, args) { return post('invoke', cmd, args); }
  var core = { invoke: invoke };
  var event = {
    listen: function (name, cb) {
      var hid = nextId++;
      handlers.set(hid, cb);
      return invoke('plugin:event|listen', { event: String(name), handler: hid }).then(function () {
        return function () {
          handlers.delete(hid);
          return invoke('plugin:event|unlisten', { event: String(name), handler: hid });
        };
      }, function (e) { handlers.delete(hid); throw e; });
    },
    emit: function (name, payload) { return invoke('plugin:event|emit', { event: String(name), payload: payload }); },
  };
  function makeWindow(label) {
    return {
      label: label,
      close: function () { return invoke('plugin:window|close', { label: label }); },
      minimize: function () { return invoke('plugin:window|minimize', { label: label }); },
      startDragging: function () { return invoke('plugin:window|start_dragging', { label: label }); },
      setProgressBar: function (state) {
        state = state || {};
        return invoke('plugin:window|set_progress_bar', {
          label: label, status: state.status === undefined ? 'none' : String(state.status),
          progress: state.progress === undefined ? 0 : Number(state.progress) });
      },
      isVisible: function () { return invoke('plugin:window|is_visible', { label: label }); },
      innerSize: function () { return invoke('plugin:window|inner_size', { label: label }); },
      hide: function () { return invoke('plugin:window|hide', { label: label }); },
      setSize: function (size) { return invoke('plugin:window|set_size', { label: label, size: size }); },
    };
  }
  var current = makeWindow('main');
  var app = {
    getVersion: function () { return invoke('plugin:app|version'); },
    getName: function () { return invoke('plugin:app|name'); },
    getIdentifier: function () { return invoke('plugin:app|identifier'); },
  };
  Object.defineProperty(window, '__BRIDGE__', { value: {
    core: core, event: event, app: app,
    window: { getCurrentWindow: function () { return current; } },
  }, writable: false, configurable: false, enumerable: true });
})();
)JS";

// Adds openUrl, openPath and revealItemInDir to the existing bridge object, which is not frozen;
// it leaves an opener already present alone. Every argument is turned into a string with String()
// before it is sent.
inline constexpr const char OPENER_SCRIPT[] = R"JS((function () {
  'use strict';
  var b = window.__BRIDGE__;
  if (!b || b.opener) return;
  b.opener = {
    openUrl: function (url) { return b.core.invoke('plugin:opener|open_url', { url: String(url) }); },
    openPath: function (path) { return b.core.invoke('plugin:opener|open_path', { path: String(path) }); },
    revealItemInDir: function (path) { return b.core.invoke('plugin:opener|reveal_item_in_dir', { path: String(path) }); },
  };
})();
)JS";

}  // namespace dovra::platform::shell
