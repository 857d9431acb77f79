// The script injected into the page before any of its own scripts run. It gives the page
//   window.__KZ__.invoke(command, args) -> Promise   (rejects with the core's error value)
//   window.__KZ__.listen(channel, handler) -> unlisten function
// and receives core events through window.__KZ__.__emit(channel, payload).
#pragma once

namespace kz::shell {

inline constexpr const char* kBridgeHandlerName = "kzipc";

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__KZ__) return;
  const post = (message) => window.webkit.messageHandlers.kzipc.postMessage(message);
  const listeners = new Map();
  const api = {
    invoke(command, args) {
      return post({ cmd: String(command), args: args === undefined ? {} : args }).then((text) => {
        // The core's answer comes as JSON text: {"ok": value} or {"err": value}.
        let r;
        try {
          r = typeof text === 'string' ? JSON.parse(text) : text;
        } catch (e) {
          throw 'the core answered with malformed JSON';
        }
        if (r !== null && typeof r === 'object' && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
        return r === null || r === undefined ? null : r.ok;
      });
    },
    listen(channel, handler) {
      const set = listeners.get(channel) || new Set();
      set.add(handler);
      listeners.set(channel, set);
      return () => set.delete(handler);
    },
    __emit(channel, payload) {
      const set = listeners.get(channel);
      if (!set) return;
      for (const handler of [...set]) {
        try { handler({ event: channel, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__KZ__', { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

}  // namespace kz::shell
