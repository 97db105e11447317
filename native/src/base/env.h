#pragma once
// The process environment as a value, so code that reads variables can be tested without setenv.

#include <map>
#include <optional>
#include <string>

namespace kiv {

class Env {
 public:
  Env() = default;
  explicit Env(std::map<std::string, std::string> vars) : m_vars(std::move(vars)) {}

  // A snapshot of the real environment, taken once at start-up.
  static Env from_process();

  std::optional<std::string> get(const std::string& name) const;
  void set(const std::string& name, std::string value) { m_vars[name] = std::move(value); }
  void unset(const std::string& name) { m_vars.erase(name); }
  // Every variable, for diagnostics that list names; ordered by name.
  const std::map<std::string, std::string>& vars() const { return m_vars; }

 private:
  std::map<std::string, std::string> m_vars;
};

}  // namespace kiv
