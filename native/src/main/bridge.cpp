#include "main/bridge.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "groq/ask.h"
#include "main/bridge_order.h"

namespace kiv {
namespace {

// The bridge's own texts.
constexpr const char* kContentType = "text/plain; charset=UTF-8";
constexpr const char* kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr const char* kAllowHeaders = "Content-Type";
constexpr const char* kBindFailedPrefix = "Bridge bind failed on ";
constexpr const char* kNotFoundText = "not found";
constexpr const char* kForbiddenText = "forbidden";
constexpr const char* kChannelErrorText = "Channel error";
constexpr const char* kStartFailedPrefix = "Failed to start recording: ";
constexpr const char* kInternalErrorText = "Internal error in the bridge";
constexpr const char* kOwnerUnknownPrefix =
    "Bridge refused a connection whose owner could not be determined: ";
// How long the kernel's socket diagnostics may take to answer a lookup.
constexpr int kPeerLookupWaitSeconds = 1;

std::string listen_address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The one value that an ask task hands to the waiting bridge thread. If the task ends without
// sending (it threw), the sender's destruction closes the channel and the bridge answers
// "Channel error" instead of waiting on.
class AskChannel {
 public:
  void send(Result<std::string> outcome) {
    std::lock_guard lock(m_mutex);
    if (m_done) return;
    m_outcome.emplace(std::move(outcome));
    m_done = true;
    m_changed.notify_all();
  }
  void close() {
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }
  // nullopt with `timed_out` false: closed without a value.
  std::optional<Result<std::string>> receive(std::chrono::milliseconds wait, bool& timed_out) {
    std::unique_lock lock(m_mutex);
    timed_out = !m_changed.wait_for(lock, wait, [&] { return m_done; });
    if (timed_out || !m_outcome) return std::nullopt;
    return std::move(*m_outcome);
  }

 private:
  std::mutex m_mutex;  // guards the members below; never held while the ask runs
  std::condition_variable m_changed;
  bool m_done = false;
  std::optional<Result<std::string>> m_outcome;
};

class AskSender {
 public:
  explicit AskSender(std::shared_ptr<AskChannel> channel) : m_channel(std::move(channel)) {}
  AskSender(AskSender&&) = default;
  AskSender& operator=(AskSender&&) = delete;
  AskSender(const AskSender&) = delete;
  AskSender& operator=(const AskSender&) = delete;
  ~AskSender() {
    if (m_channel) m_channel->close();
  }
  void send(Result<std::string> outcome) {
    if (m_channel) m_channel->send(std::move(outcome));
  }

 private:
  std::shared_ptr<AskChannel> m_channel;
};

void emit(const App& app, const std::string& name, const Json& payload) {
  try {
    if (app.events) app.events->emit(name, payload);
  } catch (...) {
    // A failed emission is ignored: the answer still goes out.
  }
}

std::string checked_text(std::string text) {
  if (is_valid_utf8(text)) return text;
  return repair_utf8(text);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::uint16_t bridge_port_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultBridgePort;
  const std::string& text = *value;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return kDefaultBridgePort;
  unsigned long number = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return kDefaultBridgePort;
    number = number * 10 + static_cast<unsigned long>(c - '0');
    if (number > 65535) return kDefaultBridgePort;
  }
  return static_cast<std::uint16_t>(number);
}

BridgeOperations BridgeOperations::real() {
  BridgeOperations ops;
  ops.start_recording = [](const App& app) { return audio::start_recording_impl(app, *app.state); };
  ops.stop_recording = [](const App& app) { return audio::stop_recording_impl(*app.state); };
  ops.ask = [](const App& app) { return groq::ask_question_impl(app, *app.state); };
  ops.clear_transcript = [](const App& app) { return audio::clear_transcript_impl(app); };
  ops.transcript = [](const App& app) { return audio::get_transcript_impl(app); };
  return ops;
}

// The connection a bridge worker is serving. Set by the task queue (its place in the accept order)
// and by the server (its socket) on the worker's own thread, and read there by the request
// handler, which httplib calls on that same thread.
struct CurrentConnection {
  std::optional<ConnectionOrder::Ticket> ticket;
  int fd = -1;
};
thread_local CurrentConnection t_connection;

// Hands each accepted connection its ticket at accept time (httplib's listening thread queues
// connections in the order it accepts them) and runs it on a pool of workers, which take them
// first in, first out.
class OrderedTaskQueue final : public httplib::TaskQueue {
 public:
  OrderedTaskQueue(ConnectionOrder& order, std::size_t workers) : m_order(order), m_pool(workers) {}

  void enqueue(std::function<void()> fn) override {
    const ConnectionOrder::Ticket ticket = m_order.accepted();
    try {
      m_pool.enqueue([this, ticket, fn = std::move(fn)] {
        t_connection = CurrentConnection{ticket, -1};
        try {
          fn();
        } catch (...) {
          // httplib closes the socket on its own paths; nothing may end the worker.
        }
        // Whatever became of the connection, later ones no longer wait for it.
        m_order.finished(ticket);
        t_connection = CurrentConnection{};
      });
    } catch (...) {
      m_order.finished(ticket);
      throw;
    }
  }
  void shutdown() override { m_pool.shutdown(); }

 private:
  ConnectionOrder& m_order;
  httplib::ThreadPool m_pool;
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), at most `seconds`.
bool wait_ready(int fd, short events, int seconds) {
  pollfd entry{fd, events, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::string ip_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// One accepted connection as httplib reads and writes it: buffered reads (httplib reads a request
// line byte by byte), each read and write bounded by the bridge's timeouts.
class BridgeStream final : public httplib::Stream {
 public:
  explicit BridgeStream(int fd) : m_fd(fd) {}

  bool is_readable() const override { return wait_ready(m_fd, POLLIN, kBridgeReadTimeoutSeconds); }
  bool is_writable() const override {
    return wait_ready(m_fd, POLLOUT, kBridgeWriteTimeoutSeconds);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (m_offset == m_filled) {
      if (!is_readable()) return -1;
      ssize_t got = 0;
      do {
        got = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      m_offset = 0;
      m_filled = static_cast<std::size_t>(got);
    }
    const std::size_t count = std::min(size, m_filled - m_offset);
    std::memcpy(ptr, m_buffer.data() + m_offset, count);
    m_offset += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent = 0;
    do {
      sent = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return m_fd; }

 private:
  template <class Query>
  void address_of(Query query, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = ip_text(address);
    port = ntohs(address.sin_port);
  }

  int m_fd;
  std::array<char, kBridgeReadBufferBytes> m_buffer{};
  std::size_t m_offset = 0;
  std::size_t m_filled = 0;
};

// httplib's server with the bridge's own connection handling: the connection's place in the
// accept order is kept up to date, and its socket is known to the request handler, which asks
// the kernel who owns the other end. It overrides httplib's virtual hook for processing an
// accepted socket, the same one httplib's own TLS server overrides.
class BridgeServer final : public httplib::Server {
 public:
  explicit BridgeServer(ConnectionOrder& order) : m_order(order) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool answered = false;
    const std::optional<ConnectionOrder::Ticket> ticket = t_connection.ticket;
    try {
      if (ticket) m_order.waiting(*ticket, sock);
      // Read nothing before the first byte is there: until then the connection holds up nobody.
      if (wait_ready(sock, POLLIN, kBridgeReadTimeoutSeconds)) {
        if (ticket) m_order.reading(*ticket);
        t_connection.fd = sock;
        BridgeStream stream(sock);
        bool closed = false;
        answered = process_request(stream, /*close_connection=*/true, closed, nullptr);
      }
    } catch (...) {
      // The connection is dropped; the bridge goes on.
    }
    t_connection.fd = -1;
    // Later connections must stop looking at this socket before it is closed and its number
    // reused.
    if (ticket) m_order.finished(*ticket);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return answered;
  }

  ConnectionOrder& m_order;
};

// The user that owns the other end of a loopback TCP connection, from the kernel's socket
// diagnostics: an exact lookup of the peer's socket by its address pair.
Result<uid_t> peer_owner_from_netlink(const sockaddr_in& local, const sockaddr_in& peer) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Err("socket diagnostics: " + os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const timeval wait{kPeerLookupWaitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its own end is the connection's remote address, its far end ours.
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = local.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Err("socket diagnostics: " + os_error_text(errno));
  }
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
  if (got < 0) return Err("socket diagnostics: " + os_error_text(errno));
  auto length = static_cast<unsigned int>(got);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      return Err("socket diagnostics: " + os_error_text(-error->error));
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return static_cast<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
    }
  }
  return Err("socket diagnostics: no answer for the connection");
}

// The same from /proc/net/tcp, for kernels whose TCP diagnostics are not available (a module that
// a container cannot load). Addresses there are the raw 32-bit value in hex, ports in host order.
Result<uid_t> peer_owner_from_proc(const sockaddr_in& local, const sockaddr_in& peer) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return Err("/proc/net/tcp cannot be read");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    auto matches = [](const std::string& field, const sockaddr_in& address) {
      unsigned int ip = 0;
      unsigned int port = 0;
      return std::sscanf(field.c_str(), "%8X:%4X", &ip, &port) == 2 &&
             ip == address.sin_addr.s_addr && port == ntohs(address.sin_port);
    };
    if (matches(own, peer) && matches(remote, local)) return static_cast<uid_t>(uid);
  }
  return Err("the connection is not listed in /proc/net/tcp");
}

// Whether the other end of the connection on `fd` belongs to this process's user.
Result<bool> peer_is_own_user(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return Err(os_error_text(errno));
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return Err("not an IPv4 connection");
  }
  Result<uid_t> owner = peer_owner_from_netlink(local, peer);
  if (!owner.ok()) {
    Result<uid_t> listed = peer_owner_from_proc(local, peer);
    if (!listed.ok()) return Err(owner.error() + "; " + listed.error());
    owner = std::move(listed);
  }
  return owner.value() == ::geteuid();
}

struct Bridge::Impl {
  App app;
  BridgeOperations ops;
  std::chrono::milliseconds ask_wait{};
  std::uint16_t port = 0;
  ConnectionOrder order;
  BridgeServer server{order};
  std::thread thread;

  void serve(const httplib::Request& req, httplib::Response& res);
  void handle(const httplib::Request& req, const std::string& path, httplib::Response& res);
  bool allowed(const httplib::Request& req, const std::string& path) const;
  void route(const std::string& path, httplib::Response& res);
  void respond(httplib::Response& res, int status, std::string body) const;
  void answer_ask(httplib::Response& res);
  void answer_clear(httplib::Response& res);
};

void Bridge::Impl::respond(httplib::Response& res, int status, std::string body) const {
  res.status = status;
  // The default headers (set at start) already carry the four fixed headers; the content type
  // comes with them, so only the body is set here.
  res.body = std::move(body);
}

bool Bridge::Impl::allowed(const httplib::Request& req, const std::string& path) const {
  if (req.has_header("Origin")) {
    if (req.get_header_value("Origin") != kBridgeAllowedOrigin) return false;
  } else if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "none" && site != "same-origin") return false;
  }
  // A link opened from a mail or a chat arrives as a navigation of its own ("none"): it must not
  // start a recording or clear the transcript. Only the liveness check may be opened that way.
  if (path != "/health" && (req.get_header_value("Sec-Fetch-Site") == "none" ||
                            req.get_header_value("Sec-Fetch-Mode") == "navigate")) {
    return false;
  }
  // A page that reached us through a rebound DNS name still sends its own host name.
  if (req.has_header("Host")) {
    const std::string host = lower(req.get_header_value("Host"));
    const std::string port = ":" + std::to_string(this->port);
    if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
  }
  return true;
}

void Bridge::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  try {
    // Another account on this machine reaches 127.0.0.1 as well; it gets neither the transcript
    // nor answers bought with this user's API key.
    Result<bool> own = peer_is_own_user(t_connection.fd);
    if (!own.ok()) {
      std::cerr << kOwnerUnknownPrefix << own.error() << std::endl;
      return respond(res, 403, kForbiddenText);
    }
    if (!own.value()) return respond(res, 403, kForbiddenText);
    // The target as sent: the path that httplib offers is already percent-decoded, which would
    // let "/kiv/%61sk" reach the ask.
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (!allowed(req, path)) return respond(res, 403, kForbiddenText);

    // Refused requests above need no turn; everything that does work is served one at a time.
    ConnectionOrder::Turn turn(order, t_connection.ticket.value_or(0));
    handle(req, path, res);
  } catch (const std::exception& e) {
    respond(res, 500, checked_text(std::string(kInternalErrorText) + ": " + e.what()));
  } catch (...) {
    respond(res, 500, kInternalErrorText);
  }
}

void Bridge::Impl::handle(const httplib::Request& req, const std::string& path,
                          httplib::Response& res) {
  if (req.method == "OPTIONS") return respond(res, 200, "");
  route(path, res);
}

void Bridge::Impl::route(const std::string& path, httplib::Response& res) {
  if (path == "/health") return respond(res, 200, "ok");
  if (path == "/kiv/start") {
    app.tasks->spawn([app = app, start = ops.start_recording] {
      Status started = start(app);
      if (started.ok()) {
        emit(app, "recording-started", nullptr);
      } else {
        // A failed start is not reported as a recording; the page shows the reason.
        std::cerr << kStartFailedPrefix << started.error() << std::endl;
        emit(app, "recording-stopped", checked_text(started.error()));
      }
    });
    return respond(res, 200, "starting");
  }
  if (path == "/kiv/stop") {
    app.tasks->spawn([app = app, stop = ops.stop_recording] {
      (void)stop(app);  // the outcome is not reported; the event goes out either way
      emit(app, "recording-stopped", nullptr);
    });
    return respond(res, 200, "stopping");
  }
  if (path == "/kiv/ask") return answer_ask(res);
  if (path == "/kiv/clear") return answer_clear(res);
  // The transcript is repaired where its text enters (each segment), so it goes out as it is; a
  // second check here would cost more than the rest of the answer for a long call.
  if (path == "/kiv/transcript") return respond(res, 200, ops.transcript(app));
  respond(res, 404, kNotFoundText);
}

void Bridge::Impl::answer_ask(httplib::Response& res) {
  auto channel = std::make_shared<AskChannel>();
  auto sender = std::make_shared<AskSender>(channel);
  app.tasks->spawn([app = app, ask = ops.ask, sender = std::move(sender)]() mutable {
    // The sender goes with this task: however the task ends, the channel is closed.
    auto owned = std::move(sender);
    Result<std::string> outcome = ask(app);
    if (outcome.ok()) {
      emit(app, "ai-response", checked_text(outcome.value()));
    } else {
      emit(app, "ai-error", checked_text(outcome.error()));
    }
    owned->send(std::move(outcome));
  });
  bool timed_out = false;
  std::optional<Result<std::string>> outcome = channel->receive(ask_wait, timed_out);
  if (timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ask_wait).count();
    return respond(res, 500,
                   "No answer from the ask within " + std::to_string(seconds) + " seconds");
  }
  if (!outcome) return respond(res, 500, kChannelErrorText);
  if (outcome->ok()) return respond(res, 200, checked_text(outcome->value()));
  respond(res, 500, checked_text(outcome->error()));
}

void Bridge::Impl::answer_clear(httplib::Response& res) {
  Status cleared = ops.clear_transcript(app);
  if (cleared.ok()) {
    emit(app, "transcript-cleared", nullptr);
    return respond(res, 200, "transcript cleared");
  }
  std::string text = checked_text(cleared.error());
  emit(app, "transcript-clear-error", text);
  respond(res, 500, std::move(text));
}

Result<std::unique_ptr<Bridge>> Bridge::start(App app, std::uint16_t port,
                                              BridgeOperations operations,
                                              std::chrono::milliseconds ask_wait) {
  auto impl = std::make_unique<Impl>();
  impl->app = std::move(app);
  impl->ops = std::move(operations);
  impl->ask_wait = ask_wait;
  httplib::Server& server = impl->server;
  Impl* raw = impl.get();

  // httplib's default also sets SO_REUSEPORT, which would let a second instance bind the same port
  // and take a share of the requests. SO_REUSEADDR alone only allows a quick restart.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // One request per connection, served one at a time in the order the connections were accepted,
  // so a request that comes during an ask is answered after it. Reading happens on several
  // workers so that an idle connection delays nobody.
  server.new_task_queue = [raw] {
    return new OrderedTaskQueue(raw->order, kBridgeConnectionWorkers);
  };
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(kBridgeReadTimeoutSeconds, 0);
  server.set_payload_max_length(kBridgeMaxRequestBytes);
  // Every answer carries these, including the ones httplib writes on its own (400, 413).
  server.set_default_headers({{"Content-Type", kContentType},
                              {"Access-Control-Allow-Origin", kBridgeAllowedOrigin},
                              {"Access-Control-Allow-Methods", kAllowMethods},
                              {"Access-Control-Allow-Headers", kAllowHeaders}});
  server.set_pre_routing_handler([raw](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);  // catches everything
    return httplib::Server::HandlerResponse::Handled;
  });

  const std::string failure = kBindFailedPrefix + listen_address(port);
  errno = 0;
  int bound = 0;
  if (port == 0) {
    bound = server.bind_to_any_port("127.0.0.1");
  } else {
    bound = server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    const int error = errno;
    return Err(failure + ": " +
               (error != 0 ? os_error_text(error) : "the address cannot be bound"));
  }
  impl->port = static_cast<std::uint16_t>(bound);
  impl->thread = std::thread([raw] {
    try {
      raw->server.listen_after_bind();
    } catch (...) {
      // The bridge closes; the rest of the application goes on.
    }
  });
  // stop() only takes effect once the loop runs, so wait for it (briefly) before handing out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!raw->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return m_impl->port; }

void Bridge::stop() {
  m_impl->server.stop();
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

Status start_bridge(const App& app) {
  auto bridge = Bridge::start(app, bridge_port_from(app.env.get("BRIDGE_PORT")));
  if (!bridge.ok()) return std::move(bridge).take_error();
  // The application's bridge serves until the process ends. It is kept reachable on purpose and
  // never destroyed, so no exit path waits for its thread.
  static std::mutex kept_mutex;
  static auto* kept = new std::vector<std::unique_ptr<Bridge>>();
  std::lock_guard lock(kept_mutex);
  kept->push_back(std::move(bridge.value()));
  return {};
}

}  // namespace kiv
