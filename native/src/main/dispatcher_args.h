#pragma once
// Taking one keyed argument out of a command's payload. The error texts follow the wording the
// page has always received from the command interface, so they are built here by hand: the JSON
// library's own exception messages read differently.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/command_call.h"
#include "base/json.h"
#include "base/result.h"

namespace kiv::dispatch {

enum class ArgKind {
  kString,       // a JSON string
  kBoolean,      // true or false
  kI64,          // a JSON integer in the signed 64-bit range
  kI32,          // a JSON integer in the signed 32-bit range
  kStringArray,  // an array whose every element is a string
  kJsonArray,    // any array; its elements are passed on unchecked
};

using ArgValue =
    std::variant<std::string, bool, std::int64_t, std::int32_t, std::vector<std::string>, Json>;

using Payload = std::variant<Json, std::vector<std::uint8_t>>;

// Puts the argument under `key`, converted to `kind`, into `out`, or answers the whole error text
// ("invalid args `KEY` for command `NAME`: DETAIL").
Status extract_arg(std::string_view command, std::string_view key, ArgKind kind,
                   const Payload& payload, ArgValue& out);

// How a JSON value is described when it has the wrong kind: "null", "boolean `true`",
// "integer `7`", "floating point `7.0`", "string \"7\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

// A floating-point value in the shortest form that reads back to the same number, written
// without an exponent and always with a decimal point: 7.0, 7.5, 1000.0, 0.0000001.
std::string display_float(double value);

}  // namespace kiv::dispatch
