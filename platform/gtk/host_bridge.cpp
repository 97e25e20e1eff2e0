/*
 * Builds the text that crosses between host and page: the start-up script that defines invoke and
 * listen, the reader of call messages, and the script that delivers one event. A call arrives as
 * the JSON text [command, arguments], an answer goes back as JSON text that the page parses, and
 * an event is written into a script call as two ASCII-only JSON literals.
 */
#include "platform/gtk/host_bridge.h"

namespace lumbra::host {

namespace {

// Globals the page could replace are captured before it runs. Arguments and
// answers cross as JSON text so numbers and strings arrive exactly as written.
constexpr std::string_view PAGE_SCRIPT = R"js((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.lumbra;
  const stringify = JSON.stringify, parse = JSON.parse;
  const listeners = new Map();
  const asText = (e) => (typeof e === 'string' ? e : String(e && e.message !== undefined ? e.message : e));
  const host = {
    invoke(cmd, args) {
      let message;
      try {
        message = stringify([String(cmd), args === undefined ? null : args]);
      } catch (e) {
        return Promise.reject(asText(e));
      }
      return channel.postMessage(message).then((text) => parse(text), (e) => { throw asText(e); });
    },
    listen(event, handler) {
      const name = String(event);
      const entry = { handler };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      return Promise.resolve(() => { listeners.get(name).delete(entry); });
    },
    __deliver(event, payload) {
      for (const entry of [...(listeners.get(event) || [])]) {
        try { entry.handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__LUMBRA_HOST__', { value: Object.freeze(host), enumerable: true });
})();
)js";

// ASCII-only JSON is a valid script literal whatever the text holds.
std::string script_literal(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

std::string_view page_script() {
  return PAGE_SCRIPT;
}

std::optional<Call> read_call(std::string_view message) {
  auto read = read_json(message, false);
  // Anything but a two-item array whose first item is a string is refused; the second item may be
  // any JSON, and it is null when the page passed undefined.
  if (!read || !read.value->is_array() || read.value->size() != 2 || !(*read.value)[0].is_string())
    return std::nullopt;
  return Call{(*read.value)[0].get<std::string>(), std::move((*read.value)[1])};
}

std::string delivery_script(std::string_view event, const Json& payload) {
  std::string script = "window.__LUMBRA_HOST__.__deliver(";
  script += script_literal(Json(std::string(event)));
  script += ',';
  script += script_literal(payload);
  script += ");";
  return script;
}

}  // namespace lumbra::host
