#pragma once
// JSON rules shared by every subsystem:
//  - records with a declared field order (Config, GroqRequest, CrmToken) use `OrderedJson`, so
//    their members come out in declaration order;
//  - generic values (update answer, knowledge-base listings) use `Json`, whose object keys come
//    out in byte order.
// Text that enters JSON from outside (segments, HTTP bodies, files) is repaired to valid UTF-8
// first; `dump_json` never throws on text.

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace kiv
