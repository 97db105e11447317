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

}  // namespace
}  // namespace kiv::shell
