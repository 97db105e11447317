#include "base/unicode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

// Every code point with the White_Space property, and some that look like blanks but lack it.
const std::string kAllWhiteSpace =
    "\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
    "\u200A\u2028\u2029\u202F\u205F\u3000";

TEST(UnicodeWhiteSpace, TrimsAndSplitsOnWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"empty", "", "", {}},
      {"only white space", kAllWhiteSpace, "", {}},
      {"every kind separates", "a" + kAllWhiteSpace + "b", "a" + kAllWhiteSpace + "b", {"a", "b"}},
      {"blank look-alikes are no white space",
       "\u200B\u180E\uFEFF\x1C",
       "\u200B\u180E\uFEFF\x1C",
       {"\u200B\u180E\uFEFF\x1C"}},
      {"inner runs stay", " a  b\u3000c ", "a  b\u3000c", {"a", "b", "c"}},
      // Broken sequences are never white space and are never cut apart from their word.
      {"a lone continuation byte", " \x80 ", "\x80", {"\x80"}},
      {"an overlong blank", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", {"\xC0\xA0x\xC0\xA0"}},
      {"a truncated ideographic space", "a \xE3\x80", "a \xE3\x80", {"a", "\xE3\x80"}},
      {"a truncated sequence before a blank", "a\xC3 b", "a\xC3 b", {"a\xC3", "b"}},
      {"a stray byte before a whole space", "x\x80\u2003", "x\x80", {"x\x80"}},
      {"an encoded surrogate", "\xED\xA0\x80 ", "\xED\xA0\x80", {"\xED\xA0\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
    const auto pieces = split_white_space(c.text);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
  }
}

TEST(UnicodeWhiteSpace, NextCodePointStepsOverBrokenSequences) {
  struct Case {
    std::string text;
    UChar32 value;
    std::size_t next;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\u3000", 0x3000, 3},       // three bytes
      {"\U0001F600", 0x1F600, 4},  // four bytes, beyond the basic plane
      {"\xE3\x80x", -1, 2},        // the maximal subpart of a truncated sequence
      {"\x80\x80", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(next_code_point(c.text, 0), std::make_pair(c.value, c.next));
  }
  EXPECT_FALSE(is_white_space(-1));
}

}  // namespace
}  // namespace kiv
