#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace kiv {
namespace {

// libcurl's global set-up is not thread-safe on its own; every request passes through here first.
void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// A header name must be an RFC 9110 token; anything else could split or smuggle a header.
bool is_header_token(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool is_header_value_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  int digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // empty when there is none
};

using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Parses an absolute URL; the error is libcurl's own text.
Result<CurlUrl> parse_curl_url(std::string_view url, unsigned int flags) {
  ensure_curl_global_init();
  CurlUrl handle(curl_url());
  if (!handle) return Err("Out of memory while parsing a URL");
  const std::string text(url);
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags);
  if (rc != CURLUE_OK) return Err(curl_url_strerror(rc));
  return handle;
}

std::optional<UrlParts> url_parts(CURLU* handle) {
  char* raw_scheme = nullptr;
  if (curl_url_get(handle, CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlFree> scheme(raw_scheme);
  // A scheme that libcurl does not know may come without a host.
  char* raw_host = nullptr;
  const bool has_host = curl_url_get(handle, CURLUPART_HOST, &raw_host, 0) == CURLUE_OK;
  std::unique_ptr<char, CurlFree> host(raw_host);
  UrlParts parts{scheme.get(), has_host ? host.get() : ""};
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  auto parsed = parse_curl_url(url, 0);
  if (!parsed) return std::nullopt;
  return url_parts(parsed->get());
}

// What the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  CURL* curl = nullptr;
  std::uint64_t received = 0;
  // Between a status line and the blank line that ends its header block; trailers after a
  // chunked body end with a blank line too, but no status line comes before them.
  bool in_header_block = false;
  // The block's first non-empty Location, which libcurl would follow.
  std::string block_location;
  // Only GET and HEAD follow redirects; see http_request.
  bool follows_redirects = false;
  long redirects_followed = 0;
  bool final_headers_ended = false;
  std::optional<std::string_view> refused_redirect;  // the reason
  bool conflicting_length = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool too_large = false;
  bool aborted_by_receiver = false;
  bool receiver_threw = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> answer_started;
  bool timed_out = false;
};

// An interim answer (1xx) is followed by the real one on the same exchange, and libcurl follows a
// 3xx that names a location when the request follows redirects at all; neither is the final
// answer.
bool is_final_answer(const Transfer& transfer, long status) {
  if (status >= 100 && status <= 199) return false;
  return !(transfer.follows_redirects && status >= 300 && status <= 399 &&
           !transfer.block_location.empty());
}

// The length that the Content-Length fields of a header block agree on: nothing when there is
// none, an error when they name different values. A field may hold a list; the same value
// repeated is one length, as HTTP/1.1 allows. Different values leave the end of the body unknown,
// and reading on would hand over bytes of an unknown framing, so the exchange fails instead.
Result<std::optional<std::string>> agreed_content_length(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::string> agreed;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "Content-Length")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string piece = trim(rest.substr(0, comma));
      if (agreed && *agreed != piece) return Err(kHttpConflictingLengthText);
      agreed = std::move(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return agreed;
}

// Why the redirect that ends the current header block must not be followed, or nothing. The new
// address is resolved here as libcurl resolves it, against the address that answered; only https
// is followed, so that a token or a cookie never goes out in clear.
std::optional<std::string_view> redirect_refusal(Transfer& transfer) {
  if (transfer.redirects_followed >= kHttpMaxRedirects) return kHttpTooManyRedirectsReason;
  char* current = nullptr;
  curl_easy_getinfo(transfer.curl, CURLINFO_EFFECTIVE_URL, &current);
  auto resolved = parse_curl_url(current == nullptr ? "" : current, 0);
  if (!resolved ||
      curl_url_set(resolved->get(), CURLUPART_URL, transfer.block_location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return kHttpRedirectInvalidReason;
  }
  auto parts = url_parts(resolved->get());
  if (!parts) return kHttpRedirectInvalidReason;
  if (parts->scheme != "https") return kHttpRedirectNotHttpsReason;
  ++transfer.redirects_followed;
  return std::nullopt;
}

// The final answer's status is known once its header block ends, whether or not a body follows:
// from here on the exchange has an answer, and a body that breaks off, stalls or is too large
// no longer makes it a failed exchange. Answers false to stop the transfer.
bool on_final_headers(Transfer& transfer, long status, const std::optional<std::string>& length) {
  const HttpRequest& request = *transfer.request;
  transfer.final_headers_ended = true;
  // The receiver's callback is outside code; nothing may unwind through libcurl.
  try {
    if (request.on_status && !request.on_status(static_cast<int>(status))) {
      transfer.aborted_by_receiver = true;
      return false;
    }
  } catch (...) {
    transfer.receiver_threw = true;
    return false;
  }
  // An announced length above the cap ends the transfer before anything is read.
  if (request.method != "HEAD" && length) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long announced = std::strtoull(length->c_str(), &end, 10);
    const bool numeric = end != length->c_str() && *end == '\0' && length->front() != '-';
    if (numeric && (errno == ERANGE || announced > request.max_body_bytes)) {
      transfer.too_large = true;
      return false;
    }
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  transfer->header_bytes += line.size();
  if (transfer->header_bytes > kHttpMaxHeaderBytes) {
    transfer->headers_too_large = true;
    return 0;
  }
  // A new status line starts the headers of the next answer (after a redirect or a 100).
  if (line.substr(0, 5) == "HTTP/") {
    if (!transfer->answer_started) transfer->answer_started = std::chrono::steady_clock::now();
    transfer->response->headers.clear();
    transfer->in_header_block = true;
    transfer->block_location.clear();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (!transfer->in_header_block) return line.size();
    transfer->in_header_block = false;
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status <= 199) return line.size();
    // Checked before anything is reported: such an answer is no answer at all.
    auto length = agreed_content_length(transfer->response->headers);
    if (!length) {
      transfer->conflicting_length = true;
      return 0;
    }
    if (!is_final_answer(*transfer, status)) {
      transfer->refused_redirect = redirect_refusal(*transfer);
      return transfer->refused_redirect ? 0 : line.size();
    }
    return on_final_headers(*transfer, status, *length) ? line.size() : 0;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string name(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (iequals(name, "Location") && transfer->block_location.empty()) {
      transfer->block_location = value;
    }
    transfer->response->headers.emplace_back(std::move(name), std::move(value));
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const HttpRequest& request = *transfer->request;
  if (transfer->received + length > request.max_body_bytes) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += length;
  // The receiver's callbacks are outside code; nothing may unwind through libcurl.
  try {
    if (request.on_data) {
      if (!request.on_data(std::string_view(data, length))) {
        transfer->aborted_by_receiver = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      transfer->response->body.append(data, length);
    }
    if (request.on_progress) {
      curl_off_t total = -1;
      curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      std::optional<std::uint64_t> announced;
      if (total >= 0) announced = static_cast<std::uint64_t>(total);
      request.on_progress(transfer->received, announced);
    }
  } catch (...) {
    transfer->receiver_threw = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Ends the transfer once the wait for the answer, or for the rest of it, is over.
int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const HttpRequest& request = *transfer->request;
  const auto now = std::chrono::steady_clock::now();
  const auto over = [now](std::chrono::steady_clock::time_point from, long limit_ms) {
    return limit_ms > 0 && now - from > std::chrono::milliseconds(limit_ms);
  };
  if (transfer->answer_started ? over(*transfer->answer_started, request.body_timeout_ms)
                               : over(transfer->started, request.answer_timeout_ms)) {
    transfer->timed_out = true;
    return 1;
  }
  return 0;
}

std::string failure_text(std::string text, const char* detail) {
  std::string extra = detail;
  if (!extra.empty() && extra != text) text += ": " + extra;
  return text;
}

std::string failure_text(CURLcode code, const char* detail) {
  return failure_text(curl_easy_strerror(code), detail);
}

std::string redirect_failure_text(std::string_view reason) {
  return std::string(kHttpRedirectFailurePrefix) + std::string(reason);
}

// The text of a failed exchange, by the category of what failed. libcurl's own text names the
// wrong one for two faults of the answer (a protocol, a shortage of memory), and its backstop for
// redirects counts as a redirect failure like those refused before libcurl follows them.
std::string exchange_failure_text(CURLcode code, const char* detail, const Transfer& transfer) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return redirect_failure_text(kHttpTooManyRedirectsReason);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The address was checked before sending, and every redirect before it is followed, so the
      // protocol refused here is the answer's: no status line, or one HTTP does not allow.
      return failure_text(kHttpNotHttpText, detail);
    case CURLE_OUT_OF_MEMORY: {
      // libcurl reports a header line longer than it keeps as a shortage of memory.
      long sent = 0;
      curl_easy_getinfo(transfer.curl, CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0 && !transfer.final_headers_ended) return kHttpHeaderBlockTooLargeText;
      return failure_text(code, detail);
    }
    default:
      return failure_text(code, detail);
  }
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Status check_absolute_url(std::string_view url, UrlSchemes schemes) {
  auto parsed = parse_curl_url(url, schemes == UrlSchemes::kAny ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (!parsed) return std::move(parsed).take_error();
  return {};
}

bool http_url_allowed(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

void collect_answer(HttpRequest& request, PartialAnswer& answer) {
  request.on_status = [&answer](int status) {
    answer.status = status;
    return true;
  };
  request.on_data = [&answer](std::string_view piece) {
    answer.body.append(piece);
    return true;
  };
}

Result<HttpResponse> http_request(const HttpRequest& request) {
  ensure_curl_global_init();
  // The address itself is not repeated in error texts: a query may carry a token.
  if (!http_url_allowed(request.url)) {
    return Err("Refused to send a request to an address that is not https");
  }
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) return Err("Could not create an HTTP client");
  CURL* h = curl.get();

  // The list head never changes after the first append, so one owner frees it at the end.
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  auto add_header = [&](const std::string& line) -> bool {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head == nullptr) return false;
    if (!headers) headers.reset(head);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!is_header_token(name)) return Err("Invalid HTTP header name");
    // The value is left out of the text on purpose: it may be a key or a token.
    if (!is_header_value_safe(value)) return Err("Invalid value for HTTP header " + name);
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return Err("Out of memory while building the HTTP request");
    }
  }

  const bool has_body = !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  if (has_body) {
    // Without this libcurl waits for "100 Continue" before larger bodies, which some servers
    // never send.
    if (!add_header("Expect:")) return Err("Out of memory while building the HTTP request");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  HttpResponse response;
  Transfer transfer;
  transfer.request = &request;
  transfer.response = &response;
  transfer.curl = h;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // A proxy from the environment must not see requests meant for this machine.
  auto parts = parse_url(request.url);
  if (parts && is_loopback_host(parts->host)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirected POST would be sent again as a GET without its body, and that GET's answer taken
  // for the POST's; a request with a body therefore takes any 3xx as its answer.
  transfer.follows_redirects = !has_body && (request.method == "GET" || request.method == "HEAD");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, transfer.follows_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  if (request.low_speed_bytes > 0 && request.low_speed_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
  }
  if (request.answer_timeout_ms > 0 || request.body_timeout_ms > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // A proxy's answer to CONNECT is no answer of the server's and must not be taken for one.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());

  CURLcode code = curl_easy_perform(h);
  if (transfer.too_large) {
    return Err("Response body is larger than the limit of " +
               std::to_string(request.max_body_bytes) + " bytes");
  }
  if (transfer.aborted_by_receiver) return Err("Transfer stopped by the receiver");
  if (transfer.receiver_threw) return Err("Transfer stopped: the receiver failed");
  if (transfer.conflicting_length) return Err(kHttpConflictingLengthText);
  if (transfer.headers_too_large) return Err(kHttpHeaderBlockTooLargeText);
  if (transfer.refused_redirect) return Err(redirect_failure_text(*transfer.refused_redirect));
  if (transfer.timed_out) {
    return Err(
        failure_text(CURLE_OPERATION_TIMEDOUT, transfer.answer_started
                                                   ? "the rest of the answer did not arrive in time"
                                                   : "no answer in time"));
  }
  if (code != CURLE_OK) return Err(exchange_failure_text(code, error_buffer.data(), transfer));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

bool is_redirect_failure(std::string_view error) {
  return error.starts_with(kHttpRedirectFailurePrefix);
}

std::string_view http_reason_phrase(int status) {
  // The registered status codes and their standard phrases.
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

std::string http_status_text(int status) {
  return std::to_string(status) + " " + std::string(http_reason_phrase(status));
}

}  // namespace kiv
