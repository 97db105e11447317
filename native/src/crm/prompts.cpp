// The extraction prompts the ask sends in CRM mode, and the sign-in's answer as the page sees it.
#include <string_view>

#include "crm/crm.h"

namespace kiv::crm {

namespace {

// Used in two places: as the fallback when no provider is stored, and as the one name
// crm_extraction_prompt compares against before it looks at the typed templates. Changing it
// changes both at once.
constexpr const char* kDefaultProvider = "SALESFORCE";
// Has to equal a row of kSalesforceTemplates. With neither setting stored, "SALESFORCE" and "Lead"
// select kLeadTemplate; a default without a row would end in kGenericTemplate instead.
constexpr const char* kDefaultObjectType = "Lead";

// The texts reach the model exactly as written here: several lines end in a blank, the last line
// has no line end, and "{}" is the one slot the ask fills with the transcript (the lone braces
// framing each JSON sketch are left alone by the filling).
constexpr const char* kGenericTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information. Return ONLY a JSON object with appropriate "
    "fields (use null for missing data).\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use null.";

// The braces around the sketch sit on separate lines, so "{}" occurs only in the first line. An
// empty object written into a sketch would add a second slot and break the header's promise of
// exactly one. The year is literal text, not taken from the clock, and the other typed templates
// repeat it, so a change of year has to be made in each of them.
constexpr const char* kLeadTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Lead record. Return ONLY a "
    "JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"FirstName\": \"string or null\",\n"
    "  \"LastName\": \"string or null\", \n"
    "  \"Company\": \"string or null\",\n"
    "  \"Email\": \"string or null\",\n"
    "  \"Phone\": \"string or null\",\n"
    "  \"LeadSource\": \"string or null\",\n"
    "  \"Status\": \"string or null\",\n"
    "  \"Description\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use "
    "null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.";

// Asks for Title and Department where the Lead sketch has Company, LeadSource and Status, so code
// reading the answer cannot share one field list between the two.
constexpr const char* kContactTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Contact record. Return ONLY "
    "a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"FirstName\": \"string or null\",\n"
    "  \"LastName\": \"string or null\",\n"
    "  \"Email\": \"string or null\", \n"
    "  \"Phone\": \"string or null\",\n"
    "  \"Title\": \"string or null\",\n"
    "  \"Department\": \"string or null\",\n"
    "  \"Description\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use "
    "null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.";

// CloseDate is a plain date with no time or offset. The quotes around "number or null" belong to
// the sketch's notation: Amount and Probability are asked for as numbers.
constexpr const char* kOpportunityTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Opportunity record. Return "
    "ONLY a JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"Name\": \"string or null\",\n"
    "  \"Amount\": \"number or null\",\n"
    "  \"StageName\": \"string or null\",\n"
    "  \"CloseDate\": \"YYYY-MM-DD or null\",\n"
    "  \"Type\": \"string or null\",\n"
    "  \"Description\": \"string or null\",\n"
    "  \"Probability\": \"number (0-100) or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use "
    "null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.";

// Priority runs High, Medium, Low here but High, Normal, Low in the Task template, so the middle
// value must not be copied from one to the other.
constexpr const char* kCaseTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Case record. Return ONLY a "
    "JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"Subject\": \"string or null\",\n"
    "  \"Description\": \"string or null\", \n"
    "  \"Priority\": \"High/Medium/Low or null\",\n"
    "  \"Origin\": \"string or null\",\n"
    "  \"Status\": \"string or null\",\n"
    "  \"Type\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use "
    "null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.";

constexpr const char* kTaskTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Task record. Return ONLY a "
    "JSON object with these exact fields (use null for missing data):\n"
    "\n"
    "{\n"
    "  \"Subject\": \"string or null\",\n"
    "  \"Description\": \"string or null\",\n"
    "  \"Priority\": \"High/Normal/Low or null\", \n"
    "  \"Status\": \"string or null\",\n"
    "  \"ActivityDate\": \"YYYY-MM-DD or null\",\n"
    "  \"Type\": \"string or null\"\n"
    "}\n"
    "\n"
    "Be extremely careful with spelling and data accuracy. If uncertain about any field, use "
    "null.\n"
    "IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year.";

// Unlike the other typed templates, this one forbids null for two fields, Subject and
// DurationInMinutes. The fallback of 60 minutes is stated in the sketch and again in the
// requirements, so both places must change together. Start and end carry a time and an offset,
// where the Task template asks for a date alone.
constexpr const char* kEventTemplate =
    "Analyze this audio transcript: \"{}\"\n"
    "\n"
    "Extract and structure the following information for a Salesforce Event record. Return ONLY a "
    "JSON object with these exact fields:\n"
    "\n"
    "{\n"
    "  \"Subject\": \"string (MANDATORY - create a descriptive title for the event)\",\n"
    "  \"Description\": \"string or null\",\n"
    "  \"StartDateTime\": \"YYYY-MM-DDTHH:MM:SS-08:00 or null (include timezone offset)\",\n"
    "  \"EndDateTime\": \"YYYY-MM-DDTHH:MM:SS-08:00 or null (include timezone offset)\", \n"
    "  \"Location\": \"string or null\",\n"
    "  \"DurationInMinutes\": \"number (MANDATORY - estimate duration in minutes, use 60 if "
    "uncertain)\",\n"
    "  \"IsAllDayEvent\": \"boolean or null\"\n"
    "}\n"
    "\n"
    "CRITICAL REQUIREMENTS:\n"
    "- Subject MUST be a meaningful string, never null\n"
    "- DurationInMinutes MUST be a positive number, never null\n"
    "- If you cannot determine duration, use 60 as default\n"
    "- If you cannot determine subject, create one based on the content\n"
    "- IMPORTANT: If the year is ambiguous or not specified, use 2025 as the current year\n"
    "- TIMEZONE: Always include timezone offset in StartDateTime/EndDateTime:\n"
    "  * Use -08:00 for Pacific Standard Time (PST) - November to March\n"
    "  * Use -07:00 for Pacific Daylight Time (PDT) - March to November\n"
    "  * Default to -08:00 if uncertain\n"
    "  * Example: \"2025-10-10T13:00:00-08:00\" for 1 PM PST\n"
    "\n"
    "Be extremely careful with spelling and data accuracy.";

// One row of the lookup table. Both members only point at text, which here is string literals that
// live as long as the program, so a row owns nothing.
struct TypedTemplate {
  std::string_view object_type;
  const char* text;
};

// Only Salesforce has typed templates; the page offers exactly these object types.
constexpr TypedTemplate kSalesforceTemplates[] = {
    {"Lead", kLeadTemplate},   {"Case", kCaseTemplate},       {"Task", kTaskTemplate},
    {"Event", kEventTemplate}, {"Contact", kContactTemplate}, {"Opportunity", kOpportunityTemplate},
};

}  // namespace

std::string crm_provider_or_default(const std::optional<std::string>& stored) {
  // A saved empty provider is the user's choice and stays empty; only a missing one defaults.
  return stored.value_or(kDefaultProvider);
}

std::string crm_object_type_or_default(const std::optional<std::string>& stored) {
  // Only a missing value is replaced. A stored empty text comes back empty, matches no row in
  // crm_extraction_prompt and so leads to the generic template.
  return stored.value_or(kDefaultObjectType);
}

// The provider is checked first, so "HUBSPOT" with "Lead" gets the generic template although
// "Lead" has a row. The result is a fresh copy with its "{}" still unfilled.
std::string crm_extraction_prompt(const std::string& provider, const std::string& object_type) {
  // Exact byte comparisons: a provider or object type in another case or with blanks around it
  // is not one the page offers, so it gets the template that names no fields.
  if (provider != kDefaultProvider) return kGenericTemplate;
  // No object type appears twice, so the order of the rows does not affect the result. "Event"
  // passes over Lead, Case and Task and returns at the fourth row. A new typed template needs a
  // row here to be reachable.
  for (const auto& typed : kSalesforceTemplates) {
    if (object_type == typed.object_type) return typed.text;
  }
  // Reached for Salesforce with an object type that has no row, such as an empty text or "lead";
  // an unknown type is therefore answered with a usable prompt and not an error.
  return kGenericTemplate;
}

OrderedJson to_json(const CrmToken& token) {
  OrderedJson j = OrderedJson::object();
  // OrderedJson keeps its keys in insertion order, so the order of these three assignments is the
  // order the page receives. Both tokens go in as plain text, which makes the result as sensitive
  // as the CrmToken itself.
  j["access_token"] = token.access_token;
  j["refresh_token"] = token.refresh_token;
  j["base_url"] = token.base_url;
  return j;
}

}  // namespace kiv::crm
