#pragma once
// Unicode white space (the White_Space property) in UTF-8 text. Bytes that do not form a
// well-formed sequence are never white space: they stay part of the text around them, so a
// trim or a split never cuts a broken sequence apart or drops it.

#include <unicode/umachine.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kiv {

// The code point that starts at byte `at` and the position after it. An ill-formed sequence
// reads as a negative value, and the position moves past its maximal subpart.
std::pair<UChar32, std::size_t> next_code_point(std::string_view text, std::size_t at);

// True for the code points with the White_Space property; false for negative values.
bool is_white_space(UChar32 c);

// The byte range of `text` left after removing white space at both ends.
std::string_view trim_white_space(std::string_view text);

// The pieces of `text` between runs of white space, in order; never an empty piece.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace kiv
