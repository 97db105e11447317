/*
 * Copies the process environment into a map, so that lookups do not see later changes to it.
 */
#include "base/env.h"

#include <cstring>

extern char** environ;  // NOLINT

namespace kiv {

Env Env::from_process() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr) continue;
    // The split is at the first '=', so A=b=c gives A the value b=c; emplace keeps the first of
    // repeated names.
    vars.emplace(std::string(*entry, static_cast<std::size_t>(eq - *entry)), std::string(eq + 1));
  }
  return Env(std::move(vars));
}

std::optional<std::string> Env::get(const std::string& name) const {
  auto it = m_vars.find(name);
  if (it == m_vars.end()) return std::nullopt;
  return it->second;
}

}  // namespace kiv
