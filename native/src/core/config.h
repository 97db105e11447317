#pragma once
// The settings record and its file, config.json in the application's settings folder. Nothing is
// kept in memory: every read decodes the file anew and every change rewrites the whole record.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app.h"

namespace kiv::config {

inline constexpr const char* DEFAULT_GROQ_MODEL = "meta-llama/llama-4-maverick-17b-128e-instruct";
inline constexpr const char* kAppIdentifier = "kiv.system";
// A settings file this large is not one we wrote; it is treated as unreadable rather than read
// into memory.
inline constexpr std::size_t kMaxConfigBytes = 64u << 20;

// A settings folder that is not a folder of the user's own is not used: its texts follow
// kTextSettingsFolder and the folder's path in every save's error. The start-up line is
// kTextSettingsFolderNoticePrefix, that error and kTextSettingsFolderNoticeSuffix.
inline constexpr const char* kTextSettingsFolder = "the settings folder ";
inline constexpr const char* kTextFolderOfAnother = " belongs to another account";
inline constexpr const char* kTextNotAFolder = " is not a folder";
// The folder that holds the settings folder (or, for a link there, the folder that holds what it
// leads to) belongs to another account, or other accounts may write to it without the sticky bit
// keeping them from replacing what is in it.
inline constexpr const char* kTextInFolderOfAnother = " is in a folder of another account";
inline constexpr const char* kTextInFolderOthersWrite =
    " is in a folder that other accounts can write to";
inline constexpr const char* kTextSettingsFolderNoticePrefix = "Config: ";
inline constexpr const char* kTextSettingsFolderNoticeSuffix =
    "; the settings read as the defaults and none can be saved";

// A config.json of another account in a usable settings folder is never read. The start-up line
// is kTextForeignConfigNoticePrefix, the folder's path and kTextForeignConfigNoticeSuffix; the
// save that sets it aside prints kTextForeignConfigSetAside with the name it is kept under.
inline constexpr const char* kTextForeignConfigNoticePrefix = "Config: config.json in ";
inline constexpr const char* kTextForeignConfigNoticeSuffix =
    " belongs to another account; it is not read, and the next save sets it aside";
inline constexpr const char* kTextForeignConfigSetAside =
    "Config: config.json belongs to another account and was set aside as %s\n";

struct Config {
  std::optional<std::string> groq_api_key;
  std::optional<std::string> custom_prompt;
  std::optional<bool> downsample_screenshots;
  std::optional<std::string> groq_model;
  std::optional<bool> enable_screenshots;
  std::optional<std::string> salesforce_client_id;
  std::optional<std::string> hubspot_client_id;
  std::optional<std::string> zoho_client_id;
  std::optional<std::string> dynamics_tenant_id;
  std::optional<std::string> dynamics_client_id;
  std::optional<bool> crm_integration_enabled;
  std::optional<std::string> crm_provider;
  std::optional<std::string> crm_object_type;
  std::optional<bool> rag_enabled;

  bool operator==(const Config&) const = default;
};

// The record that stands in for a missing or unusable file.
Config default_config();

// Whether a read opens a sealed API key. Opening it asks the keyring, which can keep the caller
// waiting up to secret::kSecretServiceTimeout; every read that does not use the key leaves it
// sealed and never waits on the keyring. A key left sealed (or one that cannot be opened now) is
// absent from the record, and saving that record keeps the stored form exactly as it is. A key
// stored in plain text needs no keyring and is read either way.
enum class SealedKey { kOpen, kLeave };

// The path of config.json. Fails when the settings folder cannot be made or may not be used: a
// settings folder that belongs to another account, or is not a folder (a file, a FIFO, a link to
// anything but a folder of the user's own), is never read from or written to. Nor is one that
// lies in a folder of another account, or in a folder that other accounts can write to (unless
// its sticky bit keeps them from replacing the user's own entry there); for a link, the same
// holds for the folder that holds what it leads to.
Result<std::filesystem::path> config_path(const App& app);
// The line that start-up prints when the settings folder may not be used, saying why, or when its
// config.json belongs to another account; nothing when all is well (or when the folder cannot be
// made, which every save reports itself).
std::optional<std::string> settings_folder_notice(const App& app);
Config load_config(const App& app, SealedKey sealed_key = SealedKey::kOpen);
Status save_config(const App& app, const Config& config);
bool load_rag_enabled(const App& app);

std::string get_groq_model(const App& app);
std::optional<std::string> get_salesforce_client_id(const App& app);
std::optional<std::string> get_hubspot_client_id(const App& app);
std::optional<std::string> get_zoho_client_id(const App& app);
std::optional<std::string> get_dynamics_tenant_id(const App& app);
std::optional<std::string> get_dynamics_client_id(const App& app);
std::optional<std::string> get_crm_provider(const App& app);
std::optional<std::string> get_crm_object_type(const App& app);

Status save_custom_prompt(const App& app, const std::string& value);
Status save_groq_model(const App& app, const std::string& value);
Status save_salesforce_client_id(const App& app, const std::string& value);
Status save_hubspot_client_id(const App& app, const std::string& value);
Status save_zoho_client_id(const App& app, const std::string& value);
Status save_dynamics_tenant_id(const App& app, const std::string& value);
Status save_dynamics_client_id(const App& app, const std::string& value);
Status save_crm_provider(const App& app, const std::string& value);
Status save_crm_object_type(const App& app, const std::string& value);
Status save_rag_enabled(const App& app, bool value);

// The debug form of an outcome in the diagnostic lines: Ok(()) or Err("text").
std::string debug_outcome(const Status& status);

}  // namespace kiv::config
