// The debug forms of outside text in diagnostic lines: every control character escaped, so that a
// line stays one line, and the text still readable whole.
#include "base/debug_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace kiv {
namespace {

// The escapes written out one byte at a time, as the rules read.
std::string reference_escape(const std::string& text, bool quotes) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    char escape[12];
    if (u == '"' && quotes) {
      out += "\\\"";
    } else if (u == '\\') {
      out += "\\\\";
    } else if (u == '\n') {
      out += "\\n";
    } else if (u == '\r') {
      out += "\\r";
    } else if (u == '\t') {
      out += "\\t";
    } else if (u == 0) {
      out += "\\0";
    } else if (u < 0x20 || u == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u{%x}", u);
      out += escape;
    } else if (u == 0xC2 && next >= 0x80 && next <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u{%x}", next);
      out += escape;
      ++i;
    } else {
      out += static_cast<char>(u);
    }
  }
  return out;
}

TEST(DebugTextTest, ControlCharactersAreEscapedAndTheRestKept) {
  struct Case {
    std::string text;
    const char* escaped;
  };
  const Case cases[] = {
      {"plain text, longer than one word of eight bytes",
       "plain text, longer than one word of eight bytes"},
      {"notes\nRAG: forged\r\t\x1b[31mred", "notes\\nRAG: forged\\r\\t\\u{1b}[31mred"},
      {std::string("a\0b", 3) + "\x7f", "a\\0b\\u{7f}"},
      {"C:\\docs\\\"x\"", "C:\\\\docs\\\\\"x\""},
      // U+009B (a one-character CSI) is a control character; U+00A3 and U+00E9 are not.
      {"\xC2\x9B"
       "1m \xC2\xA3 \xC3\xA9 \xC2",
       "\\u{9b}1m \xC2\xA3 \xC3\xA9 \xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_escape(c.text), c.escaped);
    EXPECT_EQ(debug_quote(c.text), "\"" + reference_escape(c.text, true) + "\"");
  }
}

// Plain runs are passed over sixteen bytes at a time: every byte value at every position of a
// block, and random text, escape as the byte-by-byte rules say.
TEST(DebugTextTest, TheBlockAtATimeScanAgreesWithTheByteRules) {
  std::mt19937 random(7);
  const std::string alphabet = std::string("ab \"\\\n\t\x1b\x7f\xC2\x85\xA3\xC3\xA9", 15) + '\0';
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 70, 'x');
    for (char& c : text) {
      c = random() % 4 == 0 ? alphabet[random() % alphabet.size()] : 'x';
    }
    ASSERT_EQ(debug_escape(text), reference_escape(text, false)) << round;
    ASSERT_EQ(debug_quote(text), "\"" + reference_escape(text, true) + "\"") << round;
  }
  for (int value = 0; value < 256; ++value) {
    for (std::size_t at = 0; at < 33; ++at) {
      std::string text(33, 'y');
      text[at] = static_cast<char>(value);
      ASSERT_EQ(debug_escape(text), reference_escape(text, false)) << value << " at " << at;
    }
  }
}

}  // namespace
}  // namespace kiv
