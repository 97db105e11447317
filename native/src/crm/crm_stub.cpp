// CRM sign-in and record creation are not part of this build yet.
#include "base/not_available.h"
#include "crm/crm.h"

namespace kiv::crm {

std::string crm_provider_or_default(const std::optional<std::string>& stored) {
  return stored.value_or("SALESFORCE");
}
std::string crm_object_type_or_default(const std::optional<std::string>& stored) {
  return stored.value_or("Lead");
}

// Both arguments are ignored: ("SALESFORCE", "Case") and two empty texts give the same prompt,
// which still keeps the single "{}" slot that the header promises.
std::string crm_extraction_prompt(const std::string&, const std::string&) {
  return "Analyze the following audio transcript and extract the details of a CRM record: "
         "\"{}\". Respond with nothing but one JSON object with appropriate fields, using null "
         "where a value is uncertain.";
}

OrderedJson to_json(const CrmToken& token) {
  OrderedJson j = OrderedJson::object();
  j["access_token"] = token.access_token;
  j["refresh_token"] = token.refresh_token;
  j["base_url"] = token.base_url;
  return j;
}

// The arguments go unread and the answer is always the error kNotAvailableText, so a caller gets a
// failed Result and never a CrmToken to hand to to_json.
Result<CrmToken> crm_authorize_impl(const std::string&, const App&) {
  return Err(kNotAvailableText);
}
Result<std::string> crm_create_contact_impl(const CreateRecordArgs&) {
  return Err(kNotAvailableText);
}

}  // namespace kiv::crm
