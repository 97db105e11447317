#pragma once
// CRM integration as the rest of the application sees it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv::crm {

// The stored provider, or "SALESFORCE" when none is stored (an empty text stays empty).
std::string crm_provider_or_default(const std::optional<std::string>& stored);
// The stored object type, or "Lead" when none is stored (an empty text stays empty).
std::string crm_object_type_or_default(const std::optional<std::string>& stored);
// The extraction template for the pair; it holds exactly one "{}".
std::string crm_extraction_prompt(const std::string& provider, const std::string& object_type);

// The sign-in's answer. The page receives its fields in this order.
struct CrmToken {
  std::string access_token;
  std::string refresh_token;
  std::string base_url;
};
OrderedJson to_json(const CrmToken& token);

struct CreateRecordArgs {
  std::string provider_name;
  std::string access_token;
  std::string base_url;
  std::string object_type;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string subject;
  std::string description;
  std::string start_date_time;
  std::string end_date_time;
  std::string location;
  std::int32_t duration_in_minutes = 0;
  std::string event_type;
  bool is_all_day_event = false;
};

// Bodies of crm_authorize and crm_create_contact.
Result<CrmToken> crm_authorize_impl(const std::string& provider_name, const App& app);
Result<std::string> crm_create_contact_impl(const CreateRecordArgs& args);

}  // namespace kiv::crm
