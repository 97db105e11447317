#pragma once
// The CRMs the integration reaches and the environment that configures them: the provider table,
// the ".env" file and the variables the sign-in reads. Every line this file's functions print
// goes to standard error.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/env.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv::crm {

inline constexpr const char* kUnknownProviderText = "Unknown provider";
inline constexpr std::uint16_t kDefaultLoopbackPort = 5000;

// Where a CRM's API base URL comes from after the sign-in: a text field of the token answer, or
// an environment variable.
struct TokenField {
  std::string key;
};
struct EnvVar {
  std::string name;
};
using BaseUrlSource = std::variant<TokenField, EnvVar>;

struct CrmProvider {
  std::string name;
  BaseUrlSource base_url_source;
  std::string client_id_env;
  std::string scopes_env;
  std::string auth_url_env;
  std::string token_url_env;
  std::string contact_path;
};

// The four rows, in the order SALESFORCE, HUBSPOT, ZOHO, DYNAMICS.
std::vector<CrmProvider> crm_provider_table();
// The row whose name equals `name` byte for byte, or "Unknown provider".
Result<CrmProvider> find_crm_provider(const std::string& name);

// The environment the CRM integration reads: the process environment taken at start-up (the
// application's Env), with the values of ".env" files laid over it. A name set in the process
// environment always wins; the overlay only adds names that are missing. Loading never calls
// setenv, so other threads reading the real environment are never disturbed. Thread-safe.
class CrmEnvironment {
 public:
  explicit CrmEnvironment(Env process);
  // The variable's value, or nothing when it is not set (or not valid UTF-8).
  std::optional<std::string> get(const std::string& name) const;
  // Every set variable (process first, in its order, then the overlay), as name and value.
  std::vector<std::pair<std::string, std::string>> all() const;
  // Adds the assignments of `text` whose names are not set yet, in order. Stops at the first
  // line that does not parse; the names set before it stay set. The error names the line
  // number, never its value.
  Status load_text(const std::string& text);

 private:
  // The process snapshot never changes after construction, so it is read without the lock.
  const Env m_process;
  // Guards `m_overlay` and `m_index` only. A leaf lock: held for copying, never across file
  // reads or printing, and no other lock is taken while it is held.
  mutable std::mutex m_mutex;
  // Names and values from ".env" files, in the order they were added.
  std::vector<std::pair<std::string, std::string>> m_overlay;
  // Where each name of `m_overlay` stands in it, so that a look-up or a load costs the same
  // however many names a file brings.
  std::unordered_map<std::string, std::size_t> m_index;
};

// The environment of the running application: one per process, built from `app.env` on first
// use.
CrmEnvironment& crm_environment(const App& app);

// Loads the ".env" file (the first candidate, then the search upwards from the working folder)
// into `env` and prints its lines. Wherever it is found, a ".env" is taken only when it is a
// regular file of the user's own (or root's) that no other account can write to or put in place
// (write permission through a group counts as other accounts' when another account is in that
// group); a file passed over is named with the reason, and the search goes on as when a file does
// not load. `exe_dir` is the executable's folder, or the reason it is unknown
// ("Failed to determine .env path: {}"). `config_dir` is the application's settings folder
// ($XDG_CONFIG_HOME/kiv.system), whose ".env" is the first candidate of an installed program
// (one without "resources" beside it).
Status load_env_file(CrmEnvironment& env, const Result<std::filesystem::path>& exe_dir,
                     const std::optional<std::filesystem::path>& config_dir,
                     const std::filesystem::path& working_dir);
// Prints the environment report (names only, never values).
void report_crm_environment(const CrmEnvironment& env);
// Names and values of the variables whose name contains `text`.
std::vector<std::pair<std::string, std::string>> env_key_contains_prefix(const CrmEnvironment& env,
                                                                         const std::string& text);
// "SF", "HS", "ZOHO", "DYN" or "UNKNOWN", from the name of a scopes variable.
std::string env_var_prefix(const std::string& scopes_env);
// LOOPBACK_PORT, or 5000 when it is missing or does not parse.
std::uint16_t loopback_port(const CrmEnvironment& env);
// REDIRECT_URI, or "http://localhost:<port>/oauth/callback".
std::string crm_redirect_uri(const CrmEnvironment& env, std::uint16_t port);

struct ProviderEnv {
  std::string scopes;
  std::string auth_url;
  std::string token_url;
};
// The provider's scopes, authorization URL and token URL, or "Set {} in .env" for the first one
// missing; prints its lines.
Result<ProviderEnv> read_provider_env(const CrmEnvironment& env, const CrmProvider& provider);
// "Set <name> in .env for <provider>".
std::string missing_base_url_error(const std::string& name, const std::string& provider);

}  // namespace kiv::crm
