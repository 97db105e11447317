#pragma once
#include <string>
#include <string_view>

namespace kiv {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Returns `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends), so the result is always valid UTF-8.
std::string repair_utf8(std::string_view text);

}  // namespace kiv
