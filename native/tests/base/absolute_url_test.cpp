#include <gtest/gtest.h>

#include "base/http_client.h"

namespace kiv {
namespace {

TEST(CheckAbsoluteUrl, AcceptsOnlyAbsoluteUrlsOfTheAllowedSchemes) {
  struct Case {
    const char* url;
    bool supported;  // accepted when only schemes libcurl can fetch may stand
    bool any;        // accepted when any scheme may stand
  };
  const Case cases[] = {
      {"https://crm.example.test/api?x=1#top", true, true},
      {"http://127.0.0.1:5010/oauth/callback", true, true},
      {"com.example.app://callback", false, true},
      {"/oauth/callback", false, false},
      {"crm.example.test/path", false, false},
      {"", false, false},
      {"https://", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_absolute_url(c.url).ok(), c.supported);
    EXPECT_EQ(check_absolute_url(c.url, UrlSchemes::kAny).ok(), c.any);
  }
  // The error is the parser's own text, never empty.
  EXPECT_FALSE(check_absolute_url("/relative").error().empty());
}

}  // namespace
}  // namespace kiv
