#pragma once
#include <string>
#include <string_view>

namespace kiv {

// The text in double quotes with quotes, backslashes and control characters escaped, so that a
// value shown in a diagnostic line or an error description stays one readable line.
std::string debug_quote(std::string_view text);

}  // namespace kiv
