#include "support/stand_in_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include "support/loopback_client.h"

namespace kiv::testing {
namespace {

// How long the scripted server's poll waits before it looks at its stop flag again.
constexpr int kScriptedPollStepMs = 50;

// Comparing the lengths first lets one index serve both strings. The casts are needed because
// tolower is undefined for negative values, which bytes from 0x80 up become where char is signed.
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

StandInServer::StandInServer() {
  // One catch-all route per method; the table of handlers is ours, so tests may register while
  // the server runs.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  const std::string any = ".*";
  m_server.Get(any, handler);
  m_server.Post(any, handler);
  m_server.Put(any, handler);
  m_server.Patch(any, handler);
  m_server.Delete(any, handler);
  m_server.Options(any, handler);
  // Binding on the constructing thread fixes the port and lets a failure throw while no thread
  // exists yet; unwinding past a joinable std::thread would terminate the program.
  m_port = m_server.bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("stand-in server could not bind 127.0.0.1");
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
  // stop() only takes effect once the loop runs, so wait for it before handing the server out.
  while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StandInServer::~StandInServer() { stop(); }

// The joinable check lets a test stop the server early and the destructor call this again. A
// handler must not call it: the join would wait for the very work that is calling.
void StandInServer::stop() {
  m_server.stop();
  if (m_thread.joinable()) m_thread.join();
}

void StandInServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(m_mutex);
  m_handlers[{method, path}] = std::move(handler);
}

void StandInServer::serve(const std::string& method, const std::string& path, int status,
                          std::string body, std::string content_type) {
  // The lambda owns its body and content type, so the caller's strings may go away, and
  // set_content copies from them, so the answer can be given any number of times.
  on(method, path,
     [status, body = std::move(body), content_type = std::move(content_type)](
         const httplib::Request&, httplib::Response& res) {
       res.status = status;
       res.set_content(body, content_type.c_str());
     });
}

std::string StandInServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void StandInServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record{req.method, req.target, req.path, {}, req.body};
  for (const auto& [name, value] : req.headers) record.headers.emplace_back(name, value);
  Handler handler;
  {
    // The request is recorded before any answer goes out, so a client holding its answer will find
    // the request in requests(), even after a 404. The handler is copied out and run after the
    // lock is released: it may call on() or requests() itself without deadlock, and replacing it
    // meanwhile leaves the running copy intact.
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(record));
    auto found = m_handlers.find({req.method, req.path});
    if (found != m_handlers.end()) handler = found->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  handler(req, res);
}

std::optional<std::string> RawAnswer::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

int connect_loopback(int port) { return connect_to(Loopback::kIpv4, port); }

RawAnswer send_raw_request(int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Connection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test program.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange, as the server may have answered before reading
    // everything; what it sent is still read below.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  const std::string wire = read_until_closed(fd);
  ::close(fd);

  RawAnswer answer;
  std::size_t head_end = wire.find("\r\n\r\n");
  // An answer without a complete head, or one that does not begin like a status line, gives status
  // 0 and no headers or body, the same as a failed connection.
  if (head_end == std::string::npos || wire.compare(0, 5, "HTTP/") != 0) return answer;
  std::size_t line_end = wire.find("\r\n");
  std::size_t space = wire.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on are "200".
  answer.status = std::stoi(wire.substr(space + 1, 3));
  std::size_t pos = line_end + 2;
  // The last header's line break is found at head_end itself, which moves pos to head_end + 2 and
  // ends the loop. With no headers at all, line_end equals head_end and the loop is never entered.
  while (pos < head_end) {
    std::size_t end = wire.find("\r\n", pos);
    std::string line = wire.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value_start = line.find_first_not_of(' ', colon + 1);
      answer.headers.emplace_back(line.substr(0, colon),
                                  value_start == std::string::npos ? "" : line.substr(value_start));
    }
    pos = end + 2;
  }
  // Bodies here are sent with a length and the connection closes after them.
  answer.body = wire.substr(head_end + 4);
  return answer;
}

// Port 0 asks the system for a free port and getsockname tells which one it chose. The number is
// not reserved after the close, so use it promptly.
int StandInServer::closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

ScriptedServer::ScriptedServer(std::string answer, After after)
    : m_answer(std::move(answer)), m_after(after) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(m_listen, 8) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    if (m_listen >= 0) ::close(m_listen);
    throw std::runtime_error("scripted server could not listen on 127.0.0.1");
  }
  m_port = ntohs(address.sin_port);
  // Started last, because the thread uses the listening socket at once.
  m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // The order matters: the flag ends every wait_for within about one poll step, the join waits for
  // the loop, and only then is the listening socket closed, so the thread never polls a descriptor
  // number that has been reused.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  ::close(m_listen);
}

std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

// Waits for `events` on `fd`; false once the server stops.
bool ScriptedServer::wait_for(int fd, short events) const {
  while (!m_stop) {
    pollfd entry{fd, events, 0};
    // A timeout (0) or an error (-1) goes round again. A hang-up also counts as ready, and the
    // caller then learns of it from recv.
    if (::poll(&entry, 1, kScriptedPollStepMs) > 0) return true;
  }
  return false;
}

void ScriptedServer::serve() {
  while (wait_for(m_listen, POLLIN)) {
    const int connection = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // A request cut short by the client or by a stop is neither counted nor answered. Counting
    // comes before answering, so a client that has the answer sees its request in requests().
    if (read_request(connection)) {
      ++m_requests;
      answer(connection);
    }
    ::close(connection);
  }
}

// The head up to its blank line and as many body bytes as Content-Length announces.
bool ScriptedServer::read_request(int connection) const {
  std::string received;
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  char buffer[4096];
  for (;;) {
    // The 4 is the blank line's "\r\n\r\n": with head_end at 100 and a Content-Length of 5, the
    // request is whole at 109 bytes.
    if (head_end != std::string::npos && received.size() >= head_end + 4 + wanted) return true;
    if (!wait_for(connection, POLLIN)) return false;
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = received.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::istringstream head(received.substr(0, head_end));
      for (std::string line; std::getline(head, line);) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && iequals(line.substr(0, colon), "Content-Length")) {
          // getline leaves the "\r" on the line, but stoul skips the leading space and stops at
          // the first non-digit, so " 12\r" gives 12. Without this header wanted stays 0.
          wanted = std::stoul(line.substr(colon + 1));
        }
      }
    }
  }
}

void ScriptedServer::answer(int connection) const {
  std::size_t sent = 0;
  while (sent < m_answer.size()) {
    const ssize_t n =
        ::send(connection, m_answer.data() + sent, m_answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  if (m_after == After::kClose) return;
  // Silence with the socket open, until the client gives up (closes) or the server stops.
  char buffer[256];
  while (wait_for(connection, POLLIN)) {
    // Whatever else the client sends is read and dropped, since unread bytes would keep poll
    // returning at once and hide the close behind them.
    if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
  }
}

}  // namespace kiv::testing
