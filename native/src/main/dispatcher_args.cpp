/*
 * Takes one named argument out of a call's payload and checks it strictly against the wanted kind.
 * extract_arg finds the key, convert tests the JSON type and range and fills the variant, and a
 * failure travels back as text: describe_unexpected names what was found, expected_text what was
 * wanted, and extract_arg wraps both with the key and the command. No state is shared between
 * calls, and nothing is coerced: the string "7" is refused where an integer is wanted.
 */
#include "main/dispatcher_args.h"

#include "base/debug_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kiv::dispatch {

namespace {


// Both array kinds share one text because the outer test is the same; a bad element of a string
// array is reported separately by convert.
const char* expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString:
      return "a string";
    case ArgKind::kBoolean:
      return "a boolean";
    case ArgKind::kI64:
      return "i64";
    case ArgKind::kI32:
      return "i32";
    case ArgKind::kStringArray:
    case ArgKind::kJsonArray:
      return "a sequence";
  }
  return "a value";
}

std::string invalid_type(const Json& found, const char* expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + expected;
}

template <class Number>
std::string invalid_value(Number number, const char* expected) {
  return "invalid value: integer `" + std::to_string(number) + "`, expected " + expected;
}

// Converts `value` to `kind` into `out`; answers the detail of the failure otherwise. (The value
// is handed out through a parameter: a variant inside a Result trips GCC's uninitialised-use
// analysis in sanitizer builds.)
Status convert(const Json& value, ArgKind kind, ArgValue& out) {
  const char* expected = expected_text(kind);
  switch (kind) {
    case ArgKind::kString:
      if (!value.is_string()) return Err(invalid_type(value, expected));
      // Naming the alternative fixes what the variant holds; Args later reads it with std::get,
      // which throws if another alternative is active.
      out.emplace<std::string>(value.get<std::string>());
      return {};
    case ArgKind::kBoolean:
      if (!value.is_boolean()) return Err(invalid_type(value, expected));
      out.emplace<bool>(value.get<bool>());
      return {};
    case ArgKind::kI64:
    case ArgKind::kI32: {
      // A number with a fraction or an exponent is a floating-point value even when it is whole.
      std::int64_t low = std::numeric_limits<std::int64_t>::min();
      std::int64_t high = std::numeric_limits<std::int64_t>::max();
      if (kind == ArgKind::kI32) {
        low = std::numeric_limits<std::int32_t>::min();
        high = std::numeric_limits<std::int32_t>::max();
      }
      std::int64_t number = 0;
      // Unsigned must be tested first: is_number_integer is also true for unsigned values, and
      // reading 9223372036854775808 as signed would turn it negative. No lower bound is needed
      // here.
      if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        // For kI32, 3000000000 exceeds 2147483647 and gives "invalid value: integer `3000000000`,
        // expected i32". The narrowing below relies on this check and its signed counterpart.
        if (u > static_cast<std::uint64_t>(high)) return Err(invalid_value(u, expected));
        number = static_cast<std::int64_t>(u);
      } else if (value.is_number_integer()) {
        number = value.get<std::int64_t>();
        if (number < low || number > high) return Err(invalid_value(number, expected));
      } else {
        return Err(invalid_type(value, expected));
      }
      if (kind == ArgKind::kI32) {
        out.emplace<std::int32_t>(static_cast<std::int32_t>(number));
      } else {
        out.emplace<std::int64_t>(number);
      }
      return {};
    }
    case ArgKind::kStringArray: {
      if (!value.is_array()) return Err(invalid_type(value, expected));
      std::vector<std::string> items;
      items.reserve(value.size());
      for (const auto& element : value) {
        // The text describes the element, not the array: ["a", 7] fails with "invalid type:
        // integer `7`, expected a string". Items are gathered locally, so `out` stays untouched;
        // an empty array succeeds.
        if (!element.is_string()) return Err(invalid_type(element, "a string"));
        items.push_back(element.get<std::string>());
      }
      out.emplace<std::vector<std::string>>(std::move(items));
      return {};
    }
    case ArgKind::kJsonArray:
      if (!value.is_array()) return Err(invalid_type(value, expected));
      out.emplace<Json>(value);
      return {};
  }
  return Err(invalid_type(value, expected));
}

}  // namespace

std::string display_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest scientific form gives the significant digits and the exponent; the digits are
  // then laid out as a plain decimal number.
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double, such
  // as 7.5e+00, which fits easily in the buffer.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string text(buffer, end);
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // stoi accepts the explicit plus sign and leading zeros of the exponent, so "+03" becomes 3.
  int exponent = std::stoi(text.substr(e + 1));
  // `point` is the number of digits in front of the decimal point.
  long point = static_cast<long>(exponent) + 1;
  auto count = static_cast<long>(digits.size());
  std::string out;
  // 1e-07 has digits "1" and point -6, so six zeros follow "0." and the result is 0.0000001.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    // 1e+03 has one digit and point 4, so three zeros are appended, giving 1000.0. Zero also lands
    // here and becomes 0.0.
    out = digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    // 7.5e+00 has digits "75" and point 1, so the split falls inside the digits: 7.5.
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + display_float(value.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + debug_quote(value.get<std::string>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unit value";
}

Status extract_arg(std::string_view command, std::string_view key, ArgKind kind,
                   const Payload& payload, ArgValue& out) {
  auto fail = [&](const std::string& detail) {
    return Err("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
               "`: " + detail);
  };
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr) {
    return fail("command " + std::string(command) + " expected a value for key " +
                std::string(key) + " but the IPC call used a bytes payload");
  }
  // A payload that is not an object is reported like an object without the key. A key that is
  // present with null counts as found and fails in convert as "invalid type: null".
  auto member = object->is_object() ? object->find(std::string(key)) : object->end();
  if (!object->is_object() || member == object->end()) {
    return fail("command " + std::string(command) + " missing required key " + std::string(key));
  }
  auto converted = convert(*member, kind, out);
  if (!converted.ok()) return fail(converted.error());
  return {};
}

}  // namespace kiv::dispatch
