/*
 * Runs byte strings through a validity check and a repair function, expecting valid text back
 * unchanged and U+FFFD in place of bytes that cannot be decoded.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

struct Utf8Case {
  std::string input;
  bool valid;
  std::string repaired;
};

TEST(Utf8, ValidatesAndRepairsWithMaximalSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 is a proper start of a three-byte character, so it becomes one mark; A0 cannot follow
  // ED, so ED A0 80 becomes three.
  const Utf8Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                      // overlong lead bytes
      {"\xED\xA0\x80", false, fffd + fffd + fffd},           // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", false, fffd},                             // truncated at the end
      {"\xE2\x82x", false, fffd + "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(repair_utf8(c.input), c.repaired) << c.input;
  }
}

}  // namespace
}  // namespace kiv
