// The update check's version.json: arbitrary bytes as the body of a successful answer from the
// update endpoint, turned into the answer object the settings dialog shows.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/json.h"
#include "main/update_check.h"

namespace {

constexpr std::string_view kBase = "https://updates.example.test";
constexpr std::string_view kErrorPrefix = "Invalid version data: ";

bool is_https(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "https://";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    auto answer = kiv::update_answer_from_body(body, std::string(kBase));
    if (!answer.ok()) {
      if (answer.error().size() <= kErrorPrefix.size() ||
          answer.error().compare(0, kErrorPrefix.size(), kErrorPrefix) != 0) {
        __builtin_trap();
      }
      return 0;
    }
    // Only a body that is JSON gets this far, and a raw NUL byte is no part of any JSON text.
    if (body.find('\0') != std::string::npos) __builtin_trap();

    const kiv::Json& a = answer.value();
    if (!a.is_object() || a.size() != 5) __builtin_trap();
    if (a.value("current_version", kiv::Json()) != "0.1.2") __builtin_trap();
    if (!a.value("has_update", kiv::Json()).is_boolean()) __builtin_trap();
    for (const char* key : {"download_url", "latest_version", "release_notes"}) {
      if (!a.value(key, kiv::Json()).is_string()) __builtin_trap();
    }
    // The page opens the link, so it is never anything but an https address.
    if (!is_https(a["download_url"].get<std::string>())) __builtin_trap();
    // The answer crosses to the page as JSON; it must serialise without repairs.
    (void)a.dump(-1, ' ', false, kiv::Json::error_handler_t::strict);
  } catch (const std::exception&) {
    __builtin_trap();
  }
  return 0;
}
