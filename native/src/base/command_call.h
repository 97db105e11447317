#pragma once
// One call of a page command as the shell delivers it to the dispatcher, and its answer.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kiv {

// A command's answer on its way to the page. Most answers are generic values, whose object keys
// come out in byte order; a record with a declared field order (the CRM sign-in's token) travels
// as an `OrderedJson` and keeps that order. Either is written out once, where the answer crosses
// into the page, so nothing on the way can re-sort it.
class CommandAnswer {
 public:
  CommandAnswer() = default;                                       // null
  CommandAnswer(Json value) : m_value(std::move(value)) {}         // NOLINT(implicit)
  CommandAnswer(OrderedJson value) : m_value(std::move(value)) {}  // NOLINT(implicit)

  // Compact JSON text; invalid UTF-8 in strings comes out as U+FFFD.
  std::string text() const {
    return std::visit([](const auto& value) { return dump_json(value); }, m_value);
  }

 private:
  std::variant<Json, OrderedJson> m_value;
};

struct CommandCall {
  std::string name;
  // As a rule an object whose members are the arguments; a raw byte payload is possible too.
  std::variant<Json, std::vector<std::uint8_t>> payload = Json::object();
  // Settles the page's promise exactly once, from any thread: an answer (null for nothing) or an
  // error text.
  std::function<void(Result<CommandAnswer>)> settle;
};

// The dispatcher: answers false for an unknown command (the shell then rejects the call with
// "Command NAME not found"); otherwise it has settled the call, or handed it to a task.
using CommandHandler = std::function<bool(CommandCall call)>;

}  // namespace kiv
