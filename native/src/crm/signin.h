#pragma once
// The CRM sign-in: OAuth 2.0 authorization code with PKCE (S256) for a public client. The
// authorization page opens in the default browser, the CRM sends the browser back to a listener
// on 127.0.0.1, and the code is exchanged for tokens at the CRM's token endpoint. Nothing here
// ever prints a token, a code, a verifier or a state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/launcher.h"
#include "base/result.h"
#include "crm/crm.h"
#include "crm/providers.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace kiv::crm {

// Limits of one sign-in.
inline constexpr std::chrono::seconds kRedirectWaitLimit{300};
inline constexpr long kTokenRequestTimeoutMs = 30'000;
inline constexpr std::size_t kPkceVerifierBytes = 32;
inline constexpr std::size_t kStateBytes = 16;
// The listener serves one browser; a second worker only answers stray requests (a favicon).
inline constexpr std::size_t kListenerWorkers = 2;
inline constexpr time_t kListenerReadTimeoutSeconds = 5;
// An idle browser connection is dropped quickly, so closing the listener never waits long.
inline constexpr time_t kListenerKeepAliveSeconds = 1;
inline constexpr std::chrono::seconds kListenerStartWait{5};

// Texts of the sign-in.
inline constexpr const char* kAuthCompleteBody =
    "<html>Auth complete. You can close this window.</html>";
inline constexpr const char* kAuthCompleteContentType = "text/plain; charset=UTF-8";
inline constexpr const char* kNoCodeText = "No 'code' in redirect";
inline constexpr const char* kStateMismatchText =
    "OAuth state in the redirect is missing or does not match";
inline constexpr const char* kSignInBusyText = "A CRM sign-in is already in progress";
inline constexpr const char* kListenerStoppedText =
    "The OAuth listener stopped before a redirect arrived";
inline constexpr const char* kNoAccessTokenText = "No access_token in token response";
inline constexpr const char* kNoRefreshTokenText =
    "No refresh_token; include refresh/offline scope";
inline constexpr const char* kTokenUrlRefusedText =
    "the token URL must be https, or http to a loopback host";

// "No OAuth redirect arrived within 300 seconds", for the given limit.
std::string redirect_timeout_text(std::chrono::milliseconds limit);

// Error wrappers: each turns a lower error into the command's text.
std::string map_loopback_bind_error(const std::string& reason);  // "bind loopback failed: {}"
std::string map_token_post_error(const std::string& reason);     // "Token POST failed: {}"
std::string map_token_json_error(const std::string& reason);     // "Bad token JSON: {}"
std::string map_token_missing_field(const std::string& key);     // "Token missing '{}'"

// `count` bytes from OpenSSL's secure generator, base64url without padding.
Result<std::string> random_base64url(std::size_t count);
// The S256 code challenge of a verifier: SHA-256 of its text, base64url without padding.
std::string pkce_challenge(std::string_view verifier);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a blank becomes "+",
// every other byte becomes %XX.
std::string form_urlencode(std::string_view text);

// Checks that `url` is an absolute URL; the error is the URL parser's text.
Status parse_absolute_url(const std::string& url);

struct AuthorizationRequest {
  std::string url;
  std::string state;
  std::string verifier;
};
// The authorization URL with response_type, client_id, state, code_challenge,
// code_challenge_method, redirect_uri and (when there is one) scope appended after whatever query
// `auth_url` already has. Makes a fresh state and verifier.
Result<AuthorizationRequest> build_authorization_url(const std::string& client_id,
                                                     const std::string& auth_url,
                                                     const std::string& redirect_uri,
                                                     const std::string& scopes);
// The same with a given state and verifier, so the result can be checked exactly.
Result<std::string> authorization_url_with(const std::string& client_id,
                                           const std::string& auth_url,
                                           const std::string& redirect_uri,
                                           const std::string& scopes, const std::string& state,
                                           const std::string& verifier);

// The target of a request head as the browser sent it: the text between the first and the last
// blank of its first line ("METHOD SP target SP HTTP/..." ended by CRLF). Nothing when the head
// has no such line; the listener then answers 400.
std::optional<std::string_view> request_line_target(std::string_view head);
// The query of a request target: after its first "?", up to the next "?" or the end.
std::optional<std::string_view> redirect_query(std::string_view target);
// The first piece "key=value" of the query whose key is exactly `key` and whose percent-decoded
// value is valid UTF-8 ("+" stays "+").
std::optional<std::string> query_value(std::string_view query, std::string_view key);
std::optional<std::string> parse_code_from_query(std::string_view query);

// The listener on 127.0.0.1 that receives the browser's redirect. Only its first request is
// taken: its code and state are checked and it is answered at once (200 with the completion
// page, or 500 with an empty body); any later request gets 500 and is otherwise ignored. The
// listener closes when the object is destroyed.
// Lock order: `m_mutex` is the only lock; it is never held while a request is read or answered.
class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (port 0: one the system chooses) and starts serving; the socket gets
  // SO_REUSEADDR only, so no other process can share the port and take the code.
  static Result<std::unique_ptr<LoopbackListener>> open(std::uint16_t port,
                                                        std::string expected_state);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return m_port; }
  // Waits at most `limit` for the first request; answers its code, or why there is none.
  Result<std::string> wait_for_code(std::chrono::milliseconds limit);

 private:
  explicit LoopbackListener(std::string expected_state);
  // Takes the request's target; true when it is answered with the completion page.
  bool handle(std::string_view target);
  void stop();

  const std::string m_expected_state;
  std::unique_ptr<httplib::Server> m_server;
  std::uint16_t m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;  // guards the members below
  std::condition_variable m_arrived;
  bool m_taken = false;
  std::optional<Result<std::string>> m_outcome;
};

// Sends the token request (a form POST, 30 s in all) and checks the answer: a 2xx JSON object
// with string "access_token" and "refresh_token". Answers the whole parsed object.
Result<Json> request_crm_token(const std::string& token_url, const std::string& code,
                               const std::string& client_id, const std::string& redirect_uri,
                               const std::string& verifier);

// The checks of the token endpoint's answer, as `request_crm_token` makes them once the answer has
// arrived: its status, then its body as a JSON object with string tokens.
Result<Json> read_token_answer(int status, const std::string& body);
// The sign-in's answer from a checked token answer: the two tokens, and the base URL by the
// provider's source (a string field of the answer, or the environment variable).
Result<CrmToken> crm_token_from_answer(const Json& answer, const CrmProvider& provider,
                                       const CrmEnvironment& env, const std::string& provider_name);

// Everything a sign-in reads from outside the process's own code.
struct SignInContext {
  CrmEnvironment& env;
  Result<std::filesystem::path> exe_dir = std::filesystem::path();
  std::optional<std::filesystem::path> config_dir;
  std::filesystem::path working_dir;
  // The client id stored in the settings for a provider name, or nothing.
  std::function<std::optional<std::string>(const std::string& provider_name)> stored_client_id;
  Launcher& browser;
  std::chrono::milliseconds redirect_wait = kRedirectWaitLimit;
};

// The whole sign-in. Only one runs at a time in the process; a second one is refused at once.
Result<CrmToken> run_crm_sign_in(const std::string& provider_name, const SignInContext& context);

}  // namespace kiv::crm
