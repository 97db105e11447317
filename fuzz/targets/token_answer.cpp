// The token endpoint's answer as the sign-in decodes it: the status and body checks, the token
// taken from the answer by each provider's rule, and the text the page receives.
//
// Input: byte 0 picks the status, byte 1 the provider (and whether the provider's base-URL
// variable is set), the rest is the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/env.h"
#include "base/json.h"
#include "base/utf8.h"
#include "crm/providers.h"
#include "crm/signin.h"
#include "main/dispatcher_table.h"
#include "shell/script_interface.h"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

// Mostly success, so the body's decoding gets most of the time.
constexpr std::array<int, 16> kStatuses = {200, 200, 200, 200, 200, 200, 201, 204,
                                           299, 199, 300, 302, 400, 401, 500, 999};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiv;
  if (size < 2) return 0;
  static const std::vector<crm::CrmProvider> providers = crm::crm_provider_table();
  const int status = kStatuses[data[0] % kStatuses.size()];
  const crm::CrmProvider& provider = providers[data[1] % providers.size()];
  const bool base_url_set = (data[1] & 0x80) != 0;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  Result<Json> answer = crm::read_token_answer(status, body);
  if (!answer) {
    // The error reaches the page as a text: never empty, always valid UTF-8.
    require(!answer.error().empty());
    require(is_valid_utf8(answer.error()));
    return 0;
  }
  require(status >= 200 && status <= 299);
  require(answer->is_object());
  require(answer->at("access_token").is_string() && answer->at("refresh_token").is_string());

  std::map<std::string, std::string> vars;
  if (const auto* variable = std::get_if<crm::EnvVar>(&provider.base_url_source);
      variable && base_url_set) {
    vars[variable->name] = "https://api.example.test";
  }
  const crm::CrmEnvironment env{Env(vars)};
  Result<crm::CrmToken> token = crm::crm_token_from_answer(*answer, provider, env, provider.name);
  if (token) {
    require(token->access_token == answer->at("access_token").get<std::string>());
    require(token->refresh_token == answer->at("refresh_token").get<std::string>());
  } else {
    require(!token.error().empty());
  }

  // What the page receives must read back as the same three texts, in the token's own order.
  const std::string reply = shell::reply_envelope(dispatch::token_answer(token));
  const OrderedJson envelope = OrderedJson::parse(reply);
  if (!token) {
    require(envelope.at("ok") == false && envelope.at("error") == token.error());
    return 0;
  }
  require(envelope.at("ok") == true);
  const OrderedJson& value = envelope.at("value");
  require(value.size() == 3);
  auto field = value.begin();
  require(field.key() == "access_token" && *field == token->access_token);
  ++field;
  require(field.key() == "refresh_token" && *field == token->refresh_token);
  ++field;
  require(field.key() == "base_url" && *field == token->base_url);
  return 0;
}
