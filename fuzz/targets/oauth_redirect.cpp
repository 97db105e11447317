// The browser's redirect as the sign-in's loopback listener reads it: the request head, the target
// in its first line, the query, and the "code", "state" and "error" values in that query.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "crm/signin.h"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// Every byte but letters and digits as %XX, so decoding must give back exactly `value`.
std::string percent_encode_all(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9')) {
      out.push_back(c);
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      out += escape;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv::crm;
  const std::string head(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string_view> target = request_line_target(head);
  if (!target) return 0;
  // The target is a non-empty piece of the first line, which ends at the first CRLF.
  require(!target->empty());
  require(target->data() >= head.data() &&
          target->data() + target->size() <= head.data() + head.find("\r\n"));

  const std::optional<std::string_view> query = redirect_query(*target);
  require(query.has_value() == (target->find('?') != std::string_view::npos));
  if (!query) return 0;
  require(query->find('?') == std::string_view::npos);

  for (const std::string_view key : {"code", "state", "error"}) {
    const std::optional<std::string> value = query_value(*query, key);
    if (!value) continue;
    // A value reaches the token request and the state comparison; it is always valid UTF-8 and
    // decoding never makes it longer.
    require(kiv::is_valid_utf8(*value));
    require(value->size() <= query->size());
    // The same value written with every byte escaped decodes back to itself.
    const std::string again = std::string(key) + "=" + percent_encode_all(*value);
    require(query_value(again, key) == value);
  }
  require(parse_code_from_query(*query) == query_value(*query, "code"));
  return 0;
}
