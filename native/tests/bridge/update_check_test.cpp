/*
 * Tests check_for_updates_impl over real HTTP against a local server that answers in place of the
 * update site. The fixture points the app at that server through KIV_UPDATE_BASE_URL, and a test
 * serves a status and body at /version.json, then inspects the Result: a Json answer, or an error
 * text whose prefix tells which stage failed. The expectations assume a running version of 0.1.2,
 * so a changed app version shifts them.
 */
#include "main/update_check.h"

#include <gtest/gtest.h>

#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using testing::StandInServer;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so served answers, recorded requests and
// environment changes do not carry over between tests.
class UpdateCheck : public ::testing::Test {
 protected:
  // The table tests call this once per case on one server, so serving the same path again has to
  // replace the earlier answer.
  Result<Json> check_with(int status, const std::string& body) {
    server.serve("GET", "/version.json", status, body, "application/json");
    return check();
  }
  Result<Json> check() { return check_for_updates_impl(app); }
  std::string default_link() const { return server.url("/downloads/tesmara_0.1.2_x64-setup.exe"); }

  TempDir dir;
  StandInServer server;
  // Members are initialised in declaration order and this lambda runs as part of that. It reads
  // dir and server, so both must stay declared above app.
  App app = [this] {
    App made = testing::make_test_app(dir.path());
    made.env.set("KIV_UPDATE_BASE_URL", server.url());
    return made;
  }();
};

TEST_F(UpdateCheck, OffersOnlyANewerVersion) {
  struct Case {
    const char* version;
    bool has_update;
  };
  const Case cases[] = {
      {"0.1.2", false},
      {"0.1.1", false},
      {"0.0.9", false},
      {"0.1.2.0", false},
      {"0.1.10", true},
      {"0.2.0", true},
      {"1.0", true},
      {"0.1.2.1", true},
      {"0.1.2 ", false},
      {"v0.2.0", false},
      {"0..3", false},
      {"", false},
      {"99999999999999999999999.0", true},
  };
  for (const Case& c : cases) {
    auto answer = check_with(200, Json{{"version", c.version}}.dump());
    ASSERT_TRUE(answer.ok()) << c.version << ": " << answer.error();
    EXPECT_EQ((*answer)["has_update"], c.has_update) << '"' << c.version << '"';
    EXPECT_EQ((*answer)["latest_version"], c.version);
  }
}

TEST_F(UpdateCheck, AnswerKeepsTheFileValuesWithKeysInByteOrder) {
  auto answer =
      check_with(200, R"({"release_notes":"Faster","download_url":"https://dl.example/x.exe",)"
                      R"("version":"0.3.0","extra":[1]})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(dump_json(*answer),
            R"({"current_version":"0.1.2","download_url":"https://dl.example/x.exe",)"
            R"("has_update":true,"latest_version":"0.3.0","release_notes":"Faster"})");
  // The request is a plain GET of the version file.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/version.json");
}

TEST_F(UpdateCheck, UnsafeOrMissingLinksAndNotesFallBackToDefaults) {
  // The second body needs the j delimiter, because alert(1)" contains the two characters that
  // would end a plain raw string. Values of the wrong type, such as 42 or null, fall back like
  // absent ones and do not fail the check.
  const char* bodies[] = {
      R"({"version":"0.3.0"})",
      R"j({"version":"0.3.0","download_url":"javascript:alert(1)","release_notes":7})j",
      R"({"version":"0.3.0","download_url":"http://dl.example/x.exe","release_notes":null})",
      R"({"version":"0.3.0","download_url":"file:///usr/bin/xterm"})",
      R"({"version":"0.3.0","download_url":42})",
  };
  for (const char* body : bodies) {
    auto answer = check_with(200, body);
    ASSERT_TRUE(answer.ok()) << body << ": " << answer.error();
    EXPECT_EQ((*answer)["download_url"], default_link()) << body;
    EXPECT_EQ((*answer)["release_notes"], "No release notes available") << body;
  }
}

TEST_F(UpdateCheck, FailuresCarryTheirPrefix) {
  struct Case {
    int status;
    const char* body;
    const char* expected_start;
  };
  // The status decides before the body does: the 500 case carries a valid newer version and still
  // fails.
  const Case cases[] = {
      {200, R"({"download_url":"https://dl.example/x.exe"})",
       "Invalid version data: missing version"},
      {200, R"({"version":12})", "Invalid version data: missing version"},
      {200, R"(["0.2.0"])", "Invalid version data: missing version"},
      {200, R"({})", "Invalid version data: missing version"},
      {200, "<html>maintenance</html>", "Invalid version data: "},
      {200, "", "Invalid version data: "},
      {404, "gone", "Failed to fetch version info: HTTP 404 Not Found"},
      {599, "{}", "Failed to fetch version info: HTTP 599 <unknown status code>"},
      {500, R"({"version":"0.2.0"})",
       "Failed to fetch version info: HTTP 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    auto answer = check_with(c.status, c.body);
    ASSERT_FALSE(answer.ok()) << c.body;
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(answer.error().rfind(c.expected_start, 0), 0u) << answer.error();
  }
  // The parser's description follows the prefix.
  auto html = check_with(200, "<html>");
  ASSERT_FALSE(html.ok());
  EXPECT_GT(html.error().size(), std::string("Invalid version data: ").size());
  // A NUL byte ends the text for the JSON reader; what follows it must not be ignored.
  auto nul = check_with(200, std::string(R"({"version":"0.2.0"})"
                                         "\0<html>",
                                         26));
  // The explicit length 26 is 19 bytes of JSON, the NUL and 6 bytes of <html>. Without it the
  // string would stop at the NUL and be a valid answer.
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().rfind("Invalid version data: ", 0), 0u) << nul.error();
}

TEST_F(UpdateCheck, UnreachableOrOversizedEndpointFailsToCheck) {
  // Leading blanks are legal JSON, so it is the size, about twice the limit, that has to stop this
  // body, and the error carries the fetch prefix, not the one for invalid data.
  server.serve("GET", "/version.json", 200, std::string(2 * 1024 * 1024, ' ') + "{}");
  auto oversized = check();
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error(),
            "Failed to check updates: Response body is larger than the limit of 1048576 bytes");

  // The same app is reused with a new address, so the check must read the variable on every call.
  app.env.set("KIV_UPDATE_BASE_URL",
              "http://127.0.0.1:" + std::to_string(StandInServer::closed_port()));
  auto closed = check();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().rfind("Failed to check updates: Couldn't connect to server", 0), 0u)
      << closed.error();

  // Plain http to another host is never sent.
  app.env.set("KIV_UPDATE_BASE_URL", "http://updates.example");
  auto plain = check();
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().rfind("Failed to check updates: ", 0), 0u);
}

}  // namespace
}  // namespace kiv
