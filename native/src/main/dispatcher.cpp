#include "main/dispatcher.h"

#include <exception>
#include <utility>

namespace kiv {

namespace {

// Takes the arguments in table order (the first failure is the answer), runs the body and settles
// the call exactly once. An exception escaping a body is turned into the call's error text so
// the page's promise is still settled and nothing unwinds into the shell's loop or a task's top.
void run_call(const App& app, const dispatch::CommandSpec& spec, const CommandCall& call) {
  Result<CommandAnswer> outcome = CommandAnswer();
  try {
    std::vector<dispatch::ArgValue> values;
    values.reserve(spec.args.size());
    for (const auto& arg : spec.args) {
      dispatch::ArgValue value;
      auto taken = dispatch::extract_arg(spec.name, arg.key, arg.kind, call.payload, value);
      if (!taken.ok()) {
        outcome = std::move(taken).take_error();
        break;
      }
      values.push_back(std::move(value));
    }
    if (values.size() == spec.args.size()) {
      outcome = spec.body(app, dispatch::Args(std::move(values)));
    }
  } catch (const std::exception& e) {
    outcome = Err(e.what());
  } catch (...) {
    outcome = Err("unknown failure in command " + std::string(spec.name));
  }
  if (call.settle) call.settle(std::move(outcome));
}

}  // namespace

bool invoke_handler(const App& app, CommandCall call) {
  return invoke_from_table(app, dispatch::command_table(), std::move(call));
}

bool invoke_from_table(const App& app, const std::vector<dispatch::CommandSpec>& table,
                       CommandCall call) {
  const dispatch::CommandSpec* spec = dispatch::find_command(table, call.name);
  if (spec == nullptr) return false;
  if (spec->mode == dispatch::Mode::kSync) {
    run_call(app, *spec, call);
    return true;
  }
  // The task owns its copy of the handle and the whole call; nobody waits for it.
  app.tasks->spawn([app, spec, call = std::move(call)] { run_call(app, *spec, call); });
  return true;
}

}  // namespace kiv
