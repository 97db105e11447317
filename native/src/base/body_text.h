#pragma once
// HTTP response bodies as text.

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// The body as UTF-8 text: charset from the Content-Type value (a WHATWG label), overridden by a
// byte-order mark, which is dropped; malformed input becomes U+FFFD. Never fails.
std::string decode_body_text(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace kiv
