#pragma once
// JSON rules shared by every subsystem:
//  - records with a declared field order (Config, GroqRequest, CrmToken) use `OrderedJson`, so
//    their members come out in declaration order;
//  - generic values (update answer, knowledge-base listings) use `Json`, whose object keys come
//    out in byte order.
// Text that enters JSON from outside (segments, HTTP bodies, files) is repaired to valid UTF-8
// first; `dump_json` never throws on text.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Serialises compactly; invalid UTF-8 in strings is replaced by U+FFFD instead of throwing.
inline std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
inline std::string dump_json(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The JSON reader stops at a raw NUL byte as if the text ended there, so anything after it would
// pass unread. A raw NUL is never valid JSON (inside a string it must be escaped), so readers of
// outside text refuse it first. The position of the first one, if any.
inline std::optional<std::size_t> raw_nul_position(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

}  // namespace kiv
