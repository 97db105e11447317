#include "base/utf8.h"

#include <cstdint>

namespace kiv {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the length of the maximal
// ill-formed subpart that must be replaced by one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return !first_utf8_fault(text).has_value(); }

std::optional<Utf8Fault> first_utf8_fault(std::string_view text) {
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      // A sequence cut short by the end of the text is incomplete rather than ill-formed.
      const bool cut_short = i + bad >= text.size() && bad > 0 &&
                             static_cast<std::uint8_t>(text[i]) >= 0xC2 &&
                             static_cast<std::uint8_t>(text[i]) <= 0xF4;
      return Utf8Fault{i, cut_short ? 0 : bad};
    }
    i += n;
  }
  return std::nullopt;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, bad = 0;
  while (i < text.size()) {
    std::size_t n = sequence_length(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kiv
