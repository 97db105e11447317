/*
 * Checks the standard and URL-safe Base64 functions on fixed vectors, on malformed text and on one
 * long input. Standard text is padded and URL text is not, and each decoder answers malformed
 * input with std::nullopt instead of a partial result.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv {
namespace {

TEST(Base64, StandardAndUrlVectorsRoundTrip) {
  struct Case {
    std::string plain, standard, url;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A", "-_8A"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64_decode(c.standard), c.plain) << c.standard;
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.plain) << c.url;
  }
}

TEST(Base64, DecodingIsStrict) {
  // "Zh==" has the right shape, but one byte leaves four unused bits in the second character, and
  // they must be zero as in "Zg==".
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm9v\n", "Zm=v", "====",
                          "Zm9v====", "Zm9-", "Zm9_", " Zm9v"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"Zg==", "Zm9+", "Zm9/", "Z", "Zh", "Zm 9v", "Zm9v."}) {
    EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, LongInputHasNoLineBreaksAndPadsOnlyAtTheEnd) {
  // Longer than the encoder's and decoder's internal blocks, and not a multiple of three.
  std::string bytes(3 * 1024 * 1024 * 2 + 1, '\0');
  // 7 shares no factor with 256, so all byte values occur.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string text = base64_encode(bytes);
  ASSERT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // 6,291,457 bytes are 2,097,152 full groups and one byte over, hence exactly two padding
  // characters.
  EXPECT_EQ(text.find('='), text.size() - 2);
  EXPECT_EQ(base64_decode(text), bytes);
}

}  // namespace
}  // namespace kiv
