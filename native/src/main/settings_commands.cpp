// The settings commands of the page: thin layers over the settings store. Each getter loads the
// record and answers one field with that field's rule for an absent value; each saver loads the
// record, sets one field and saves the whole record.
#include "main/settings_commands.h"

#include <iostream>

#include "groq/ask.h"
#include "core/config.h"

namespace kiv::settings {

namespace {

// Lines printed on behalf of the application shell begin with its name.
constexpr const char* kShellPrefix = "kiv-shell: ";

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Result<Json> saved(Status status) {
  if (!status.ok()) return std::move(status).take_error();
  return Json(nullptr);
}

// Only `get_api_key` opens the stored key. Every other command leaves it sealed, so that none of
// them waits on the keyring on the window's thread, and a save keeps the sealed key as stored.
config::Config load_without_key(const App& app) {
  return config::load_config(app, config::SealedKey::kLeave);
}

template <class Setter>
Result<Json> change_one(const App& app, Setter set) {
  config::Config record = load_without_key(app);
  set(record);
  return saved(config::save_config(app, record));
}

void print_shell_line(const std::string& text) {
  std::cout << kShellPrefix << text << '\n' << std::flush;
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

Json get_api_key(const App& app) {
  return optional_text(config::load_config(app, config::SealedKey::kOpen).groq_api_key);
}

Result<Json> save_api_key(const App& app, const std::string& api_key) {
  return change_one(app, [&](config::Config& c) { c.groq_api_key = api_key; });
}

Json get_custom_prompt(const App& app) { return Json(groq::get_custom_prompt_impl(app)); }

Result<Json> save_custom_prompt(const App& app, const std::string& prompt) {
  return saved(config::save_custom_prompt(app, prompt));
}

Json get_groq_model(const App& app) { return Json(config::get_groq_model(app)); }

Result<Json> save_groq_model(const App& app, const std::string& model) {
  return saved(config::save_groq_model(app, model));
}

Json get_enable_screenshots(const App& app) {
  return Json(load_without_key(app).enable_screenshots.value_or(true));
}

Result<Json> save_enable_screenshots(const App& app, bool enabled) {
  return change_one(app, [&](config::Config& c) { c.enable_screenshots = enabled; });
}

Json get_salesforce_client_id(const App& app) {
  return optional_text(config::get_salesforce_client_id(app));
}

Result<Json> save_salesforce_client_id(const App& app, const std::string& client_id) {
  return saved(config::save_salesforce_client_id(app, client_id));
}

Json get_hubspot_client_id(const App& app) {
  return optional_text(config::get_hubspot_client_id(app));
}

Result<Json> save_hubspot_client_id(const App& app, const std::string& client_id) {
  return saved(config::save_hubspot_client_id(app, client_id));
}

Json get_zoho_client_id(const App& app) { return optional_text(config::get_zoho_client_id(app)); }

Result<Json> save_zoho_client_id(const App& app, const std::string& client_id) {
  return saved(config::save_zoho_client_id(app, client_id));
}

Json get_dynamics_tenant_id(const App& app) {
  return optional_text(config::get_dynamics_tenant_id(app));
}

Result<Json> save_dynamics_tenant_id(const App& app, const std::string& tenant_id) {
  return saved(config::save_dynamics_tenant_id(app, tenant_id));
}

Json get_dynamics_client_id(const App& app) {
  return optional_text(config::get_dynamics_client_id(app));
}

Result<Json> save_dynamics_client_id(const App& app, const std::string& client_id) {
  return saved(config::save_dynamics_client_id(app, client_id));
}

Json get_crm_integration_enabled(const App& app) {
  return Json(load_without_key(app).crm_integration_enabled.value_or(false));
}

Result<Json> save_crm_integration_enabled(const App& app, bool enabled) {
  return change_one(app, [&](config::Config& c) { c.crm_integration_enabled = enabled; });
}

Json get_crm_provider(const App& app) { return optional_text(config::get_crm_provider(app)); }

Result<Json> save_crm_provider(const App& app, const std::string& provider) {
  return saved(config::save_crm_provider(app, provider));
}

Json get_crm_object_type(const App& app) { return optional_text(config::get_crm_object_type(app)); }

Result<Json> save_crm_object_type(const App& app, const std::string& object_type) {
  return saved(config::save_crm_object_type(app, object_type));
}

Json get_rag_enabled(const App& app) {
  const bool enabled = config::load_rag_enabled(app);
  print_shell_line(std::string("get_rag_enabled called, returning: ") + bool_text(enabled));
  return Json(enabled);
}

Result<Json> save_rag_enabled(const App& app, bool enabled) {
  print_shell_line(std::string("save_rag_enabled called with enabled: ") + bool_text(enabled));
  Status status = config::save_rag_enabled(app, enabled);
  print_shell_line("save_rag_enabled result: " + config::debug_outcome(status));
  return saved(std::move(status));
}

}  // namespace kiv::settings
