#pragma once
// The CRM sign-in: OAuth 2.0 authorization code with PKCE (S256) for a public client. The
// authorization page opens in the default browser, the CRM sends the browser back to a listener
// on the loopback addresses, and the code is exchanged for tokens at the CRM's token endpoint.
// Nothing here ever prints a token, a code, a verifier or a state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/launcher.h"
#include "base/result.h"
#include "crm/crm.h"
#include "crm/providers.h"

namespace kiv::crm {

// Limits of one sign-in.
inline constexpr std::chrono::seconds kRedirectWaitLimit{300};
inline constexpr long kTokenRequestTimeoutMs = 30'000;
inline constexpr std::size_t kPkceVerifierBytes = 32;
inline constexpr std::size_t kStateBytes = 16;
// The listener reads all its connections in one poll loop. A connection has this long from its
// accept to send its request head; one that has not by then is closed without an answer.
inline constexpr std::chrono::seconds kListenerReadLimit{5};
// At most this many connections are open at once. At the limit a new one makes room: the oldest
// connection that is only being drained goes first, else the oldest that has not sent its head.
inline constexpr std::size_t kListenerMaxConnections = 256;
inline constexpr int kListenerBacklog = 128;
// A request head longer than this is no browser's redirect; the request is judged by what came.
inline constexpr std::size_t kListenerMaxHeadBytes = 16 * 1024;
// After its answer a connection is drained (read and dropped) for at most this long and this
// much, so that a browser that sent more than the head sees the answer instead of a reset.
inline constexpr std::chrono::milliseconds kListenerLingerWait{500};
inline constexpr std::size_t kListenerLingerBytes = 64 * 1024;
// How many waiting connections are accepted before the others are looked at again, and how long
// accepting rests when the process is out of descriptors.
inline constexpr std::size_t kListenerAcceptRound = 64;
inline constexpr std::chrono::milliseconds kListenerAcceptRest{100};
// With port 0 the system picks the port on 127.0.0.1; this many picks are tried before one that
// is free on [::1] as well is given up.
inline constexpr int kListenerAnyPortTries = 8;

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
// The page for a redirect that arrives after the sign-in stopped waiting for it.
inline constexpr const char* kLateRedirectBody =
    "This sign-in is no longer waiting for the redirect. Start the sign-in again in Tesmara.";
// Lines on standard error; the reason follows the prefix.
inline constexpr const char* kListenerOwnerUnknownPrefix =
    "OAuth listener refused a connection whose owner could not be determined: ";
inline constexpr const char* kListenerNoIpv6Prefix =
    "OAuth listener: [::1] cannot be used, listening on 127.0.0.1 only: ";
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

// The listener on the loopback addresses that receives the browser's redirect: 127.0.0.1 and, where
// the machine has IPv6, [::1] on the same port, because a browser may resolve "localhost" to
// either. Only connections from this process's own user are served; any other account's gets 403
// and is closed at once, and so does one whose owner cannot be determined (its other end has
// closed it already). Those are reported on standard error: the first at once, then at most one
// line a second with their count (printed when it is due, whether or not another refusal comes),
// and what is left when the listener closes. Of the user's requests
// only the first is taken: its code and state are checked and it is answered (200 with the
// completion page, or 500 with an empty body) while the sign-in still waits for it; any later
// request gets 500 and is otherwise ignored, and one that arrives after the wait has ended is told
// so. One thread reads every connection without blocking, so idle or slow connections hold up
// nobody. The listener closes when the object is destroyed.
class LoopbackListener {
 public:
  // Binds 127.0.0.1:`port` (port 0: one the system chooses) and [::1] on the same port, and starts
  // serving. The sockets get SO_REUSEADDR only, so no other process can share the port and take the
  // code. Where IPv6 is not available it listens on 127.0.0.1 alone and prints why; where [::1] on
  // the port is taken it fails like 127.0.0.1 would.
  static Result<std::unique_ptr<LoopbackListener>> open(std::uint16_t port,
                                                        std::string expected_state);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const;
  // Whether [::1] is bound as well as 127.0.0.1.
  bool serves_ipv6() const;
  // Waits at most `limit` for the first request; answers its code, or why there is none. Once it
  // has returned, the wait is over: a redirect that comes later is refused.
  Result<std::string> wait_for_code(std::chrono::milliseconds limit);

  struct Impl;

 private:
  explicit LoopbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Sends the token request (a form POST, 30 s in all; tests shorten `timeout_ms`) and checks the
// answer: a 2xx JSON object with string "access_token" and "refresh_token". Answers the whole
// parsed object.
Result<Json> request_crm_token(const std::string& token_url, const std::string& code,
                               const std::string& client_id, const std::string& redirect_uri,
                               const std::string& verifier,
                               long timeout_ms = kTokenRequestTimeoutMs);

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
