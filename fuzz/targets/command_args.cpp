// A page's command message as the shell reads it (JSON text with "name" and "args"), and the
// argument extraction of every command in the table against its payload. Only the arguments are
// taken; no command body ever runs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/command_call.h"
#include "base/json.h"
#include "base/utf8.h"
#include "main/dispatcher_args.h"
#include "main/dispatcher_table.h"
#include "shell/script_interface.h"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

using kiv::Json;
using kiv::dispatch::ArgKind;
using kiv::dispatch::ArgValue;

// A taken value has the kind that was asked for and the member's own value.
void check_value(const Json& member, ArgKind kind, const ArgValue& value) {
  switch (kind) {
    case ArgKind::kString:
      require(std::get<std::string>(value) == member.get<std::string>());
      break;
    case ArgKind::kBoolean:
      require(std::get<bool>(value) == member.get<bool>());
      break;
    case ArgKind::kI64:
      require(member.is_number_integer());
      require(Json(std::get<std::int64_t>(value)) == member);
      break;
    case ArgKind::kI32:
      require(member.is_number_integer());
      require(Json(std::get<std::int32_t>(value)) == member);
      break;
    case ArgKind::kStringArray:
      require(Json(std::get<std::vector<std::string>>(value)) == member);
      break;
    case ArgKind::kJsonArray:
      require(std::get<Json>(value) == member);
      break;
  }
}

// A float in an error text is written so that it reads back as the same number.
// (Walked with a list of its own: the input may nest deeper than a stack would allow.)
void check_floats(const Json& root) {
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json& value = *pending.back();
    pending.pop_back();
    if (value.is_number_float()) {
      const double number = value.get<double>();
      const std::string text = kiv::dispatch::display_float(number);
      if (std::isfinite(number)) require(std::strtod(text.c_str(), nullptr) == number);
    } else if (value.is_structured()) {
      for (const auto& element : value) pending.push_back(&element);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // As the shell reads a call: anything but an object with a string "name" is refused before any
  // command is looked at.
  const std::optional<CommandCall> call = shell::parse_command_message(text);
  if (!call) return 0;
  const dispatch::Payload& payload = call->payload;
  const Json& args = std::get<Json>(payload);
  check_floats(args);

  for (const dispatch::CommandSpec& spec : dispatch::command_table()) {
    for (const dispatch::ArgSpec& arg : spec.args) {
      dispatch::ArgValue value;
      const Status taken = dispatch::extract_arg(spec.name, arg.key, arg.kind, payload, value);
      if (taken.ok()) {
        require(args.is_object() && args.contains(std::string(arg.key)));
        check_value(args.at(std::string(arg.key)), arg.kind, value);
        continue;
      }
      // The first failing argument is the call's answer: it names the key and the command and
      // reaches the page intact.
      const std::string prefix = "invalid args `" + std::string(arg.key) + "` for command `" +
                                 std::string(spec.name) + "`: ";
      require(taken.error().starts_with(prefix) && taken.error().size() > prefix.size());
      const Json envelope = Json::parse(shell::reply_envelope(Err(taken.error())), nullptr, false);
      require(is_valid_utf8(taken.error()));
      require(envelope.is_object() && envelope.at("error") == taken.error());
      break;
    }
  }
  return 0;
}
