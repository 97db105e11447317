// The text handed to the web view for an event: JSON that stays one valid script whatever the
// payload holds.

#include "shell/script_interface.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// The page's call as the shell reads it: a name and the arguments, or nothing for any other text.
TEST(CommandMessage, TakesNameAndArgsAndRefusesAnythingElse) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> name;
    Json args;
  };
  const std::vector<Case> cases = {
      {"call", R"({"name":"save_api_key","args":{"apiKey":"k"}})", "save_api_key",
       Json{{"apiKey", "k"}}},
      {"no args", R"({"name":"get_transcript"})", "get_transcript", Json::object()},
      {"args of another kind pass on", R"({"name":"x","args":[1]})", "x", Json::array({1})},
      {"name not a string", R"({"name":7,"args":{}})", std::nullopt, nullptr},
      {"no name", R"({"args":{}})", std::nullopt, nullptr},
      {"not an object", R"(["save_api_key"])", std::nullopt, nullptr},
      {"not JSON", "{\"name\":", std::nullopt, nullptr},
      {"empty", "", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<CommandCall> call = parse_command_message(c.text);
    ASSERT_EQ(call.has_value(), c.name.has_value()) << c.label;
    if (!call) continue;
    EXPECT_EQ(call->name, *c.name) << c.label;
    EXPECT_EQ(std::get<Json>(call->payload), c.args) << c.label;
  }
}

// Copying a JSON value recurses once per level, so a message nested deep enough would overflow
// the stack of the thread that takes its arguments: it is refused while it is read.
TEST(CommandMessage, NestingPastTheLimitIsRefused) {
  const auto message = [](std::size_t arrays) {
    return R"({"name":"rag_add_files_with_content","args":{"files":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}}";
  };
  // The message object and "args" are the first two levels.
  const std::size_t most = kMaxCommandMessageDepth - 2;
  const std::optional<CommandCall> deepest = parse_command_message(message(most));
  ASSERT_TRUE(deepest.has_value());
  const Json copy = std::get<Json>(deepest->payload);
  EXPECT_EQ(copy.dump().size(), std::string(R"({"files":})").size() + 2 * most);
  EXPECT_FALSE(parse_command_message(message(most + 1)).has_value());
  EXPECT_FALSE(parse_command_message(message(1'000'000)).has_value());
}

}  // namespace
}  // namespace kiv::shell
