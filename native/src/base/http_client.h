#pragma once
// The one HTTP client of the project (libcurl), used for the update check, the model download,
// the Groq request and the CRMs. TLS is always verified; only GET and HEAD follow redirects, and
// only to https; plain http is accepted only for loopback hosts (stand-in servers in tests). Error
// texts say what failed and never carry header values or bodies that could hold secrets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kiv {

inline constexpr long kHttpConnectTimeoutMs = 10'000;
inline constexpr long kHttpTotalTimeoutMs = 120'000;
inline constexpr std::size_t kHttpMaxBodyBytes = 64 * 1024 * 1024;
inline constexpr long kHttpMaxRedirects = 5;
// The header lines of one exchange together (every header block, interim answers and redirects
// included). libcurl stops at 300 KB with a text of its own; this limit lies below it, so that an
// answer with too many header lines is named as one whose single line is too long is.
inline constexpr std::size_t kHttpMaxHeaderBytes = 256 * 1024;

// Texts of the failures that the client names itself.
inline constexpr const char* kHttpConflictingLengthText =
    "The answer names conflicting lengths (Content-Length)";
inline constexpr const char* kHttpHeaderBlockTooLargeText =
    "The answer's header block is larger than the client accepts";
inline constexpr const char* kHttpNotHttpText = "The server's answer is not HTTP";
// Every failure to follow a redirect is this prefix followed by the reason, so that a caller can
// tell it from the other failures (`is_redirect_failure`).
inline constexpr std::string_view kHttpRedirectFailurePrefix = "Redirect not followed: ";
inline constexpr std::string_view kHttpRedirectNotHttpsReason = "the new address is not https";
inline constexpr std::string_view kHttpRedirectInvalidReason = "the new address is not a valid URL";
inline constexpr std::string_view kHttpTooManyRedirectsReason = "too many redirects";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = kHttpConnectTimeoutMs;
  long total_timeout_ms = kHttpTotalTimeoutMs;  // 0: no total limit (long downloads)
  // Time allowed until the answer's status line arrives, and from then on for the rest of the
  // answer (0: no limit of its own). Checked about once a second.
  long answer_timeout_ms = 0;
  long body_timeout_ms = 0;
  // Abort when fewer than `low_speed_bytes` arrive per `low_speed_seconds` (0 disables).
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  std::size_t max_body_bytes = kHttpMaxBodyBytes;
  // When set, the body is handed over in pieces instead of being kept in the response;
  // returning false aborts the transfer.
  std::function<bool(std::string_view piece)> on_data;
  // Called once with the final answer's status as soon as its header block has ended, before any
  // body byte reaches `on_data` or `on_progress`, so a receiver can refuse an error page before
  // acting on it; returning false aborts the transfer. It is called also when the body then
  // breaks off, stalls or exceeds `max_body_bytes`, so a caller can tell an answer from a failed
  // exchange; interim answers (1xx) and redirects that are followed are not reported, nor is an
  // answer whose header block names conflicting lengths (a failed exchange). A request other than
  // GET or HEAD follows no redirect: any 3xx is its final answer.
  std::function<bool(int status)> on_status;
  // Called as bytes arrive, with the total when the server announced one.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent by the server
  std::string body;

  // The first header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the request and waits for the whole answer. Any status is a success here; callers
// decide what a status means.
Result<HttpResponse> http_request(const HttpRequest& request);

// Whether an error of `http_request` is a redirect that was not followed (to an address that is
// not https or not valid, or one too many).
bool is_redirect_failure(std::string_view error);

// What arrived of an answer, noted as it came in: a caller can then tell an answer whose body
// broke off, never came or was too large (the server gone, the time limit reached) from an
// exchange that got no answer at all. Fill it with `collect_answer` before sending; it must
// outlive the request.
struct PartialAnswer {
  std::optional<int> status;
  std::string body;
};
void collect_answer(HttpRequest& request, PartialAnswer& answer);

// Which schemes an absolute URL may name.
enum class UrlSchemes {
  kSupported,  // only those libcurl can fetch
  kAny,        // any, as in an address that a browser opens
};

// Checks that `url` is an absolute URL; the error is the URL parser's text.
Status check_absolute_url(std::string_view url, UrlSchemes schemes = UrlSchemes::kSupported);

// True for https URLs and for http URLs whose host is a loopback address or "localhost".
bool http_url_allowed(std::string_view url);

// The standard reason phrase of a status code ("Not Found"), or "<unknown status code>".
std::string_view http_reason_phrase(int status);

// "404 Not Found": the code and its reason phrase.
std::string http_status_text(int status);

}  // namespace kiv
