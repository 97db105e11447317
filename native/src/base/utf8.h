#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Returns `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as the
// Unicode standard recommends), so the result is always valid UTF-8.
std::string repair_utf8(std::string_view text);

// Where the first ill-formed sequence of a text starts. `length` is the length of its maximal
// ill-formed subpart (1 to 3), or 0 when the text ends in the middle of a sequence.
struct Utf8Fault {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view text);

}  // namespace kiv
