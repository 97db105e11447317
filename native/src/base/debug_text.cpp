#include "base/debug_text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kiv {
namespace {

// The lead byte of the UTF-8 form of U+0080 to U+00BF; U+0080 to U+009F are the C1 controls.
constexpr unsigned char kC1LeadByte = 0xC2;
constexpr unsigned char kC1Last = 0x9F;

bool is_c1_control(std::string_view text, std::size_t at) {
  return static_cast<unsigned char>(text[at]) == kC1LeadByte && at + 1 < text.size() &&
         static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[at + 1]) <= kC1Last;
}

// The bytes that may need an escape. Diagnostic lines carry whole documents, so the common case
// (nothing to escape) must cost little more than a copy: plain text is passed over sixteen bytes
// at a time (block_may_need_escape), and only a block that holds one of these bytes is looked at
// byte by byte.
constexpr std::array<bool, 256> kMayNeedEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table[0x7F] = true;
  table['\\'] = true;
  table['"'] = true;
  table[kC1LeadByte] = true;
  return table;
}();

bool needs_escape(std::string_view text, std::size_t at, bool quotes) {
  const auto u = static_cast<unsigned char>(text[at]);
  if (!kMayNeedEscape[u]) return false;
  if (u == '"') return quotes;
  if (u == kC1LeadByte) return is_c1_control(text, at);
  return true;
}

void append_code_point(std::string& out, unsigned value) {
  char escape[12];
  std::snprintf(escape, sizeof escape, "\\u{%x}", value);
  out += escape;
}

// Sixteen bytes at once; GCC and Clang turn the operations on it into the machine's vector
// instructions.
using Block = unsigned char __attribute__((vector_size(16)));

// Whether any of the sixteen bytes from `bytes` on may need an escape (see kMayNeedEscape).
bool block_may_need_escape(const char* bytes) {
  Block block;
  std::memcpy(&block, bytes, sizeof block);
  const auto marks =
      (block < 0x20) | (block == 0x7F) | (block == '\\') | (block == '"') | (block == kC1LeadByte);
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

void append_escaped(std::string& out, std::string_view text, bool quotes) {
  out.reserve(out.size() + text.size());
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t at = 0;
  while (at < text.size()) {
    // Plain text is passed over a block at a time.
    if (at + sizeof(Block) <= text.size() && !block_may_need_escape(text.data() + at)) {
      at += sizeof(Block);
      continue;
    }
    if (!needs_escape(text, at, quotes)) {
      ++at;
      continue;
    }
    out.append(text.substr(plain, at - plain));
    const char c = text[at];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) == kC1LeadByte) {
          ++at;
          append_code_point(out, static_cast<unsigned char>(text[at]));
        } else {
          append_code_point(out, static_cast<unsigned char>(c));
        }
    }
    ++at;
    plain = at;
  }
  out.append(text.substr(plain));
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string debug_escape(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

void append_debug_escaped(std::string& out, std::string_view text) {
  append_escaped(out, text, false);
}

}  // namespace kiv
