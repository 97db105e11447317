#include "crm/signin.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/os_error.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "core/config.h"

namespace kiv::crm {
namespace {

// A request head longer than this is no browser's redirect; reading stops there.
constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
// How often a worker that waits for a request's bytes checks that the listener still runs.
constexpr int kListenerPollMs = 100;

constexpr const char* kAnswer200Head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: ";
constexpr const char* kAnswer500 =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr const char* kAnswer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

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

// Waits until `fd` is ready for `events`, the deadline passes or `keep_going` turns false.
bool wait_socket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& keep_going) {
  while (keep_going()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int rc =
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), kListenerPollMs)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

void send_all(int fd, std::string_view data, const std::function<bool()>& keep_going) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kListenerReadTimeoutSeconds);
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        wait_socket(fd, POLLOUT, deadline, keep_going)) {
      continue;
    }
    return;  // The browser went away; nothing more can be told to it.
  }
}

// The listener's server: httplib binds, accepts and hands each connection to a worker, but the
// request itself is read here. The redirect's target must be seen exactly as the browser sent
// it, and httplib refuses targets with a second "?" before any handler would see them.
class RedirectServer final : public httplib::Server {
 public:
  using Handler = std::function<std::string(std::string_view target)>;
  explicit RedirectServer(Handler handler) : m_handler(std::move(handler)) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    try {
      serve(sock);
    } catch (...) {
      // The connection is dropped; the listener goes on.
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void serve(int sock) {
    const auto keep_going = [this] { return is_running(); };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kListenerReadTimeoutSeconds);
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHeadBytes) {
      if (!wait_socket(sock, POLLIN, deadline, keep_going)) return;
      const ssize_t got = ::recv(sock, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::optional<std::string_view> target = request_line_target(head);
    if (!target) {
      send_all(sock, kAnswer400, keep_going);
      return;
    }
    send_all(sock, m_handler(*target), keep_going);
  }

  Handler m_handler;
};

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

LoopbackListener::LoopbackListener(std::string expected_state)
    : m_expected_state(std::move(expected_state)) {}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::open(std::uint16_t port,
                                                                 std::string expected_state) {
  std::unique_ptr<LoopbackListener> listener(new LoopbackListener(std::move(expected_state)));
  LoopbackListener* raw = listener.get();
  auto server = std::make_unique<RedirectServer>([raw](std::string_view target) {
    if (!raw->handle(target)) return std::string(kAnswer500);
    const std::string body = kAuthCompleteBody;
    return std::string(kAnswer200Head) + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  });
  // httplib's default socket options add SO_REUSEPORT, which would let another process bind the
  // same port beside us and receive the browser's redirect with its code. SO_REUSEADDR alone only
  // allows a quick rebind after an earlier sign-in.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->new_task_queue = [] { return new httplib::ThreadPool(kListenerWorkers); };

  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else {
    bound = server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    const int error = errno;
    return Err(map_loopback_bind_error(error != 0 ? os_error_text(error)
                                                  : "127.0.0.1:" + std::to_string(port) +
                                                        " cannot be used"));
  }
  listener->m_port = static_cast<std::uint16_t>(bound);
  listener->m_server = std::move(server);
  try {
    listener->m_thread = std::thread([raw] {
      try {
        raw->m_server->listen_after_bind();
      } catch (...) {
        // Reported below as the listener having stopped.
      }
      std::lock_guard lock(raw->m_mutex);
      if (!raw->m_outcome) raw->m_outcome = Err(kListenerStoppedText);
      raw->m_arrived.notify_all();
    });
  } catch (const std::exception& e) {
    return Err(map_loopback_bind_error(e.what()));
  }
  // stop() only takes effect once the accept loop runs, so the destructor must not come first.
  const auto deadline = std::chrono::steady_clock::now() + kListenerStartWait;
  while (!listener->m_server->is_running() && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(listener->m_mutex);
      if (listener->m_outcome) break;  // the loop already ended
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return listener;
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::stop() {
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

bool LoopbackListener::handle(std::string_view target) {
  std::lock_guard lock(m_mutex);
  // Only the first request is the redirect; later ones (a favicon, a reload) change nothing.
  if (m_taken) return false;
  m_taken = true;
  bool accepted = false;
  std::optional<std::string> code;
  const auto query = redirect_query(target);
  if (query) code = parse_code_from_query(*query);
  if (!code) {
    m_outcome = Err(kNoCodeText);
  } else if (auto state = query_value(*query, "state");
             !state || !same_secret(*state, m_expected_state)) {
    m_outcome = Err(kStateMismatchText);
  } else {
    accepted = true;
    m_outcome = std::move(*code);
  }
  m_arrived.notify_all();
  return accepted;
}

Result<std::string> LoopbackListener::wait_for_code(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  if (!m_arrived.wait_for(lock, limit, [this] { return m_outcome.has_value(); })) {
    return Err(redirect_timeout_text(limit));
  }
  return *m_outcome;
}

Result<Json> request_crm_token(const std::string& token_url, const std::string& code,
                               const std::string& client_id, const std::string& redirect_uri,
                               const std::string& verifier) {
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
  request.total_timeout_ms = kTokenRequestTimeoutMs;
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
