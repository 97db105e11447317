#include "shell/script_interface.h"

namespace kiv::shell {

// The object offers exactly the two operations the page takes: `invoke` and `listen`. Calls go
// through the script message handler as one JSON text and come back as a JSON envelope; events
// arrive through `__KIV_EVENT__`, which is not enumerable and cannot be replaced.
const char* const kScriptObjectSource = R"JS((() => {
  'use strict';
  if (window.__KIV__) return;
  const channel = window.webkit.messageHandlers.kiv;
  const listeners = new Map();  // event name -> Map(registration id -> handler)
  let nextId = 1;
  const asText = (e) => String(e && e.message !== undefined ? e.message : e);

  const invoke = (name, args) => {
    let request;
    try {
      request = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return channel.postMessage(request).then(
      (reply) => {
        const envelope = JSON.parse(reply);
        if (envelope.ok) return envelope.value;
        throw envelope.error;
      },
      (e) => { throw asText(e); });
  };

  const listen = (event, handler) => {
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const registered = listeners.get(name);
      if (!registered) return;
      registered.delete(id);
      if (registered.size === 0) listeners.delete(name);
    };
    return Promise.resolve(unlisten);
  };

  const deliver = (name, payload) => {
    const registered = listeners.get(name);
    if (!registered) return;  // nobody listens: the event is dropped
    for (const handler of Array.from(registered.values())) {
      try {
        handler({ payload });
      } catch (e) {
        console.error(e);
      }
    }
  };

  Object.defineProperty(window, '__KIV__', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__KIV_EVENT__', { value: deliver });
})();
)JS";

std::optional<CommandCall> parse_command_message(std::string_view text) {
  bool too_deep = false;
  // The depth is that of the enclosing containers; a container that would go past the limit is
  // dropped before it is built, and the message is refused below.
  const Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxCommandMessageDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json request = Json::parse(text, limit, false);
  if (too_deep || !request.is_object()) return std::nullopt;
  const auto name = request.find("name");
  if (name == request.end() || !name->is_string()) return std::nullopt;
  CommandCall call;
  call.name = name->get<std::string>();
  if (const auto args = request.find("args"); args != request.end()) {
    call.payload = std::move(*args);
  }
  return call;
}

std::string js_json(const Json& value) {
  std::string text = dump_json(value);
  // The serialised text is valid UTF-8, so E2 80 A8/A9 can only be the two separators.
  static constexpr std::string_view kLead = "\xE2\x80";
  size_t at = text.find(kLead);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  size_t done = 0;
  for (; at != std::string::npos; at = text.find(kLead, at + 1)) {
    if (at + 2 >= text.size()) break;
    const char last = text[at + 2];
    if (last != '\xA8' && last != '\xA9') continue;
    out.append(text, done, at - done);
    out += last == '\xA8' ? "\\u2028" : "\\u2029";
    done = at + 3;
    at += 2;
  }
  out.append(text, done, std::string::npos);
  return out;
}

std::string event_script(const std::string& name, const Json& payload) {
  return "window.__KIV_EVENT__ && window.__KIV_EVENT__(" + js_json(Json(name)) + ", " +
         js_json(payload) + ");";
}

std::string reply_envelope(const Result<CommandAnswer>& result) {
  // The answer's text is spliced in as it is: placing it in a generic envelope object would sort
  // an ordered record's keys.
  if (result.ok()) return "{\"ok\":true,\"value\":" + result.value().text() + "}";
  Json envelope = Json::object();
  envelope["ok"] = false;
  envelope["error"] = result.error();
  return dump_json(envelope);
}

}  // namespace kiv::shell
