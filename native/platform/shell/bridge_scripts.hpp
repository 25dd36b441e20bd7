#pragma once
// The two scripts the shell puts into every page before the page's own: the bridge, which creates
// window.__BRIDGE__ over the "dovra" message handler, and the URL opener's addition. Answers come
// back through __BRIDGE_INTERNALS__.answer(id, ok, value) and events through
// __BRIDGE_INTERNALS__.event(handlerId, name, payload).

namespace dovra::platform::shell {

inline constexpr const char BRIDGE_SCRIPT[] = R"JS((function () {
  'use strict';
  if (window.__BRIDGE__) return;
  var pending = new Map();
  var handlers = new Map();
  var nextId = 1;
  function post(kind, name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        window.webkit.messageHandlers.dovra.postMessage(
          { id: id, kind: kind, name: String(name), args: args === undefined ? {} : args });
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  var internals = {
    answer: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    event: function (handlerId, name, payload) {
      var h = handlers.get(handlerId);
      if (h) h({ event: name, id: handlerId, payload: payload });
    },
  };
  Object.defineProperty(window, '__BRIDGE_INTERNALS__', { value: Object.freeze(internals) });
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
