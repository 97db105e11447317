#include "main/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/debug_text.h"
#include "base/json.h"
#include "base/os_error.h"
#include "base/peer_owner.h"
#include "base/poll_loop.h"
#include "base/refusal_log.h"
#include "base/utf8.h"
#include "groq/ask.h"
#include "main/bridge_order.h"
#include "main/bridge_request.h"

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
constexpr const char* kBadRequestText = "bad request";
constexpr const char* kIncompleteText = "incomplete request";
constexpr const char* kHeadTooLargeText = "request head too large";
constexpr const char* kBodyTooLargeText = "request body too large";
constexpr const char* kLoopFailedPrefix = "Bridge cannot watch its connections: ";
// How much the connection loop reads from one connection, and how many connections it accepts,
// before it looks at the others; and how long it rests from accepting when out of descriptors.
constexpr std::size_t kLoopReadRoundBytes = 64 * 1024;
constexpr std::size_t kLoopAcceptRound = 64;
constexpr auto kLoopAcceptRest = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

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

std::string bridge_request_path(const std::string& target) {
  return target.substr(0, target.find('?'));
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

namespace {

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), at most until `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

// A request as the serving thread gets it: its whole head, already read. httplib parses it from
// memory, so the serving thread never waits for a client's bytes; it writes the answer on the
// (non-blocking) socket, all of it within the write timeout.
class BridgeStream final : public httplib::Stream {
 public:
  BridgeStream(int fd, std::string head) : m_fd(fd), m_head(std::move(head)) {}

  bool is_readable() const override { return m_offset < m_head.size(); }
  bool is_writable() const override { return wait_ready(m_fd, POLLOUT, write_deadline()); }
  ssize_t read(char* ptr, size_t size) override {
    // Past the head there is nothing for httplib: the body, if any, was read and dropped.
    const std::size_t count = std::min(size, m_head.size() - m_offset);
    std::memcpy(ptr, m_head.data() + m_offset, count);
    m_offset += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      const ssize_t sent = ::send(m_fd, ptr, size, MSG_NOSIGNAL);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_ready(m_fd, POLLOUT, write_deadline())) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return m_fd; }

 private:
  // The write timeout counts from the answer's first byte: an ask may take minutes before it.
  Clock::time_point write_deadline() const {
    if (!m_write_deadline) {
      m_write_deadline = Clock::now() + std::chrono::seconds(kBridgeWriteTimeoutSeconds);
    }
    return *m_write_deadline;
  }

  template <class Query>
  void address_of(Query query, std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    ip = ip_text(address);
    port = ntohs(address.sin_port);
  }

  int m_fd;
  std::string m_head;
  std::size_t m_offset = 0;
  mutable std::optional<Clock::time_point> m_write_deadline;
};

// A short answer of the connection loop's own (a refused or incomplete request), with the headers
// of every bridge answer. The socket has not been written to yet, so its send buffer takes the
// whole answer at once; if the client is gone, nothing is lost.
void send_refusal(int fd, int status, const char* reason, const std::string& body) {
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + kContentType +
      "\r\nAccess-Control-Allow-Origin: " + kBridgeAllowedOrigin +
      "\r\nAccess-Control-Allow-Methods: " + kAllowMethods +
      "\r\nAccess-Control-Allow-Headers: " + kAllowHeaders +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A complete request, handed from the connection loop to the serving thread.
struct ReadyRequest {
  int fd = -1;
  ConnectionOrder::Ticket ticket = 0;
  std::string head;
};

// One poll loop on a thread of its own accepts every connection and reads every request, so no
// number of idle or slow clients takes a reader away from the page: each connection has the read
// timeout from its accept for its whole request, and its head is capped. Complete requests are
// handed in accept order (bridge_order.h), one at a time, to the serving thread, which answers
// them; the loop then closes the connection gracefully. The loop owns the listening socket and
// every connection from its accept to its close; the serving thread only borrows one while it
// answers.
//
// Another account on this machine reaches 127.0.0.1 as well, and may open connections as fast as
// it likes. Each connection's owner is therefore asked of the kernel as soon as it is accepted:
// one of another account's, or one whose owner cannot be told (its client has closed or reset it
// already), is answered 403 there and then and drained apart from the user's connections. It
// never takes a place in the table, never waits for the serving thread and never holds back the
// user's requests, however many there are.
class ConnectionLoop {
 public:
  using Serve = std::function<void(ReadyRequest)>;

  explicit ConnectionLoop(const char* unknown_owner_prefix)
      : m_unknown_owners(unknown_owner_prefix) {}
  ~ConnectionLoop() { stop(); }
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Takes over the bound, listening socket `listening`.
  Status start(int listening, Serve serve) {
    m_listening = listening;
    ::fcntl(m_listening, F_SETFL, ::fcntl(m_listening, F_GETFL) | O_NONBLOCK);
    m_serve = std::move(serve);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return Err(kLoopFailedPrefix + os_error_text(errno));
    m_loop = std::thread([this] { run(); });
    m_serving_thread = std::thread([this] { serve_requests(); });
    return {};
  }

  // Lets the request being served finish, then closes every connection and the listening
  // socket, and prints how many refused connections were not yet reported.
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop_serving = true;
    }
    m_ready_changed.notify_all();
    if (m_serving_thread.joinable()) m_serving_thread.join();
    {
      std::lock_guard lock(m_mutex);
      m_stop_loop = true;
    }
    wake();
    if (m_loop.joinable()) m_loop.join();
    if (m_wake >= 0) ::close(m_wake);
    m_wake = -1;
    if (m_listening >= 0) ::close(m_listening);
    m_listening = -1;
    m_unknown_owners.flush();
  }

 private:
  struct Connection {
    enum class Stage { kReading, kWaiting, kServing, kLingering };
    int fd = -1;
    Stage stage = Stage::kReading;
    Clock::time_point deadline;
    RequestReader reader;
    std::size_t drained = 0;  // bytes dropped while lingering
  };
  using Connections = std::map<ConnectionOrder::Ticket, Connection>;

  // A connection refused at its accept: it has its answer and is drained until its deadline.
  struct Refused {
    int fd = -1;
    Clock::time_point deadline;
    std::size_t drained = 0;
  };
  using RefusedConnections = std::list<Refused>;  // in accept order, so by deadline too

  void wake() {
    const std::uint64_t one = 1;
    (void)::write(m_wake, &one, sizeof one);
  }

  // The serving thread: one request at a time.
  void serve_requests() {
    for (;;) {
      ReadyRequest request;
      {
        std::unique_lock lock(m_mutex);
        m_ready_changed.wait(lock, [&] { return m_ready || m_stop_serving; });
        if (m_stop_serving) return;  // a request not yet taken is closed by the loop
        request = std::move(*m_ready);
        m_ready.reset();
      }
      const ConnectionOrder::Ticket ticket = request.ticket;
      const int fd = request.fd;
      try {
        m_serve(std::move(request));
      } catch (...) {
        // The connection is closed by the loop all the same; the bridge goes on.
      }
      // The client learns at once that the answer is complete; closing is left to the loop.
      ::shutdown(fd, SHUT_WR);
      {
        std::lock_guard lock(m_mutex);
        m_served.push_back(ticket);
      }
      wake();
    }
  }

  void run() {
    std::vector<pollfd> watched;
    std::vector<ConnectionOrder::Ticket> owners;
    std::vector<RefusedConnections::iterator> refused_owners;
    for (;;) {
      std::vector<ConnectionOrder::Ticket> served;
      {
        std::lock_guard lock(m_mutex);
        if (m_stop_loop) break;
        served.swap(m_served);
      }
      Clock::time_point now = Clock::now();
      for (ConnectionOrder::Ticket ticket : served) answered(ticket, now);
      expire(now);
      dispatch(now);
      m_unknown_owners.print_due();

      const bool accepting = now >= m_accept_again;
      watched.assign(2, pollfd{m_wake, POLLIN, 0});
      watched[1] = pollfd{accepting ? m_listening : -1, POLLIN, 0};  // poll skips -1
      owners.assign(2, 0);
      // The nearest deadline, the moment a held-back request may have its turn, or the moment a
      // count of refusals is due on standard error.
      Clock::time_point wake_at = accepting ? Clock::time_point::max() : m_accept_again;
      if (!m_serving) wake_at = std::min(wake_at, m_order.recheck_at().value_or(wake_at));
      wake_at = std::min(wake_at, m_unknown_owners.due().value_or(wake_at));
      for (const auto& [ticket, connection] : m_connections) {
        if (connection.stage != Connection::Stage::kReading &&
            connection.stage != Connection::Stage::kLingering) {
          continue;
        }
        watched.push_back(pollfd{connection.fd, POLLIN, 0});
        owners.push_back(ticket);
        wake_at = std::min(wake_at, connection.deadline);
      }
      const std::size_t first_refused = watched.size();
      refused_owners.clear();
      for (auto it = m_refused.begin(); it != m_refused.end(); ++it) {
        watched.push_back(pollfd{it->fd, POLLIN, 0});
        refused_owners.push_back(it);
      }
      if (!m_refused.empty()) wake_at = std::min(wake_at, m_refused.front().deadline);
      if (::poll(watched.data(), watched.size(), poll_timeout_until(wake_at)) < 0 &&
          errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // nothing to do but retry
        continue;
      }
      if (watched[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)::read(m_wake, &count, sizeof count);
      }
      now = Clock::now();
      for (std::size_t i = 2; i < first_refused; ++i) {
        if (watched[i].revents != 0) read_from(owners[i], now);
      }
      for (std::size_t i = first_refused; i < watched.size(); ++i) {
        if (watched[i].revents != 0) drain_refused(refused_owners[i - first_refused]);
      }
      if (watched[1].revents != 0) accept_waiting(now);
    }
    for (auto& [ticket, connection] : m_connections) ::close(connection.fd);
    m_connections.clear();
    for (const Refused& refused : m_refused) ::close(refused.fd);
    m_refused.clear();
  }

  // Takes the connections the kernel holds, in the order it accepted them, and reads what each
  // of the user's own has sent already: a request usually arrives with its connection.
  void accept_waiting(Clock::time_point now) {
    for (std::size_t i = 0; i < kLoopAcceptRound; ++i) {
      const int fd = accept_waiting_connection(m_listening, now, kLoopAcceptRest, m_accept_again);
      if (fd < 0) return;
      // Another account gets neither the transcript nor answers bought with this user's API key.
      const Result<bool> own = peer_is_own_user(fd);
      if (!own.ok()) {
        // A line each would let any account fill the user's standard error.
        m_unknown_owners.refused(own.error());
      }
      if (!own.ok() || !own.value()) {
        refuse_at_accept(fd, now);
        continue;
      }
      if (const auto ticket = add(fd, now)) read_from(*ticket, now);
    }
  }

  // Answers 403 at once, before anything is read, and drains the connection for a moment so that
  // the answer is not lost to a reset. A client that has closed or reset its side already (as a
  // flood's clients do) is done with at once. At the limit the oldest refused connection, which
  // has long had its answer, makes room.
  void refuse_at_accept(int fd, Clock::time_point now) {
    send_refusal(fd, 403, "Forbidden", kForbiddenText);
    ::shutdown(fd, SHUT_WR);
    if (m_refused.size() >= kBridgeMaxRefusedConnections) close_refused(m_refused.begin());
    m_refused.push_back(Refused{fd, now + kBridgeLingerWait, 0});
    drain_refused(std::prev(m_refused.end()));
  }

  void close_refused(RefusedConnections::iterator it) {
    ::close(it->fd);
    m_refused.erase(it);
  }

  // Reads and drops what a refused client still sends; closes the connection once it has closed
  // its side or sent too much.
  void drain_refused(RefusedConnections::iterator it) {
    std::size_t taken = 0;
    while (taken < kLoopReadRoundBytes) {
      const ssize_t got = ::recv(it->fd, m_buffer.data(), m_buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) return close_refused(it);
      taken += static_cast<std::size_t>(got);
      it->drained += static_cast<std::size_t>(got);
      if (it->drained > kBridgeLingerBytes) return close_refused(it);
    }
  }

  std::optional<ConnectionOrder::Ticket> add(int fd, Clock::time_point now) {
    if (m_connections.size() >= kBridgeMaxConnections) {
      // Room is made by the oldest connection that has not delivered a request; complete ones
      // wait for their answer and are never dropped.
      auto oldest = std::find_if(m_connections.begin(), m_connections.end(), [](const auto& e) {
        return e.second.stage == Connection::Stage::kReading ||
               e.second.stage == Connection::Stage::kLingering;
      });
      if (oldest == m_connections.end()) {
        ::close(fd);
        return std::nullopt;
      }
      close_connection(oldest);
    }
    const ConnectionOrder::Ticket ticket = m_order.accepted();
    Connection connection;
    connection.fd = fd;
    connection.deadline = now + std::chrono::seconds(kBridgeReadTimeoutSeconds);
    m_connections.emplace(ticket, std::move(connection));
    return ticket;
  }

  void close_connection(Connections::iterator it) {
    ::close(it->second.fd);
    m_order.finished(it->first);
    m_connections.erase(it);
  }

  // Answers a request that will not be served and lingers: what the client still sends is read
  // and dropped for a moment, so that the answer is not lost to a reset.
  void refuse(Connection& connection, ConnectionOrder::Ticket ticket, int status,
              const char* reason, const char* text, Clock::time_point now) {
    send_refusal(connection.fd, status, reason, text);
    linger(connection, now);
    m_order.finished(ticket);
  }

  void linger(Connection& connection, Clock::time_point now) {
    ::shutdown(connection.fd, SHUT_WR);
    connection.stage = Connection::Stage::kLingering;
    connection.deadline = now + kBridgeLingerWait;
    connection.drained = 0;
    connection.reader = RequestReader();
  }

  void read_from(ConnectionOrder::Ticket ticket, Clock::time_point now) {
    auto it = m_connections.find(ticket);
    if (it == m_connections.end()) return;
    Connection& connection = it->second;
    std::size_t taken = 0;
    while (taken < kLoopReadRoundBytes) {
      const ssize_t got = ::recv(connection.fd, m_buffer.data(), m_buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        // The client closed or reset: an unfinished request is given up without an answer.
        return close_connection(it);
      }
      taken += static_cast<std::size_t>(got);
      if (connection.stage == Connection::Stage::kLingering) {
        connection.drained += static_cast<std::size_t>(got);
        if (connection.drained > kBridgeLingerBytes) return close_connection(it);
        continue;
      }
      m_order.received(ticket, now);
      switch (connection.reader.feed(std::string_view(m_buffer.data(), got))) {
        case RequestReader::State::kReading:
          continue;
        case RequestReader::State::kComplete:
          // Bytes after the request (a second one on the same connection) are not read: one
          // request per connection.
          connection.stage = Connection::Stage::kWaiting;
          m_order.complete(ticket);
          return;
        case RequestReader::State::kHeadTooLarge:
          return refuse(connection, ticket, 431, "Request Header Fields Too Large",
                        kHeadTooLargeText, now);
        case RequestReader::State::kBodyTooLarge:
          return refuse(connection, ticket, 413, "Payload Too Large", kBodyTooLargeText, now);
        case RequestReader::State::kMalformed:
          return refuse(connection, ticket, 400, "Bad Request", kBadRequestText, now);
      }
    }
  }

  // Connections past their deadline: a silent one is closed, one that has begun its request is
  // told it was incomplete, and a lingering or refused one is closed.
  void expire(Clock::time_point now) {
    while (!m_refused.empty() && now >= m_refused.front().deadline)
      close_refused(m_refused.begin());
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      auto current = it++;
      Connection& connection = current->second;
      if (now < connection.deadline) continue;
      if (connection.stage == Connection::Stage::kReading && connection.reader.started()) {
        refuse(connection, current->first, 400, "Bad Request", kIncompleteText, now);
      } else if (connection.stage == Connection::Stage::kReading ||
                 connection.stage == Connection::Stage::kLingering) {
        close_connection(current);
      }
    }
  }

  // Hands the next request in order to the serving thread when it is free.
  void dispatch(Clock::time_point now) {
    if (m_serving || !m_order.any_complete()) return;
    // Bytes that arrived on an earlier connection since the last look came first: read them
    // before the order is decided.
    std::vector<pollfd> pending;
    std::vector<ConnectionOrder::Ticket> owners;
    for (const auto& [ticket, connection] : m_connections) {
      if (connection.stage == Connection::Stage::kWaiting) break;
      if (connection.stage != Connection::Stage::kReading) continue;
      pending.push_back(pollfd{connection.fd, POLLIN, 0});
      owners.push_back(ticket);
    }
    if (!pending.empty() && ::poll(pending.data(), pending.size(), 0) > 0) {
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].revents != 0) read_from(owners[i], now);
      }
    }
    const std::optional<ConnectionOrder::Ticket> next = m_order.next(now);
    if (!next) return;
    auto it = m_connections.find(*next);
    m_order.finished(*next);
    if (it == m_connections.end()) return;
    Connection& connection = it->second;
    ReadyRequest request{connection.fd, *next, connection.reader.head()};
    connection.reader = RequestReader();
    connection.stage = Connection::Stage::kServing;
    m_serving = true;
    {
      std::lock_guard lock(m_mutex);
      m_ready = std::move(request);
    }
    m_ready_changed.notify_one();
  }

  // The serving thread is done with a request: the connection is closed gracefully.
  void answered(ConnectionOrder::Ticket ticket, Clock::time_point now) {
    m_serving = false;
    auto it = m_connections.find(ticket);
    if (it != m_connections.end()) linger(it->second, now);
  }

  Serve m_serve;
  int m_listening = -1;
  int m_wake = -1;
  std::thread m_loop;
  std::thread m_serving_thread;

  // Guards the hand-over members below. A leaf lock: nothing else is taken while it is held, and
  // it is never held across a read, a write or a request.
  std::mutex m_mutex;
  std::condition_variable m_ready_changed;
  std::vector<ConnectionOrder::Ticket> m_served;  // serving thread -> loop
  std::optional<ReadyRequest> m_ready;            // loop -> serving thread
  bool m_stop_serving = false;
  bool m_stop_loop = false;

  // The loop thread's own; no lock. The refusal log has a lock of its own, a leaf.
  RefusalLog m_unknown_owners;
  Connections m_connections;
  RefusedConnections m_refused;
  ConnectionOrder m_order{kBridgeOrderStall, kBridgeOrderHold};
  bool m_serving = false;
  Clock::time_point m_accept_again{};
  std::array<char, kBridgeReadBufferBytes> m_buffer{};
};

// httplib's server, used for its request parsing and answer writing on the serving thread; it
// binds the port, but its own accept loop and workers are not used.
class BridgeServer final : public httplib::Server {
 public:
  void answer(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
};

}  // namespace

struct Bridge::Impl {
  App app;
  BridgeOperations ops;
  std::chrono::milliseconds ask_wait{};
  std::uint16_t port = 0;
  BridgeServer server;
  ConnectionLoop loop{kOwnerUnknownPrefix};

  void answer(ReadyRequest request);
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

// On the serving thread: one complete request, parsed and answered by httplib.
void Bridge::Impl::answer(ReadyRequest request) {
  try {
    BridgeStream stream(request.fd, std::move(request.head));
    server.answer(stream);
  } catch (...) {
    // The client gets no answer; the connection is closed and the bridge goes on.
  }
}

void Bridge::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  try {
    // Only the user's own connections get this far: the connection loop refused every other one
    // as it accepted it.
    //
    // The target as sent: the path that httplib offers is already percent-decoded, which would
    // let "/kiv/%61sk" reach the ask.
    const std::string path = bridge_request_path(req.target);
    if (!allowed(req, path)) return respond(res, 403, kForbiddenText);
    // Requests reach this point one at a time, in order (the connection loop hands out the next
    // only when this one is answered).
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
        std::cerr << kStartFailedPrefix << debug_escape(started.error()) << std::endl;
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
  int listening = -1;
  server.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listening = sock;
  });
  // Every answer carries these, including the ones httplib writes on its own; the connection
  // loop's own refusals carry the same.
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
  // httplib listens with a queue of five; a burst of connections beyond it would wait for the
  // client's retransmission, seconds later. Listening again only lengthens the queue.
  if (listening >= 0) ::listen(listening, kBridgeListenBacklog);
  // One request per connection: the connection loop accepts and reads each request whole, and
  // the serving thread answers them one at a time, in the order their connections were accepted,
  // so a request that comes during an ask is answered after it.
  Status looping =
      impl->loop.start(listening, [raw](ReadyRequest request) { raw->answer(std::move(request)); });
  if (!looping.ok()) return Err(failure + ": " + looping.error());
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::Bridge(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

std::uint16_t Bridge::port() const { return m_impl->port; }

void Bridge::stop() { m_impl->loop.stop(); }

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
