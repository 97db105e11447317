#include "base/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kiv {

std::pair<UChar32, std::size_t> next_code_point(std::string_view text, std::size_t at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto next = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_NEXT(bytes, next, length, c);
  return {c, static_cast<std::size_t>(next)};
}

bool is_white_space(UChar32 c) {
  // Long transcripts are split on every append, and nearly all of their code points are ASCII:
  // those are answered here without a call into ICU (its White_Space set in ASCII is exactly
  // these six). Negative values fall through to false as well.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto [c, next] = next_code_point(text, begin);
    if (!is_white_space(c)) break;
    begin = next;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto start = static_cast<std::int32_t>(begin);
  auto end = static_cast<std::int32_t>(text.size());
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!is_white_space(c)) break;
    end = previous;
  }
  return text.substr(begin, static_cast<std::size_t>(end) - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, next] = next_code_point(text, at);
    const bool space = is_white_space(c);
    if (space && in_piece) {
      pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!space && !in_piece) {
      start = at;
      in_piece = true;
    }
    at = next;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace kiv
