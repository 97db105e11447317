#pragma once
// One call of a page command as the shell delivers it to the dispatcher.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kiv {

struct CommandCall {
  std::string name;
  // As a rule an object whose members are the arguments; a raw byte payload is possible too.
  std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
  // Settles the page's promise exactly once, from any thread: a JSON answer (null for nothing)
  // or an error text.
  std::function<void(Result<Json>)> settle;
};

// The dispatcher: answers false for an unknown command (the shell then rejects the call with
// "Command NAME not found"); otherwise it has settled the call, or handed it to a task.
using CommandHandler = std::function<bool(CommandCall call)>;

}  // namespace kiv
