// The CRMs' answers to record creation as the application turns them into the call's outcome:
// the body decoded by the answer's Content-Type charset (or its byte-order mark), then success
// text or the "URL -> HTTP STATUS: TEXT" error, then the reply the page receives.
//
// Input: byte 0 picks the provider (low two bits) and the object type, byte 1 the status; the
// rest up to the first newline is the Content-Type value (no newline: no Content-Type header),
// and what follows is the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_call.h"
#include "base/json.h"
#include "base/utf8.h"
#include "crm/providers.h"
#include "crm/records.h"
#include "shell/script_interface.h"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

constexpr std::array<const char*, 8> kObjectTypes = {"Lead", "Contact", "Opportunity", "Case",
                                                     "Task", "Event",   "Account",     ""};
constexpr std::array<int, 16> kStatuses = {200, 201, 201, 204, 200, 299, 400, 401,
                                           403, 404, 409, 422, 429, 500, 503, 599};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  if (size < 2) return 0;
  static const std::vector<crm::CrmProvider> providers = crm::crm_provider_table();
  const crm::CrmProvider& provider = providers[data[0] % providers.size()];
  const std::string object_type = kObjectTypes[(data[0] >> 2) % kObjectTypes.size()];
  const int status = kStatuses[data[1] % kStatuses.size()];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::optional<std::string> content_type;
  std::string_view body = rest;
  if (const std::size_t newline = rest.find('\n'); newline != std::string_view::npos) {
    content_type = std::string(rest.substr(0, newline));
    body = rest.substr(newline + 1);
  }

  const std::string url =
      crm::crm_record_url("https://crm.example.test/", crm::crm_record_path(provider, object_type));
  const std::string text = crm::crm_response_text(body, content_type);
  require(is_valid_utf8(text));
  // Decoding keeps no state between answers.
  require(crm::crm_response_text(body, content_type) == text);
  // An answer that declares nothing and is already UTF-8 (without a byte-order mark) is passed
  // on unchanged.
  if (!content_type && is_valid_utf8(body) && !body.starts_with("\xEF\xBB\xBF") &&
      !body.starts_with("\xFF\xFE") && !body.starts_with("\xFE\xFF")) {
    require(text == body);
  }

  Result<std::string> outcome = crm::crm_answer_outcome(url, status, text);
  require(outcome.ok() == (status >= 200 && status <= 299));
  if (outcome) {
    require(*outcome == text);
  } else {
    require(outcome.error().starts_with(url + " -> HTTP " + std::to_string(status) + " "));
    require(outcome.error().ends_with(": " + text));
    require(is_valid_utf8(outcome.error()));
  }

  // The page reads the reply with JSON.parse and gets the same text back.
  Result<CommandAnswer> answer = outcome ? Result<CommandAnswer>(CommandAnswer(Json(*outcome)))
                                         : Result<CommandAnswer>(Err(outcome.error()));
  const Json envelope = Json::parse(shell::reply_envelope(answer));
  if (outcome) {
    require(envelope.at("ok") == true && envelope.at("value") == *outcome);
  } else {
    require(envelope.at("ok") == false && envelope.at("error") == outcome.error());
  }
  return 0;
}
