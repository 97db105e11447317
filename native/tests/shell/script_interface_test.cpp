// The text handed to the web view for an event: JSON that stays one valid script whatever the
// payload holds.

#include "shell/script_interface.h"

#include <gtest/gtest.h>

namespace kiv::shell {
namespace {

TEST(EventScript, LineAndParagraphSeparatorsAreEscapedAndNothingElseChanges) {
  struct Case {
    std::string input;
    std::string expected;  // the JSON string literal
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"\u2028", "\"\\u2028\""},
      {"a\u2028\u2029b", "\"a\\u2028\\u2029b\""},
      {"end \u2029", "\"end \\u2029\""},
      // Same first two bytes, other characters: an em dash and a dagger stay as they are.
      {"\u2014 and \u2020", "\"\u2014 and \u2020\""},
      {"\u2014\u2028\u2014", "\"\u2014\\u2028\u2014\""},
      {"quote \" backslash \\ newline \n", "\"quote \\\" backslash \\\\ newline \\n\""},
      {"bad \xE2\x80 tail", "\"bad \uFFFD tail\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_json(Json(c.input)), c.expected) << c.input;
}

TEST(EventScript, NameAndPayloadEnterOnlyAsJson) {
  EXPECT_EQ(event_script("ev\"); alert(1); (\"", Json{{"k", "</script>"}}),
            "window.__KIV_EVENT__ && window.__KIV_EVENT__(\"ev\\\"); alert(1); (\\\"\", "
            "{\"k\":\"</script>\"});");
}

// The text a call's promise receives: an ordered record keeps its field order, a generic value
// its byte order, and an error text travels as a plain string.
TEST(ReplyEnvelope, AnswersKeepTheirOwnKeyOrder) {
  OrderedJson token = OrderedJson::object();
  token["access_token"] = "a";
  token["refresh_token"] = "r";
  token["base_url"] = "https://x";
  OrderedJson nested = OrderedJson::object();
  nested["z"] = token;
  nested["a"] = OrderedJson::array({1, "bad \xFF"});
  struct Case {
    const char* label;
    Result<CommandAnswer> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ordered record", CommandAnswer(token),
       R"({"ok":true,"value":{"access_token":"a","refresh_token":"r","base_url":"https://x"}})"},
      {"nested ordered record", CommandAnswer(nested),
       R"({"ok":true,"value":{"z":{"access_token":"a","refresh_token":"r","base_url":"https://x"},)"
       "\"a\":[1,\"bad \uFFFD\"]}}"},
      {"generic value", CommandAnswer(Json::parse(R"({"z":1,"a":{"y":2,"b":3}})")),
       R"({"ok":true,"value":{"a":{"b":3,"y":2},"z":1}})"},
      {"nothing", CommandAnswer(), R"({"ok":true,"value":null})"},
      {"error", Err("no key: \"quoted\"\n"), R"({"error":"no key: \"quoted\"\n","ok":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_envelope(c.answer), c.expected) << c.label;
}

}  // namespace
}  // namespace kiv::shell
