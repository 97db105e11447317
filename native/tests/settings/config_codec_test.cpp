/*
 * Checks the settings text format in both directions, on strings alone. One table holds texts the
 * decoder must refuse, another holds texts that must decode to an exact Config, from an object
 * with named members or from an array of fourteen values in record order. The encoder's results go
 * back through the decoder, so the two must agree on every escape tried here. The last test covers
 * a separate debug quoting whose escapes differ from JSON's.
 */
#include "base/debug_text.h"
#include "core/config_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"

namespace kiv::config {
namespace {

using namespace std::string_literals;

// Fourteen values in record order, for the array form.
const std::string kFourteen =
    R"("k", "p", false, "m", false, "sf", "hs", "zo", "dt", "dc", true, "HUBSPOT", "Lead", true)";

// Each text must fail as a whole, with no partly filled record. An unknown key may be skipped, but
// its value must still be well-formed JSON, and a known key may appear once even when both values
// are equal or null.
TEST(ConfigDecodeTest, RejectsTextsThatBreakTheRules) {
  struct Case {
    const char* why;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty text", ""},
      {"only white space", " \n\t\r"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"not JSON", "settings"},
      {"text after the object", "{} x"},
      {"a second value", "{}{}"},
      {"NUL and more after the object", "{}\0 trailing"s},
      {"form feed is not white space", "\f{}"},
      {"comment", "{} // note"},
      {"string at the top", R"("rag_enabled")"},
      {"boolean at the top", "true"},
      {"null at the top", "null"},
      {"number at the top", "14"},
      {"quoted boolean", R"({"rag_enabled": "true"})"},
      {"number for a boolean", R"({"rag_enabled": 1})"},
      {"number for a text", R"({"groq_model": 5})"},
      {"boolean for a text", R"({"custom_prompt": true})"},
      {"object for a text", R"({"custom_prompt": {}})"},
      {"array for a boolean", R"({"enable_screenshots": []})"},
      {"text for a boolean", R"({"crm_integration_enabled": "yes"})"},
      {"duplicate key, equal values", R"({"rag_enabled": false, "rag_enabled": false})"},
      {"duplicate key written with an escape",
       R"({"zoho_client_id": "a", "zoho\u005fclient_id": "a"})"},
      {"duplicate null", R"({"groq_api_key": null, "groq_api_key": null})"},
      {"comma before the brace", R"({"rag_enabled": false,})"},
      {"malformed value of an unknown key", R"({"extra": [1,], "rag_enabled": true})"},
      {"unterminated", R"({"rag_enabled": false)"},
      {"empty array", "[]"},
      {"thirteen elements",
       R"(["k", "p", false, "m", false, "sf", "hs", "zo", "dt", "dc", true, "HUBSPOT", "Lead"])"},
      {"fifteen elements", "[" + kFourteen + ", null]"},
      {"comma before the bracket", "[" + kFourteen + ",]"},
      {"element of the wrong kind",
       R"([1, "p", false, "m", false, "sf", "hs", "zo", "dt", "dc", true, "HUBSPOT", "Lead", true])"},
      {"nested array element",
       R"([[], "p", false, "m", false, "sf", "hs", "zo", "dt", "dc", true, "HUBSPOT", "Lead", true])"},
      {"unpaired surrogate escape", R"({"custom_prompt": "\ud800"})"},
      {"raw control character in a string", "{\"custom_prompt\": \"a\x01\"}"},
  };
  // EXPECT lets the loop go on, so one run reports every text that was wrongly accepted.
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_config_text(c.text).ok()) << c.why;
  }
}

TEST(ConfigDecodeTest, AcceptsWhatTheRulesAllow) {
  // Holds the same values as kFourteen, and the object case lists them in reverse order. The text
  // values all differ, so two swapped text fields show up.
  Config full;
  full.groq_api_key = "k";
  full.custom_prompt = "p";
  full.downsample_screenshots = false;
  full.groq_model = "m";
  full.enable_screenshots = false;
  full.salesforce_client_id = "sf";
  full.hubspot_client_id = "hs";
  full.zoho_client_id = "zo";
  full.dynamics_tenant_id = "dt";
  full.dynamics_client_id = "dc";
  full.crm_integration_enabled = true;
  full.crm_provider = "HUBSPOT";
  full.crm_object_type = "Lead";
  full.rag_enabled = true;

  // Neither Rag_Enabled nor the rag_enabled nested inside extra may reach the field. That text
  // also repeats x, because the duplicate rule does not cover unknown keys.
  Config only_rag;
  only_rag.rag_enabled = true;
  Config prompt;
  prompt.custom_prompt = "a\nb\xC3\xA9/\"";
  // An empty text is a value, not an absent field, so this record must not equal Config{}.
  Config empty_texts;
  empty_texts.groq_model = "";
  empty_texts.custom_prompt = "";

  struct Case {
    const char* why;
    std::string text;
    Config expected;
  };
  const std::vector<Case> cases = {
      {"empty object: every field absent, no defaults filled in", "{}", Config{}},
      {"nulls are absent", R"({"groq_model": null, "rag_enabled": null})", Config{}},
      {"white space around the value", " \r\n\t{}\n\n \t\r", Config{}},
      {"members in any order",
       R"({"rag_enabled": true, "crm_object_type": "Lead", "crm_provider": "HUBSPOT",
           "crm_integration_enabled": true, "dynamics_client_id": "dc", "dynamics_tenant_id": "dt",
           "zoho_client_id": "zo", "hubspot_client_id": "hs", "salesforce_client_id": "sf",
           "enable_screenshots": false, "groq_model": "m", "downsample_screenshots": false,
           "custom_prompt": "p", "groq_api_key": "k"})",
       full},
      {"fourteen-element array", "[" + kFourteen + "]", full},
      {"unknown keys of any shape are skipped, letter case counts",
       R"({"Rag_Enabled": 1, "extra": {"rag_enabled": "x", "list": [1, {"a": null}]},
           "more": [[], {}], "rag_enabled": true, "x": 1, "x": 2})",
       only_rag},
      {"escapes are resolved", R"({"custom_prompt": "a\nb\u00e9\/\""})", prompt},
      {"empty texts stay present", R"({"groq_model": "", "custom_prompt": ""})", empty_texts},
  };
  for (const auto& c : cases) {
    auto decoded = decode_config_text(c.text);
    // ASSERT stops here on a refused text, since value() below needs a successful result.
    ASSERT_TRUE(decoded.ok()) << c.why;
    EXPECT_EQ(decoded.value(), c.expected) << c.why;
  }
}

TEST(ConfigEncodeTest, EscapesOnlyWhatTheFileFormatEscapes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_json_string(c.text), c.encoded);
    // What is written reads back unchanged.
    auto decoded = decode_config_text("{\"custom_prompt\": " + c.encoded + "}");
    ASSERT_TRUE(decoded.ok()) << c.encoded;
    EXPECT_EQ(decoded->custom_prompt, c.text);
  }
}

TEST(ConfigEncodeTest, RepairsTextThatIsNotUtf8SoTheFileStaysReadable) {
  Config config;
  // The byte FF never occurs in UTF-8. It must be written as U+FFFD, bytes EF BF BD, because a
  // file with the raw byte would be refused by the next load and every setting in it would read as
  // the default.
  config.custom_prompt = "ok\xFF";
  const std::string text = encode_config_text(config);
  EXPECT_NE(text.find("\"ok\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_TRUE(decode_config_text(text).ok());
}

TEST(ConfigDebugFormTest, QuotesTextsAsStringLiterals) {
  // The x delimiter is needed because the text itself contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(debug_quote("Is a directory (os error 21)"),
            R"x("Is a directory (os error 21)")x");
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\r"s + '\0' + "\x01\x7f/\xC3\xA9"),
            R"("a\"b\\c\n\t\r\0\u{1}\u{7f}/)"
            "\xC3\xA9\"");
  // A default Status means success and carries no value, hence the empty pair of parentheses.
  EXPECT_EQ(debug_outcome(Status{}), "Ok(())");
  EXPECT_EQ(debug_outcome(Err("unknown path")), R"(Err("unknown path"))");
}

}  // namespace
}  // namespace kiv::config
