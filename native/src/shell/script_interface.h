#pragma once
// The page side of the shell: the script object injected into the page and the JavaScript that
// delivers an event to it.

#include <optional>
#include <string>
#include <string_view>

#include "base/command_call.h"
#include "base/json.h"
#include "base/result.h"

namespace kiv::shell {

// Name of the script message handler the injected object posts its calls to.
inline constexpr const char* kMessageHandlerName = "kiv";

// Source of `window.__KIV__`, injected at document start into the top frame.
extern const char* const kScriptObjectSource;

// The page's arguments nest a few levels at most. A deeper message is refused while it is read:
// copying or comparing a JSON value recurses once per level, so a deep enough one would exhaust
// the stack.
inline constexpr int kMaxCommandMessageDepth = 64;

// A call as the page posts it: a JSON object with a string "name" and, optionally, "args" (an
// empty object when absent). Nothing for any other text, or one nested deeper than the limit.
// The call's `settle` is left empty.
std::optional<CommandCall> parse_command_message(std::string_view text);

// JSON text that is also a safe JavaScript expression: invalid UTF-8 is replaced by U+FFFD and
// U+2028/U+2029, which older engines treat as line ends inside string literals, are escaped.
std::string js_json(const Json& value);

// The script that hands one event to the page's listeners; `name` and `payload` enter it only
// JSON-encoded.
std::string event_script(const std::string& name, const Json& payload);

// The text a call's promise receives: {"ok":true,"value":...} or {"error":"...","ok":false}, so
// that a rejection reaches the page as a plain string. The answer is written out here, once, in
// its own key order.
std::string reply_envelope(const Result<CommandAnswer>& result);

}  // namespace kiv::shell
