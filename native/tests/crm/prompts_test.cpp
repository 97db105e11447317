// The extraction prompts, compared byte for byte with the texts the model must receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crm/crm.h"

namespace kiv::crm {
namespace {

// The expected texts below are written as the model receives them, except that a "~" at a line's
// end stands for the blank that ends that line (editors strip trailing blanks; the prompts keep
// them). No template holds a "~" of its own.
std::string with_blanks(std::string text) {
  // Each input byte yields exactly one output byte, so the marked text and the result have the
  // same length and the byte counts in the table below hold for both.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "~" counts only as the last character of a line or of the whole text. For example, the end
    // of `"LastName": "string or null",~` becomes a comma and a blank, while a "~" in mid-line
    // would be copied as it is.
    const bool marks_blank = text[i] == '~' && (i + 1 == text.size() || text[i + 1] == '\n');
    out += marks_blank ? ' ' : text[i];
  }
  return out;
}

// The text starts right after the opening parenthesis and stops right before the closing one, so
// it has neither a leading nor a trailing line feed. Adding a line break at either end for looks
// would change the expected bytes.
const std::string kGeneric = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information. Return ONLY a JSON object with appropriate fields (use null for missing data).

Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.)tpl");

// The one blank at a line's end follows the LastName field. It belongs to the expected bytes, so
// removing its marker makes the comparison fail.
const std::string kLead = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information for a Salesforce Lead record. Return ONLY a JSON object with these exact fields (use null for missing data):

{
  "FirstName": "string or null",
  "LastName": "string or null",~
  "Company": "string or null",
  "Email": "string or null",
  "Phone": "string or null",
  "LeadSource": "string or null",
  "Status": "string or null",
  "Description": "string or null"
}

Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.
IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.)tpl");

// The marked blank sits after Email here, not after LastName as in the Lead text, so the two field
// lists cannot be copied over each other.
const std::string kContact = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information for a Salesforce Contact record. Return ONLY a JSON object with these exact fields (use null for missing data):

{
  "FirstName": "string or null",
  "LastName": "string or null",
  "Email": "string or null",~
  "Phone": "string or null",
  "Title": "string or null",
  "Department": "string or null",
  "Description": "string or null"
}

Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.
IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.)tpl");

// This is the one Salesforce template without a line ending in a blank, which is why its table row
// holds 0.
const std::string kOpportunity = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information for a Salesforce Opportunity record. Return ONLY a JSON object with these exact fields (use null for missing data):

{
  "Name": "string or null",
  "Amount": "number or null",
  "StageName": "string or null",
  "CloseDate": "YYYY-MM-DD or null",
  "Type": "string or null",
  "Description": "string or null",
  "Probability": "number (0-100) or null"
}

Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.
IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.)tpl");

// Priority offers High/Medium/Low here but High/Normal/Low in the Task text; the two scales are
// not interchangeable.
const std::string kCase = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information for a Salesforce Case record. Return ONLY a JSON object with these exact fields (use null for missing data):

{
  "Subject": "string or null",
  "Description": "string or null",~
  "Priority": "High/Medium/Low or null",
  "Origin": "string or null",
  "Status": "string or null",
  "Type": "string or null"
}

Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.
IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.)tpl");

const std::string kTask = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information for a Salesforce Task record. Return ONLY a JSON object with these exact fields (use null for missing data):

{
  "Subject": "string or null",
  "Description": "string or null",
  "Priority": "High/Normal/Low or null",~
  "Status": "string or null",
  "ActivityDate": "YYYY-MM-DD or null",
  "Type": "string or null"
}

Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.
IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.)tpl");

// Unlike the other record templates, this one forbids null for two fields and gives the year rule
// inside its list, so its last line differs as well. The custom tpl delimiter is required here:
// `event)"` in the Subject line would end a plain raw string.
const std::string kEvent = with_blanks(R"tpl(Analyze this audio transcript: "{}"

Extract and structure the following information for a Salesforce Event record. Return ONLY a JSON object with these exact fields:

{
  "Subject": "string (MANDATORY - create a descriptive title for the event)",
  "Description": "string or null",
  "StartDateTime": "YYYY-MM-DDTHH:MM:SS-08:00 or null (include timezone offset)",
  "EndDateTime": "YYYY-MM-DDTHH:MM:SS-08:00 or null (include timezone offset)",~
  "Location": "string or null",
  "DurationInMinutes": "number (MANDATORY - estimate duration in minutes, use 60 if uncertain)",
  "IsAllDayEvent": "boolean or null"
}

CRITICAL REQUIREMENTS:
- Subject MUST be a meaningful string, never null
- DurationInMinutes MUST be a positive number, never null
- If you cannot determine duration, use 60 as default
- If you cannot determine subject, create one based on the content
- IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year
- TIMEZONE: Always include timezone offset in StartDateTime/EndDateTime:
  * Use -08:00 for Pacific Standard Time (PST) - November to March
  * Use -07:00 for Pacific Daylight Time (PDT) - March to November
  * Default to -08:00 if uncertain
  * Example: "2025-10-10T13:00:00-08:00" for 1 PM PST

Be extremely careful with spelling and data accuracy.)tpl");

// One row per object type. The figures are stated apart from the text they describe, so an
// accidental edit to a template constant shows up even if the same edit was made to the real
// prompt. A deliberate change to a prompt has to update both.
struct Golden {
  const char* object_type;
  const std::string* text;
  // Line feeds count as one byte each, and the "~" markers have already become blanks.
  std::size_t bytes;
  std::size_t lines;
  std::size_t lines_ending_in_blank;
  const char* last_line;
};

// Returns one more line than there are line feeds, so a trailing line feed would yield a final
// empty line and an empty text yields one empty line. The result is therefore never empty, and
// front() and back() can be called on it without a check.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // On the last line end is npos, and end - start is then a huge count that substr cuts off at
    // the end of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa". An empty part would match at every position.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CrmPromptsTest, SalesforceObjectTypesGetTheirTemplatesByteForByte) {
  const char* kYearLine =
      "IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.";
  const std::vector<Golden> cases = {
      {"Lead", &kLead, 630, 17, 1, kYearLine},
      {"Contact", &kContact, 601, 16, 1, kYearLine},
      {"Opportunity", &kOpportunity, 617, 16, 0, kYearLine},
      {"Case", &kCase, 572, 15, 1, kYearLine},
      {"Task", &kTask, 582, 15, 1, kYearLine},
      {"Event", &kEvent, 1302, 27, 1, "Be extremely careful with spelling and data accuracy."},
  };
  for (const auto& c : cases) {
    // The checks below do not print the object type themselves; the trace adds it to each failure
    // message.
    SCOPED_TRACE(c.object_type);
    const std::string prompt = crm_extraction_prompt("SALESFORCE", c.object_type);
    // EXPECT lets the loop go on after a mismatch, so the shape checks can still show whether the
    // size, the lines or the blanks are off.
    EXPECT_EQ(prompt, *c.text);
    // The shape checks guard the expected text itself against a slip in copying.
    EXPECT_EQ(prompt.size(), c.bytes);
    const auto lines = split_lines(prompt);
    EXPECT_EQ(lines.size(), c.lines);
    // The empty() test has to come first, since the templates contain blank lines and back() on an
    // empty string is undefined. count_if returns a signed number, hence the cast of the expected
    // count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return !l.empty() && l.back() == ' '; }),
              static_cast<long>(c.lines_ending_in_blank));
    EXPECT_EQ(lines.back(), c.last_line);
    // The prompt comes back with its placeholder still unfilled, and there must be exactly one.
    // The braces around the field list do not count, because a line feed follows the opening one.
    EXPECT_EQ(count_of(prompt, "{}"), 1u);
    EXPECT_EQ(lines.front(), "Analyze this audio transcript: \"{}\"");
    // A template saved with CRLF line ends would look the same in an editor but fail here.
    EXPECT_EQ(prompt.find('\r'), std::string::npos);
  }
}

// Both names must match exactly, with no trimming and no change of case. A provider other than
// SALESFORCE gets the generic text even for a type that has a Salesforce template, and so does an
// unknown type under SALESFORCE.
TEST(CrmPromptsTest, EverythingElseGetsTheGenericTemplate) {
  ASSERT_EQ(kGeneric.size(), 259u);
  EXPECT_EQ(count_of(kGeneric, "{}"), 1u);
  // Together with the check above, this shows that the only opening brace is the placeholder's, so
  // the generic text carries no field list.
  EXPECT_EQ(count_of(kGeneric, "{"), 1u);
  // The last entry passes length 11 to keep the NUL after the 10 letters. Built without the length
  // it would be plain "SALESFORCE", which selects the Lead template, so the row also shows that
  // the comparison covers the whole string.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"salesforce", "Lead"},
      {"Salesforce", "Contact"},
      {"SALESFORCE ", "Lead"},
      {" SALESFORCE", "Event"},
      {"HUBSPOT", "Contact"},
      {"ZOHO", "Contact"},
      {"DYNAMICS", "Contact"},
      {"HUBSPOT", "Lead"},
      {"", "Lead"},
      {"SALESFORCE", "lead"},
      {"SALESFORCE", "Leads"},
      {"SALESFORCE", "Account"},
      {"SALESFORCE", ""},
      {"SALESFORCE", " Event"},
      {"SALESFORCE", "Contact "},
      {"SALESFORCEX", "Lead"},
      {std::string("SALESFORCE\0", 11), "Lead"},
  };
  // The quotes in the failure message make leading and trailing blanks in the names visible.
  for (const auto& [provider, object_type] : pairs) {
    EXPECT_EQ(crm_extraction_prompt(provider, object_type), kGeneric)
        << "'" << provider << "', '" << object_type << "'";
  }
}

// The defaults depend on whether a value is present, not on whether it is usable: nullopt is
// replaced, and any string is passed through. An unusable saved value thus ends in the generic
// template, not in the default one.
TEST(CrmPromptsTest, DefaultsApplyOnlyToSettingsNeverSaved) {
  EXPECT_EQ(crm_provider_or_default(std::nullopt), "SALESFORCE");
  EXPECT_EQ(crm_object_type_or_default(std::nullopt), "Lead");
  // A saved value is used as it is, even empty or oddly cased.
  EXPECT_EQ(crm_provider_or_default(std::string()), "");
  EXPECT_EQ(crm_object_type_or_default(std::string()), "");
  EXPECT_EQ(crm_provider_or_default(std::string(" hubspot")), " hubspot");
  EXPECT_EQ(crm_object_type_or_default(std::string("event")), "event");

  // Nothing saved: the Lead template. Only the object type saved: its Salesforce template.
  EXPECT_EQ(crm_extraction_prompt(crm_provider_or_default(std::nullopt),
                                  crm_object_type_or_default(std::nullopt)),
            kLead);
  // The two defaults work independently: the missing provider becomes SALESFORCE while the saved
  // type is kept, and the pair selects the Event text.
  EXPECT_EQ(crm_extraction_prompt(crm_provider_or_default(std::nullopt),
                                  crm_object_type_or_default(std::string("Event"))),
            kEvent);
  // A saved empty provider is not replaced by the default.
  EXPECT_EQ(crm_extraction_prompt(crm_provider_or_default(std::string()),
                                  crm_object_type_or_default(std::nullopt)),
            kGeneric);
}

TEST(CrmPromptsTest, TokenFieldsKeepTheirDeclaredOrder) {
  // The values are given by position, so reordering the struct's fields would put them under the
  // wrong keys.
  const CrmToken token{"acc", "ref", "https://example.invalid/api"};
  // Sorted keys would put base_url before refresh_token, so comparing the dumped text, not the
  // parsed values, is what pins the declared order.
  EXPECT_EQ(
      dump_json(to_json(token)),
      R"({"access_token":"acc","refresh_token":"ref","base_url":"https://example.invalid/api"})");
}

}  // namespace
}  // namespace kiv::crm
