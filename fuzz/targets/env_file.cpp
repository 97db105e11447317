// The CRM ".env" file: arbitrary bytes loaded as a file's text into the CRM environment, over a
// process environment that already sets a few names (one of them to bytes that are not UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/utf8.h"
#include "crm/providers.h"

namespace {

kiv::Env process_env() {
  kiv::Env env;
  env.set("SF_CLIENT_ID", "from-process");
  env.set("HUBSPOT_SCOPES", "crm.objects.contacts.read");
  env.set("BROKEN_VALUE", "\xff\xfe");
  return env;
}

bool is_name(std::string_view name) {
  if (name.empty()) return false;
  const auto start = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (!start(name.front())) return false;
  for (char c : name) {
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The error names a line number and a fixed reason, never anything taken from the line, which
// may hold a secret.
bool is_line_error(const std::string& text) {
  constexpr std::string_view kLine = "line ";
  constexpr std::string_view kMiddle = " does not parse: ";
  if (text.compare(0, kLine.size(), kLine) != 0) return false;
  std::size_t pos = kLine.size();
  const std::size_t digits_start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == digits_start || text[digits_start] == '0') return false;
  if (text.compare(pos, kMiddle.size(), kMiddle) != 0) return false;
  static const std::set<std::string, std::less<>> kReasons = {
      "expected NAME=VALUE",
      "the name must be letters, digits and underscores",
      "the quoted value has no closing quote",
      "unexpected text after the closing quote",
      "the value is not valid UTF-8",
      "the value holds a NUL character",
  };
  return kReasons.count(std::string_view(text).substr(pos + kMiddle.size())) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kiv::crm::CrmEnvironment env(process_env());
  const kiv::Status loaded = env.load_text(text);
  if (!loaded.ok() && !is_line_error(loaded.error())) __builtin_trap();

  // Names set in the process keep their values; every name appears once; what a file added is
  // a proper name with a UTF-8 value free of NUL bytes.
  if (env.get("SF_CLIENT_ID") != "from-process") __builtin_trap();
  if (env.get("HUBSPOT_SCOPES") != "crm.objects.contacts.read") __builtin_trap();
  std::set<std::string> names;
  for (const auto& [name, value] : env.all()) {
    if (!names.insert(name).second) __builtin_trap();
    if (name == "BROKEN_VALUE" && !kiv::is_valid_utf8(value)) continue;
    if (!is_name(name) || !kiv::is_valid_utf8(value)) __builtin_trap();
    if (value.find('\0') != std::string::npos) __builtin_trap();
    if (env.get(name) != value) __builtin_trap();
  }

  // Loading the same file again adds nothing: the first value of a name stays.
  const auto before = env.all();
  const kiv::Status again = env.load_text(text);
  if (again.ok() != loaded.ok() || (!again.ok() && again.error() != loaded.error())) {
    __builtin_trap();
  }
  if (env.all() != before) __builtin_trap();
  return 0;
}
