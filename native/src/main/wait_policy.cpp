/*
 * Decides from the environment whether the process must execute itself again, builds the changed
 * environment and makes the call. The restart happens at most once, because the new image finds
 * the policy set and the check then answers false.
 */
#include "main/wait_policy.h"

#include <cerrno>
#include <string_view>

#include "base/os_error.h"

namespace kiv {
namespace {

// Whether `entry` ("NAME=VALUE") is the variable `name`.
bool names(std::string_view entry, std::string_view name) {
  // The strict size test keeps the '=' lookup inside the entry, and the '=' rejects longer names
  // that merely start with `name`.
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// The value of `name` in `env`, or null when it has no entry.
const char* value_of(const char* const* env, std::string_view name) {
  for (; env != nullptr && *env != nullptr; ++env) {
    if (names(*env, name)) return *env + name.size() + 1;
  }
  return nullptr;
}

bool has_value(const char* const* env, std::string_view name) {
  const char* value = value_of(env, name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool needs_passive_wait_policy(const char* const* env) {
  return !has_value(env, kWaitPolicyName) && !has_value(env, kSpinCountName);
}

std::vector<std::string> with_passive_wait_policy(const char* const* env) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) {
    // A leftover empty entry ahead of the new one would be found first by value_of, and the
    // process would restart again and again.
    if (!names(*env, kWaitPolicyName)) out.emplace_back(*env);
  }
  out.push_back(std::string(kWaitPolicyName) + "=" + kPassiveWaitPolicy);
  return out;
}

void restart_with_passive_wait_policy(char* const argv[], const char* const* env, std::ostream& err,
                                      ExecFunction exec) {
  if (!needs_passive_wait_policy(env)) return;
  std::vector<std::string> entries = with_passive_wait_policy(env);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  // These pointers reach into `entries`, which must stay unchanged until exec has been called.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  exec(kOwnExecutable, argv, envp.data());
  // Only a failed execution comes back here.
  err << kTextRestartFailed << os_error_text(errno) << std::endl;
}

}  // namespace kiv
