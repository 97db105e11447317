/*
 * Settings are reached as getter and saver pairs over one shared App handle, and each pair deals
 * with a single setting. A getter answers bare Json, so a caller has no error branch to write,
 * while a saver answers Result<Json> and has to be checked before the new value is taken as
 * stored. No call here takes more than one value.
 */
#pragma once
// Bodies of the twenty-six settings commands. Getters never fail; a saver answers null or the
// save's error text unchanged.

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv::settings {

Json get_api_key(const App& app);
Result<Json> save_api_key(const App& app, const std::string& api_key);
Json get_custom_prompt(const App& app);
Result<Json> save_custom_prompt(const App& app, const std::string& prompt);
Json get_groq_model(const App& app);
Result<Json> save_groq_model(const App& app, const std::string& model);
Json get_enable_screenshots(const App& app);
Result<Json> save_enable_screenshots(const App& app, bool enabled);
Json get_salesforce_client_id(const App& app);
Result<Json> save_salesforce_client_id(const App& app, const std::string& client_id);
Json get_hubspot_client_id(const App& app);
Result<Json> save_hubspot_client_id(const App& app, const std::string& client_id);
Json get_zoho_client_id(const App& app);
Result<Json> save_zoho_client_id(const App& app, const std::string& client_id);
// Tenant and client ids are saved by separate calls, so one can be stored while the other is
// refused; a caller changing both must check both results.
Json get_dynamics_tenant_id(const App& app);
Result<Json> save_dynamics_tenant_id(const App& app, const std::string& tenant_id);
Json get_dynamics_client_id(const App& app);
Result<Json> save_dynamics_client_id(const App& app, const std::string& client_id);
Json get_crm_integration_enabled(const App& app);
Result<Json> save_crm_integration_enabled(const App& app, bool enabled);
Json get_crm_provider(const App& app);
Result<Json> save_crm_provider(const App& app, const std::string& provider);
Json get_crm_object_type(const App& app);
Result<Json> save_crm_object_type(const App& app, const std::string& object_type);
Json get_rag_enabled(const App& app);
Result<Json> save_rag_enabled(const App& app, bool enabled);

}  // namespace kiv::settings
