/*
 * Builds the JavaScript through which the page and the shell talk, by filling four tokens in a
 * fixed template. In the page, invoke posts a JSON text holding cmd and args to the native handler
 * and settles its promise from the reply: an envelope with "err" rejects, any other resolves with
 * "ok". Events go the other way: listen files handlers in a map by event name, and deliver, the
 * function behind the hook, walks that map for a batch of [name, payload] pairs. Where the native
 * handler is absent the script returns early and defines nothing.
 */
#include "desktop/bridge_script.hpp"

#include "base/json_text.hpp"

namespace mirval {
namespace {

// Everything the page's scripts could replace later (JSON, Promise, the handler) is taken
// here, before they run. A rejection carries the shell's text itself, never an Error object.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[@HANDLER@];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify, parse = JSON.parse, P = Promise;
  const hasOwn = Object.prototype.hasOwnProperty;
  const errorText = (e) => (e !== null && typeof e === "object" && "message" in e ? String(e.message) : String(e));
  const listeners = new Map();

  function invoke(command, args) {
    return new P((resolve, reject) => {
      let message;
      try {
        message = stringify({ cmd: String(command), args: args === undefined ? {} : args });
      } catch (e) {
        reject(errorText(e));
        return;
      }
      post(message).then((reply) => {
        let envelope;
        try {
          envelope = parse(reply);
        } catch (e) {
          reject("the shell sent an unreadable answer");
          return;
        }
        if (hasOwn.call(envelope, "err")) reject(envelope.err);
        else resolve(envelope.ok);
      }, (e) => reject(errorText(e)));
    });
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return P.reject("listen needs a handler function");
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return P.resolve(() => { set.delete(entry); });
  }

  function getVersion() {
    return P.resolve(@VERSION@);
  }

  function deliver(batch) {
    for (const [name, payload] of batch) {
      const set = listeners.get(name);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try {
          entry({ payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    }
  }

  const fixed = { writable: false, configurable: false };
  Object.defineProperty(window, @GLOBAL@, { ...fixed, enumerable: true,
                                            value: Object.freeze({ invoke, listen, getVersion }) });
  Object.defineProperty(window, @HOOK@, { ...fixed, enumerable: false, value: Object.freeze(deliver) });
})();
)JS";

// The token must not be empty: an empty one matches at every position and the loop would never
// end.
void replace(std::string& text, std::string_view token, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains its own token is not
  // expanded again.
  for (std::size_t at = 0; (at = text.find(token, at)) != std::string::npos; at += value.size())
    text.replace(at, token.size(), value);
}

// A JSON string brings its own quotes and escapes, so the template leaves its tokens bare:
// handlers[@HANDLER@] becomes handlers["mirval"].
std::string js_string(std::string_view text) { return json_string_text(text); }

}  // namespace

// Only the version differs between calls. The other values are the constants GtkPageBridge also
// uses to register its handler and to call the hook, so both sides change together.
std::string bridge_script(std::string_view version) {
  std::string script(kScript);
  replace(script, "@HANDLER@", js_string(kBridgeHandlerName));
  replace(script, "@VERSION@", js_string(version));
  replace(script, "@GLOBAL@", js_string(kBridgeGlobal));
  replace(script, "@HOOK@", js_string(kEventHook));
  return script;
}

}  // namespace mirval
