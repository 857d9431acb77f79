// The script injected into the application's own page (its top frame only) before any of its
// scripts run. It gives the page
//   window.__KZ__.invoke(command, args) -> Promise   (rejects with the core's error value)
//   window.__KZ__.listen(channel, handler) -> unlisten function
// and receives core events through window.__KZ__.__emit(channel, payload).
//
// Every message carries the window's bridge key, which only this script knows (it is made
// afresh for each window and kept in the script's closure): a document the script was not
// injected into cannot speak to the core even though the message handler is visible to it.
//
// No other script may see the key on its way out either: the page's scripts (and those of a
// same-origin frame, which can reach the page's globals) may put setters on Object.prototype or
// replace Object.assign, JSON.stringify or the handler's postMessage. So each message is an
// object without a prototype, filled by plain assignment (which finds no setter to call), and it
// is handed over by a postMessage bound when this script first runs, before any page script.
// The script is strict, so no function of the page can reach its calls' arguments through
// `caller` or `arguments`.
#pragma once

#include <string>
#include <string_view>

namespace kz::shell {

inline constexpr const char* kBridgeHandlerName = "kzipc";
inline constexpr std::string_view kBridgeKeySlot = "__KZ_BRIDGE_KEY__";

inline constexpr std::string_view kBridgeScriptTemplate = R"JS((() => {
  'use strict';
  if (window.__KZ__) return;
  const key = '__KZ_BRIDGE_KEY__';
  const handler = window.webkit.messageHandlers.kzipc;
  const send = handler.postMessage.bind(handler);
  const bare = Object.create;
  const text_of = String;
  const post = (command, args) => {
    const message = bare(null);
    message.cmd = command;
    message.args = args;
    message.key = key;
    return send(message);
  };
  const listeners = new Map();
  const api = {
    invoke(command, args) {
      return post(text_of(command), args === undefined ? {} : args).then((text) => {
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

// The bridge script with the window's key (hexadecimal digits only) in its slot.
inline std::string bridge_script(std::string_view key) {
  std::string script(kBridgeScriptTemplate);
  script.replace(script.find(kBridgeKeySlot), kBridgeKeySlot.size(), key);
  return script;
}

}  // namespace kz::shell
