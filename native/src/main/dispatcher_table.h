#pragma once
// The table of the page's 48 commands: name, mode, keyed arguments in the order in which they are
// taken, and the body. Arguments the shell supplies (the application handle, `AppState`, the
// calling window) are not listed: every body reaches them through the `App`.

#include <string_view>
#include <vector>

#include "base/command_call.h"
#include "base/json.h"
#include "base/result.h"
#include "core/app.h"
#include "crm/crm.h"
#include "main/dispatcher_args.h"

namespace kiv::dispatch {

enum class Mode {
  kSync,   // runs on the thread that delivered the call (the window's main thread)
  kAsync,  // the whole call moves into a task of its own
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments taken for one call, in the order of the command's `args`.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : m_values(std::move(values)) {}
  const std::string& str(std::size_t i) const { return std::get<std::string>(m_values.at(i)); }
  bool boolean(std::size_t i) const { return std::get<bool>(m_values.at(i)); }
  std::int64_t i64(std::size_t i) const { return std::get<std::int64_t>(m_values.at(i)); }
  std::int32_t i32(std::size_t i) const { return std::get<std::int32_t>(m_values.at(i)); }
  const std::vector<std::string>& strings(std::size_t i) const {
    return std::get<std::vector<std::string>>(m_values.at(i));
  }
  const Json& json(std::size_t i) const { return std::get<Json>(m_values.at(i)); }

 private:
  std::vector<ArgValue> m_values;
};

// A body answers its result (null for nothing; an ordered record keeps its field order) or its
// error text unchanged.
using CommandBody = Result<CommandAnswer> (*)(const App& app, const Args& args);

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  CommandBody body;
};

// All commands, in the handler's order.
const std::vector<CommandSpec>& command_table();

// The command with exactly this name (case-sensitive, nothing trimmed), or null.
const CommandSpec* find_command(std::string_view name);
// The same in another table.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

// The answer of `crm_authorize`: the token with its fields in the record's own order.
Result<CommandAnswer> token_answer(Result<crm::CrmToken> token);

}  // namespace kiv::dispatch
