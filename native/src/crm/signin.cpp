#include "crm/signin.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <iterator>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/os_error.h"
#include "base/peer_owner.h"
#include "base/poll_loop.h"
#include "base/refusal_log.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/config.h"

namespace kiv::crm {
namespace {

using Clock = PollClock;

// The listener's answers without a body; each fits a fresh connection's send buffer at once.
constexpr const char* kAnswer500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kAnswer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kAnswer403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Only one sign-in may wait for a browser at a time: a second one would open a second
// authorization page and race the first for the listener's port.
std::atomic<bool> g_sign_in_running{false};

class SignInSlot {
 public:
  SignInSlot() : m_held(!g_sign_in_running.exchange(true)) {}
  ~SignInSlot() {
    if (m_held) g_sign_in_running.store(false);
  }
  SignInSlot(const SignInSlot&) = delete;
  SignInSlot& operator=(const SignInSlot&) = delete;
  bool held() const { return m_held; }

 private:
  bool m_held;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hexadecimal digits and every other byte ("+" too)
// stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// nlohmann's parse errors carry a "[json.exception...] " tag and end with the text last read,
// which may be part of a token: both are cut off.
std::string json_error_text(const std::exception& e) {
  std::string text = e.what();
  if (auto close = text.find("] "); !text.empty() && text[0] == '[' && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  if (auto last_read = text.find("; last read: "); last_read != std::string::npos) {
    text.erase(last_read);
  }
  return text;
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string redirect_timeout_text(std::chrono::milliseconds limit) {
  const auto seconds = (limit.count() + 999) / 1000;
  return "No OAuth redirect arrived within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

std::string map_loopback_bind_error(const std::string& reason) {
  return "bind loopback failed: " + reason;
}
std::string map_token_post_error(const std::string& reason) {
  return "Token POST failed: " + reason;
}
std::string map_token_json_error(const std::string& reason) { return "Bad token JSON: " + reason; }
std::string map_token_missing_field(const std::string& key) {
  return "Token missing '" + key + "'";
}

Result<std::string> random_base64url(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Err("The system's secure random source failed");
  }
  return base64url_encode(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

Status parse_absolute_url(const std::string& url) {
  // The authorization address is opened by the browser, which knows more schemes than libcurl.
  return check_absolute_url(url, UrlSchemes::kAny);
}

Result<std::string> authorization_url_with(const std::string& client_id,
                                           const std::string& auth_url,
                                           const std::string& redirect_uri,
                                           const std::string& scopes, const std::string& state,
                                           const std::string& verifier) {
  if (Status parsed = parse_absolute_url(auth_url); !parsed) return std::move(parsed).take_error();

  std::string added = "response_type=code&client_id=" + form_urlencode(client_id) +
                      "&state=" + form_urlencode(state) +
                      "&code_challenge=" + form_urlencode(pkce_challenge(verifier)) +
                      "&code_challenge_method=S256&redirect_uri=" + form_urlencode(redirect_uri);
  std::string joined;
  for (const std::string_view scope : split_white_space(scopes)) {
    if (!joined.empty()) joined += ' ';
    joined += scope;
  }
  if (!joined.empty()) added += "&scope=" + form_urlencode(joined);

  // The configured address may carry a query of its own (a prompt, a tenant): it is kept and the
  // parameters follow it. The text is joined here rather than by the parser, which would rewrite
  // the escapes of the whole query.
  const std::size_t hash = auth_url.find('#');
  const std::string fragment = hash == std::string::npos ? "" : auth_url.substr(hash);
  std::string base = auth_url.substr(0, hash);
  std::string query;
  if (const std::size_t mark = base.find('?'); mark != std::string::npos) {
    query = base.substr(mark + 1);
    base.erase(mark);
  }
  return base + "?" + (query.empty() ? added : query + "&" + added) + fragment;
}

Result<AuthorizationRequest> build_authorization_url(const std::string& client_id,
                                                     const std::string& auth_url,
                                                     const std::string& redirect_uri,
                                                     const std::string& scopes) {
  auto verifier = random_base64url(kPkceVerifierBytes);
  if (!verifier) return std::move(verifier).take_error();
  auto state = random_base64url(kStateBytes);
  if (!state) return std::move(state).take_error();
  auto url = authorization_url_with(client_id, auth_url, redirect_uri, scopes, *state, *verifier);
  if (!url) return std::move(url).take_error();
  return AuthorizationRequest{std::move(*url), std::move(*state), std::move(*verifier)};
}

std::optional<std::string_view> request_line_target(std::string_view head) {
  // "METHOD SP target SP version CRLF"
  const std::size_t line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first + 1 || line.substr(last + 1, 5) != "HTTP/") {
    return std::nullopt;
  }
  return line.substr(first + 1, last - first - 1);
}

std::optional<std::string_view> redirect_query(std::string_view target) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  return query.substr(0, query.find('?'));
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (true) {
    const std::size_t end = query.find('&', start);
    const std::string_view piece =
        query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == key) {
      std::string value = percent_decode(piece.substr(equals + 1));
      if (is_valid_utf8(value)) return value;
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::optional<std::string> parse_code_from_query(std::string_view query) {
  return query_value(query, "code");
}

namespace {

// One listening socket on a loopback address, or the system's error number.
struct BoundSocket {
  int fd = -1;
  int error = 0;
};

BoundSocket bind_loopback(int family, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  const int yes = 1;
  // SO_REUSEADDR allows a quick rebind after an earlier sign-in. SO_REUSEPORT stays off: it would
  // let another process bind the same port beside us and receive the browser's redirect.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    // [::1] alone: 127.0.0.1 has a socket of its own, and the peers stay plain IPv6 addresses.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd, kListenerBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    return {-1, error};
  }
  return {fd, 0};
}

// The errors that say the machine has no IPv6 loopback (a kernel without IPv6, or ::1 switched
// off), as opposed to another program holding the port there.
bool ipv6_unavailable(int error) { return error == EAFNOSUPPORT || error == EADDRNOTAVAIL; }

std::string page_answer(const char* status_line, std::string_view body) {
  return std::string("HTTP/1.1 ") + status_line + "\r\nContent-Type: " + kAuthCompleteContentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

}  // namespace

// Lock order: `mutex` is the only lock besides the refusal log's own, which is never taken while
// `mutex` is held. The loop thread takes `mutex` to decide a request's answer and to publish the
// outcome, never while it reads or writes a socket; the waiting thread takes it to wait.
struct LoopbackListener::Impl {
  struct Connection {
    enum class Stage { kReading, kLingering };
    int fd = -1;
    Stage stage = Stage::kReading;
    Clock::time_point deadline;
    std::string head;
    std::size_t drained = 0;  // bytes dropped while lingering
  };
  using Connections = std::list<Connection>;

  ~Impl() {
    stop();
    for (const int fd : listening) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    if (wake_fd >= 0) {
      const std::uint64_t one = 1;
      (void)::write(wake_fd, &one, sizeof one);
    }
    if (loop.joinable()) loop.join();
    // The loop has ended: what it refused since its last line is reported now.
    unknown_owners.flush();
  }

  void run() {
    std::string failure;
    try {
      failure = serve();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    for (const Connection& connection : connections) ::close(connection.fd);
    connections.clear();
    if (failure.empty()) return;  // stopped
    std::lock_guard lock(mutex);
    if (!outcome) outcome = Err(std::string(kListenerStoppedText) + ": " + failure);
    arrived.notify_all();
  }

  // The poll loop: every connection is read as its bytes come, so none waits for another. Answers
  // why it ended; empty when it was stopped.
  std::string serve() {
    std::vector<pollfd> watched;
    std::vector<Connections::iterator> owners;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stopping) return "";
      }
      Clock::time_point now = Clock::now();
      expire(now);
      unknown_owners.print_due();
      const bool accepting = now >= accept_again;
      watched.assign(1, pollfd{wake_fd, POLLIN, 0});
      for (const int fd : listening) watched.push_back(pollfd{accepting ? fd : -1, POLLIN, 0});
      const std::size_t first_connection = watched.size();
      owners.clear();
      Clock::time_point wake_at = accepting ? Clock::time_point::max() : accept_again;
      // A count of refusals is printed when it is due, whether or not another refusal comes.
      wake_at = std::min(wake_at, unknown_owners.due().value_or(wake_at));
      for (auto it = connections.begin(); it != connections.end(); ++it) {
        watched.push_back(pollfd{it->fd, POLLIN, 0});
        owners.push_back(it);
        wake_at = std::min(wake_at, it->deadline);
      }
      if (::poll(watched.data(), watched.size(), poll_timeout_until(wake_at)) < 0) {
        if (errno == EINTR) continue;
        return os_error_text(errno);
      }
      if (watched[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)::read(wake_fd, &count, sizeof count);
      }
      now = Clock::now();
      for (std::size_t i = first_connection; i < watched.size(); ++i) {
        if (watched[i].revents != 0) read_from(owners[i - first_connection], now);
      }
      for (std::size_t i = 1; i < first_connection; ++i) {
        if (watched[i].revents != 0) accept_waiting(watched[i].fd, now);
      }
    }
  }

  void accept_waiting(int listening_fd, Clock::time_point now) {
    for (std::size_t round = 0; round < kListenerAcceptRound; ++round) {
      const int fd =
          accept_waiting_connection(listening_fd, now, kListenerAcceptRest, accept_again);
      if (fd < 0) return;
      make_room();
      connections.emplace_back();
      const auto added = std::prev(connections.end());
      added->fd = fd;
      added->deadline = now + kListenerReadLimit;
      // Another account on this machine reaches the loopback addresses as well. Its connection is
      // refused before a byte of it is read: it can neither deliver a code of its own nor end the
      // user's sign-in with a wrong one.
      const Result<bool> own = peer_is_own_user(fd);
      // A line each would let any account fill the user's standard error.
      if (!own.ok()) unknown_owners.refused(own.error());
      if (own.ok() && *own) {
        // A browser's request usually comes with its connection.
        read_from(added, now);
      } else {
        answer(*added, kAnswer403, now);
      }
    }
  }

  // At the limit, the oldest connection that is only being drained makes room, else the oldest
  // one that has not sent its request.
  void make_room() {
    if (connections.size() < kListenerMaxConnections) return;
    auto oldest = std::find_if(connections.begin(), connections.end(), [](const Connection& c) {
      return c.stage == Connection::Stage::kLingering;
    });
    close_connection(oldest != connections.end() ? oldest : connections.begin());
  }

  void close_connection(Connections::iterator it) {
    ::close(it->fd);
    connections.erase(it);
  }

  void expire(Clock::time_point now) {
    for (auto it = connections.begin(); it != connections.end();) {
      auto current = it++;
      if (now >= current->deadline) close_connection(current);
    }
  }

  void read_from(Connections::iterator it, Clock::time_point now) {
    Connection& connection = *it;
    for (;;) {
      const ssize_t got = ::recv(connection.fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Closed or reset: an unfinished request is given up without an answer.
      if (got <= 0) return close_connection(it);
      const auto count = static_cast<std::size_t>(got);
      if (connection.stage == Connection::Stage::kLingering) {
        connection.drained += count;
        if (connection.drained > kListenerLingerBytes) return close_connection(it);
        continue;
      }
      connection.head.append(buffer.data(), count);
      if (connection.head.find("\r\n\r\n") == std::string::npos &&
          connection.head.size() < kListenerMaxHeadBytes) {
        continue;
      }
      const std::optional<std::string_view> target = request_line_target(connection.head);
      if (!target) return answer(connection, kAnswer400, now);
      return take(connection, *target, now);
    }
  }

  // A complete request from the user's own account. The first one while the sign-in waits is the
  // redirect: its outcome is published only once its answer is written, so that the browser is
  // answered before the code is exchanged and always agrees with what the sign-in reports.
  void take(Connection& connection, std::string_view target, Clock::time_point now) {
    Result<std::string> decided = std::string();
    {
      std::lock_guard lock(mutex);
      // Only the first request is the redirect; later ones (a favicon, a reload) change nothing.
      if (outcome || answering) return answer(connection, kAnswer500, now);
      // The sign-in has given up: the browser must not be told that it completed.
      if (wait_over) {
        return answer(connection, page_answer("500 Internal Server Error", kLateRedirectBody), now);
      }
      answering = true;
    }
    std::optional<std::string> code;
    const std::optional<std::string_view> query = redirect_query(target);
    if (query) code = parse_code_from_query(*query);
    if (!code) {
      decided = Err(kNoCodeText);
    } else if (const auto state = query_value(*query, "state");
               !state || !same_secret(*state, expected_state)) {
      decided = Err(kStateMismatchText);
    } else {
      decided = std::move(*code);
    }
    answer(connection, decided.ok() ? page_answer("200 OK", kAuthCompleteBody) : kAnswer500, now);
    std::lock_guard lock(mutex);
    answering = false;
    outcome = std::move(decided);
    arrived.notify_all();
  }

  // Writes a short answer and drains the connection for a moment before it is closed, so that
  // the answer is not lost to a reset. A fresh connection's send buffer takes such an answer at
  // once; a client that has gone away loses nothing the sign-in needs.
  void answer(Connection& connection, std::string_view reply, Clock::time_point now) {
    (void)::send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(connection.fd, SHUT_WR);
    connection.stage = Connection::Stage::kLingering;
    connection.deadline = now + kListenerLingerWait;
    connection.head = std::string();
    connection.drained = 0;
  }

  // Set before the loop starts; read-only afterwards.
  std::string expected_state;
  std::uint16_t port = 0;
  std::vector<int> listening;  // 127.0.0.1, then [::1] where it is bound
  int wake_fd = -1;
  std::thread loop;
  // Written by the loop thread, and flushed by stop() once the loop has ended.
  RefusalLog unknown_owners{kListenerOwnerUnknownPrefix};

  std::mutex mutex;  // guards the members below
  std::condition_variable arrived;
  bool stopping = false;
  bool answering = false;  // the first request's answer is being written
  bool wait_over = false;
  std::optional<Result<std::string>> outcome;

  // The loop thread's own; no lock.
  Connections connections;  // in the order they were accepted
  Clock::time_point accept_again{};
  std::array<char, 4096> buffer{};
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LoopbackListener::~LoopbackListener() = default;

std::uint16_t LoopbackListener::port() const { return m_impl->port; }

bool LoopbackListener::serves_ipv6() const { return m_impl->listening.size() > 1; }

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::open(std::uint16_t port,
                                                                 std::string expected_state) {
  auto impl = std::make_unique<Impl>();
  impl->expected_state = std::move(expected_state);
  for (int attempt = 1;; ++attempt) {
    const BoundSocket v4 = bind_loopback(AF_INET, port);
    if (v4.fd < 0) return Err(map_loopback_bind_error(os_error_text(v4.error)));
    std::uint16_t chosen = port;
    if (chosen == 0) {
      sockaddr_in address{};
      socklen_t length = sizeof address;
      if (::getsockname(v4.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(v4.fd);
        return Err(map_loopback_bind_error(os_error_text(error)));
      }
      chosen = ntohs(address.sin_port);
    }
    // A browser may resolve "localhost" to ::1 first; and were [::1] on this port left free,
    // another account could bind it and receive the redirect.
    const BoundSocket v6 = bind_loopback(AF_INET6, chosen);
    if (v6.fd >= 0 || ipv6_unavailable(v6.error)) {
      impl->port = chosen;
      impl->listening.push_back(v4.fd);
      if (v6.fd >= 0) {
        impl->listening.push_back(v6.fd);
      } else {
        std::cerr << kListenerNoIpv6Prefix << os_error_text(v6.error) << std::endl;
      }
      break;
    }
    ::close(v4.fd);
    // A port the system picked on 127.0.0.1 may belong to another program on [::1]; the system
    // is asked for another.
    if (port == 0 && v6.error == EADDRINUSE && attempt < kListenerAnyPortTries) continue;
    return Err(map_loopback_bind_error(os_error_text(v6.error)));
  }
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return Err(map_loopback_bind_error(os_error_text(errno)));
  try {
    impl->loop = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::exception& e) {
    return Err(map_loopback_bind_error(e.what()));
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl)));
}

Result<std::string> LoopbackListener::wait_for_code(std::chrono::milliseconds limit) {
  Impl& impl = *m_impl;
  std::unique_lock lock(impl.mutex);
  const auto has_outcome = [&impl] { return impl.outcome.has_value(); };
  // A redirect whose answer is being written when the limit runs out is taken, so that the
  // command reports what the browser is being told.
  if (!impl.arrived.wait_for(lock, limit, has_outcome) && impl.answering) {
    impl.arrived.wait(lock, has_outcome);
  }
  impl.wait_over = true;
  if (!impl.outcome) return Err(redirect_timeout_text(limit));
  return *impl.outcome;
}

Result<Json> request_crm_token(const std::string& token_url, const std::string& code,
                               const std::string& client_id, const std::string& redirect_uri,
                               const std::string& verifier, long timeout_ms) {
  // The code and the verifier must never travel in clear; the client refuses such addresses too,
  // but this says why.
  if (!http_url_allowed(token_url)) return Err(map_token_post_error(kTokenUrlRefusedText));
  HttpRequest request;
  request.method = "POST";
  request.url = token_url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=authorization_code&code=" + form_urlencode(code) +
                 "&client_id=" + form_urlencode(client_id) +
                 "&redirect_uri=" + form_urlencode(redirect_uri) +
                 "&code_verifier=" + form_urlencode(verifier);
  request.total_timeout_ms = timeout_ms;
  PartialAnswer received;
  collect_answer(request, received);
  auto response = http_request(request);
  if (response) return read_token_answer(response->status, received.body);
  if (!received.status) return Err(map_token_post_error(response.error()));
  // An error status stands, without the part of its body that arrived; a 2xx body that could
  // not be read whole is no token JSON.
  if (*received.status < 200 || *received.status > 299) {
    return read_token_answer(*received.status, "");
  }
  return Err(map_token_json_error(response.error()));
}

Result<Json> read_token_answer(int status, const std::string& body) {
  if (status < 200 || status > 299) {
    return Err("Token error " + http_status_text(status) + ": " + repair_utf8(body));
  }
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const std::exception& e) {
    return Err(map_token_json_error(json_error_text(e)));
  }
  if (!answer.is_object() || !answer.contains("access_token") ||
      !answer["access_token"].is_string()) {
    return Err(kNoAccessTokenText);
  }
  if (!answer.contains("refresh_token") || !answer["refresh_token"].is_string()) {
    return Err(kNoRefreshTokenText);
  }
  return answer;
}

namespace {

Result<std::string> client_id_for(const CrmProvider& provider, const SignInContext& context) {
  struct Row {
    const char* provider;
    const char* missing;
  };
  static constexpr Row kRows[] = {
      {"SALESFORCE", "Salesforce client ID not set in config"},
      {"HUBSPOT", "HubSpot client ID not set in config"},
      {"ZOHO", "Zoho client ID not set in config"},
      {"DYNAMICS", "Dynamics client ID not set in config"},
  };
  for (const Row& row : kRows) {
    if (provider.name != row.provider) continue;
    std::optional<std::string> stored = context.stored_client_id(provider.name);
    if (!stored) return Err(row.missing);
    return std::move(*stored);
  }
  return Err(kUnknownProviderText);
}

Result<CrmToken> sign_in(const std::string& provider_name, const SignInContext& context) {
  CrmEnvironment& env = context.env;
  if (Status loaded = load_env_file(env, context.exe_dir, context.config_dir, context.working_dir);
      !loaded) {
    return std::move(loaded).take_error();
  }
  report_crm_environment(env);
  auto provider = find_crm_provider(provider_name);
  if (!provider) return std::move(provider).take_error();
  auto client_id = client_id_for(*provider, context);
  if (!client_id) return std::move(client_id).take_error();

  const std::uint16_t port = loopback_port(env);
  const std::string redirect_uri = crm_redirect_uri(env, port);
  auto provider_env = read_provider_env(env, *provider);
  if (!provider_env) return std::move(provider_env).take_error();
  if (Status parsed = parse_absolute_url(provider_env->auth_url); !parsed) {
    return std::move(parsed).take_error();
  }
  if (Status parsed = parse_absolute_url(redirect_uri); !parsed) {
    return std::move(parsed).take_error();
  }
  // Refused before the browser opens: the user would otherwise sign in for a code that could
  // only be sent in clear.
  if (!http_url_allowed(provider_env->token_url)) {
    return Err(map_token_post_error(kTokenUrlRefusedText));
  }

  auto authorization = build_authorization_url(*client_id, provider_env->auth_url, redirect_uri,
                                               provider_env->scopes);
  if (!authorization) return std::move(authorization).take_error();

  // Bound before the browser opens, so the redirect can never find the port free for another
  // program. The listener stays open until the sign-in ends.
  auto listener = LoopbackListener::open(port, authorization->state);
  if (!listener) return std::move(listener).take_error();
  // A browser that cannot be opened is not fatal: the user may still open the page by hand
  // before the wait runs out.
  (void)context.browser.open(authorization->url);
  auto code = (*listener)->wait_for_code(context.redirect_wait);
  if (!code) return std::move(code).take_error();

  auto answer = request_crm_token(provider_env->token_url, *code, *client_id, redirect_uri,
                                  authorization->verifier);
  if (!answer) return std::move(answer).take_error();
  return crm_token_from_answer(*answer, *provider, env, provider_name);
}

}  // namespace

Result<CrmToken> crm_token_from_answer(const Json& answer, const CrmProvider& provider,
                                       const CrmEnvironment& env,
                                       const std::string& provider_name) {
  CrmToken token;
  token.access_token = answer.at("access_token").get<std::string>();
  token.refresh_token = answer.at("refresh_token").get<std::string>();
  if (const auto* field = std::get_if<TokenField>(&provider.base_url_source)) {
    const auto found = answer.find(field->key);
    if (found == answer.end() || !found->is_string()) {
      return Err(map_token_missing_field(field->key));
    }
    token.base_url = found->get<std::string>();
  } else {
    const auto& variable = std::get<EnvVar>(provider.base_url_source);
    std::optional<std::string> base_url = env.get(variable.name);
    if (!base_url) return Err(missing_base_url_error(variable.name, provider_name));
    token.base_url = std::move(*base_url);
  }
  return token;
}

Result<CrmToken> run_crm_sign_in(const std::string& provider_name, const SignInContext& context) {
  SignInSlot slot;
  if (!slot.held()) return Err(kSignInBusyText);
  try {
    return sign_in(provider_name, context);
  } catch (const std::exception& e) {
    return Err(std::string("CRM sign-in failed: ") + e.what());
  }
}

Result<CrmToken> crm_authorize_impl(const std::string& provider_name, const App& app) {
  std::error_code error;
  std::filesystem::path working_dir = std::filesystem::current_path(error);
  std::optional<std::filesystem::path> config_dir;
  if (auto file = config::config_path(app); file.ok()) config_dir = file->parent_path();
  XdgLauncher default_browser;
  SignInContext context{
      crm_environment(app),
      app.exe_dir,
      std::move(config_dir),
      std::move(working_dir),
      [&app](const std::string& name) -> std::optional<std::string> {
        if (name == "SALESFORCE") return config::get_salesforce_client_id(app);
        if (name == "HUBSPOT") return config::get_hubspot_client_id(app);
        if (name == "ZOHO") return config::get_zoho_client_id(app);
        if (name == "DYNAMICS") return config::get_dynamics_client_id(app);
        return std::nullopt;
      },
      app.launcher ? *app.launcher : static_cast<Launcher&>(default_browser),
  };
  return run_crm_sign_in(provider_name, context);
}

}  // namespace kiv::crm
