#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>

namespace kiv::testing {
namespace {

// The child's patience with a server that neither answers nor closes.
constexpr timeval kChildReceiveLimit{10, 0};
// A flooding child's patience with one connect or send, and with its whole run.
constexpr timeval kFloodStepLimit{2, 0};
constexpr unsigned kFloodChildSeconds = 20;
// How long a server may take to acknowledge the closes of a flood it was kept from accepting.
constexpr std::chrono::seconds kFloodAcknowledgeLimit{3};
// A Flood's children: their patience with one connect or send, and how long one may run at most.
constexpr timeval kFloodRunStepLimit{1, 0};
constexpr unsigned kFloodRunSeconds = 120;
// The flooding child's exit status when it cannot become the user.
constexpr int kChildCannotBecomeUser = 3;

socklen_t loopback_address(Loopback address, int port, sockaddr_storage& out) {
  out = {};
  if (address == Loopback::kIpv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  return sizeof v6;
}

// In a forked child: becomes `uid`, with that number as its only group, or stays as it is without
// one. Only system calls, so it is safe after fork in a process with threads.
bool become_user(std::optional<uid_t> uid) {
  return !uid || (::setgroups(0, nullptr) == 0 && ::setresgid(*uid, *uid, *uid) == 0 &&
                  ::setresuid(*uid, *uid, *uid) == 0);
}

timeval as_timeval(std::chrono::milliseconds limit) {
  return timeval{static_cast<time_t>(limit.count() / 1000),
                 static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
}

}  // namespace

const char* loopback_text(Loopback address) {
  return address == Loopback::kIpv4 ? "127.0.0.1" : "::1";
}

bool ipv6_loopback_available() {
  sockaddr_storage address{};
  const socklen_t length = loopback_address(Loopback::kIpv6, 0, address);
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  ::close(fd);
  return bound;
}

int connect_to(Loopback address, int port) {
  sockaddr_storage target{};
  const socklen_t length = loopback_address(address, port, target);
  const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until_closed(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string exchange(Loopback address, int port, const std::string& request,
                     std::chrono::milliseconds limit) {
  const int fd = connect_to(address, port);
  if (fd < 0) return "";
  const timeval wait = as_timeval(limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer = read_until_closed(fd);
  ::close(fd);
  return answer;
}

std::optional<std::string> exchange_as_user(Loopback address, int port, std::optional<uid_t> uid,
                                            const std::string& request) {
  // Everything the child needs is made here: after fork it may only make system calls, because
  // the parent has other threads.
  sockaddr_storage target{};
  const socklen_t length = loopback_address(address, port, target);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                ::setresuid(*uid, *uid, *uid) != 0)) {
      ::_exit(3);
    }
    const int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) != 0) ::_exit(4);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kChildReceiveLimit, sizeof kChildReceiveLimit);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::_exit(5);
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      if (::write(pipe_fds[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string answer = read_until_closed(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the client in the child process failed";
  return answer;
}

namespace {

// The kernel's tables of TCP connections over IPv4 and IPv6, opened once; each look reads them
// afresh, so a look needs no new descriptor.
class ConnectionTables {
 public:
  ConnectionTables()
      : m_fds{::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC),
              ::open("/proc/net/tcp6", O_RDONLY | O_CLOEXEC)} {}
  ~ConnectionTables() {
    for (const int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  ConnectionTables(const ConnectionTables&) = delete;
  ConnectionTables& operator=(const ConnectionTables&) = delete;

  // Waits, at most `limit`, until no client connected to `port` is in FIN-WAIT-1.
  bool wait_until_closes_acknowledged(int port, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (closing_to(port)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  // The tables give the far end (third column) as ADDRESS:PORT and the state (fourth) in hex;
  // 04 is FIN-WAIT-1. Plain string work only: while descriptors are held, the sanitizers' checks
  // of polymorphic objects such as streams cannot run.
  bool closing_to(int port) const {
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, ":%04X", static_cast<unsigned>(port));
    const std::string_view port_end(port_text);
    for (const int fd : m_fds) {
      const std::string table = read_whole(fd);
      std::size_t at = table.find('\n');  // the column titles
      while (at != std::string::npos && at + 1 < table.size()) {
        const std::size_t start = at + 1;
        at = table.find('\n', start);
        const std::string_view line(table.data() + start,
                                    (at == std::string::npos ? table.size() : at) - start);
        std::string_view fields[4];
        std::size_t count = 0;
        for (std::size_t from = 0; count < 4;) {
          from = line.find_first_not_of(' ', from);
          if (from == std::string_view::npos) break;
          const std::size_t end = std::min(line.find(' ', from), line.size());
          fields[count++] = line.substr(from, end - from);
          from = end;
        }
        if (count == 4 && fields[3] == "04" && fields[2].size() > port_end.size() &&
            fields[2].substr(fields[2].size() - port_end.size()) == port_end) {
          return true;
        }
      }
    }
    return false;
  }

  static std::string read_whole(int fd) {
    std::string text;
    if (fd < 0) return text;
    char buffer[8192];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

  int m_fds[2];
};

// Keeps this process from opening any descriptor: its soft limit becomes the lowest free
// descriptor, so every one below the limit is in use and a new one finds no room. poll() still
// takes as many entries as the limit, far more than a server here watches while it accepts
// nothing. Nothing may be closed while the hold lasts, or its place would be free.
class DescriptorHold {
 public:
  DescriptorHold() {
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
    const int lowest_free = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    const rlimit held{static_cast<rlim_t>(lowest_free), m_saved.rlim_max};
    m_held = ::setrlimit(RLIMIT_NOFILE, &held) == 0;
  }
  ~DescriptorHold() {
    if (m_held) ::setrlimit(RLIMIT_NOFILE, &m_saved);
  }
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;
  bool held() const { return m_held; }

 private:
  rlimit m_saved{};
  bool m_held = false;
};

}  // namespace

std::optional<int> send_and_leave_as_user(Loopback address, int port, std::optional<uid_t> uid,
                                          const std::string& request, int rounds, Leaving leaving,
                                          bool hold_accepts) {
  // As in exchange_as_user, the child only makes system calls.
  sockaddr_storage target{};
  const socklen_t length = loopback_address(address, port, target);
  const linger reset{1, 0};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  // When holding, the child begins only once this process can open no descriptor.
  int go_fds[2] = {-1, -1};
  if (hold_accepts && ::pipe2(go_fds, O_CLOEXEC) != 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  std::optional<ConnectionTables> tables;
  if (hold_accepts) tables.emplace();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::alarm(kFloodChildSeconds);
    if (hold_accepts) {
      ::close(go_fds[1]);
      char go = 0;
      if (::read(go_fds[0], &go, 1) != 1) ::_exit(7);
    }
    if (!become_user(uid)) ::_exit(kChildCannotBecomeUser);
    int sent = 0;
    for (int round = 0; round < rounds; ++round) {
      const int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
      if (fd < 0) break;
      // A connect gives up after the send limit as well.
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kFloodStepLimit, sizeof kFloodStepLimit);
      const bool whole =
          ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0 &&
          (request.empty() || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(request.size()));
      if (leaving == Leaving::kReset) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
      if (whole) ++sent;
    }
    if (::write(pipe_fds[1], &sent, sizeof sent) != sizeof sent) ::_exit(6);
    ::_exit(0);
  }
  // The child's ends are closed before any hold begins.
  ::close(pipe_fds[1]);
  if (go_fds[0] >= 0) ::close(go_fds[0]);
  if (child < 0) {
    ::close(pipe_fds[0]);
    if (go_fds[1] >= 0) ::close(go_fds[1]);
    return std::nullopt;
  }
  int sent = 0;
  bool reported = false;
  int status = 0;
  bool held = false;
  bool acknowledged = false;
  {
    std::optional<DescriptorHold> hold;
    if (hold_accepts) {
      hold.emplace();
      held = hold->held();
      if (held) {
        (void)::write(go_fds[1], "g", 1);
      } else {
        // Not held, so closing is harmless; the child sees the end and stops.
        ::close(go_fds[1]);
        go_fds[1] = -1;
      }
    }
    reported = ::read(pipe_fds[0], &sent, sizeof sent) == sizeof sent;
    ::waitpid(child, &status, 0);
    if (held) acknowledged = tables->wait_until_closes_acknowledged(port, kFloodAcknowledgeLimit);
  }  // the hold ends here: the queued connections can be accepted now
  ::close(pipe_fds[0]);
  if (go_fds[1] >= 0) ::close(go_fds[1]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotBecomeUser) return std::nullopt;
  EXPECT_EQ(held, hold_accepts) << "this process's descriptors could not be held";
  EXPECT_EQ(acknowledged, held) << "the server side never acknowledged the clients' closes";
  EXPECT_TRUE(reported && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the flooding child process failed";
  return sent;
}

Flood::Flood(Loopback address, int port, std::optional<uid_t> uid, std::string request,
             int processes, Leaving leaving) {
  // As in exchange_as_user, the children only make system calls.
  sockaddr_storage target{};
  const socklen_t length = loopback_address(address, port, target);
  const linger reset{1, 0};
  for (int i = 0; i < processes; ++i) {
    int stop_fds[2];
    int result_fds[2];
    if (::pipe2(stop_fds, O_CLOEXEC) != 0) {
      m_failed = true;
      break;
    }
    if (::pipe2(result_fds, O_CLOEXEC) != 0) {
      ::close(stop_fds[0]);
      ::close(stop_fds[1]);
      m_failed = true;
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Every descriptor the child took over but its own two ends goes: another child's stop end
      // held here would keep that child from seeing its stop, and a server's socket held here
      // would outlive the server's close.
      const unsigned first = static_cast<unsigned>(std::min(stop_fds[0], result_fds[1]));
      const unsigned second = static_cast<unsigned>(std::max(stop_fds[0], result_fds[1]));
      ::close_range(3, first - 1, 0);
      ::close_range(first + 1, second - 1, 0);
      ::close_range(second + 1, ~0U, 0);
      ::alarm(kFloodRunSeconds);
      if (!become_user(uid)) ::_exit(kChildCannotBecomeUser);
      long made = 0;
      for (;;) {
        // The parent closes its end to stop the flood. A round can wait a second for its connect
        // (when the server's listen queue is full), so every round looks.
        pollfd stop{stop_fds[0], POLLIN, 0};
        if (::poll(&stop, 1, 0) != 0) break;
        const int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
        if (fd < 0) break;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kFloodRunStepLimit, sizeof kFloodRunStepLimit);
        const bool whole =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) == 0 &&
            (request.empty() || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                    static_cast<ssize_t>(request.size()));
        if (leaving == Leaving::kReset) {
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
        if (whole) ++made;
      }
      if (::write(result_fds[1], &made, sizeof made) != sizeof made) ::_exit(6);
      ::_exit(0);
    }
    ::close(stop_fds[0]);
    ::close(result_fds[1]);
    if (pid < 0) {
      ::close(stop_fds[1]);
      ::close(result_fds[0]);
      m_failed = true;
      break;
    }
    m_children.push_back(Child{pid, stop_fds[1], result_fds[0]});
  }
}

Flood::~Flood() { stop(); }

std::optional<long> Flood::stop() {
  if (m_outcome) return *m_outcome;
  for (Child& child : m_children) ::close(child.stop_fd);
  long made = 0;
  bool whole = !m_failed;
  for (Child& child : m_children) {
    long count = 0;
    const bool reported = ::read(child.result_fd, &count, sizeof count) == sizeof count;
    ::close(child.result_fd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) whole = false;
    made += count;
  }
  m_children.clear();
  m_outcome = whole ? std::optional<long>(made) : std::nullopt;
  return *m_outcome;
}

bool wait_until_closes_acknowledged(int port, std::chrono::milliseconds limit) {
  return ConnectionTables().wait_until_closes_acknowledged(port, limit);
}

RefusalLines refusal_lines(const std::string& printed, const std::string& prefix) {
  const std::string more = " (and ";
  RefusalLines found;
  std::istringstream text(printed);
  for (std::string line; std::getline(text, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    ++found.lines;
    ++found.refusals;
    if (const std::size_t at = line.rfind(more); at != std::string::npos) {
      found.refusals += std::atoi(line.c_str() + at + more.size());
    }
  }
  return found;
}

int answer_status(const std::string& answer) {
  if (answer.compare(0, 5, "HTTP/") != 0) return 0;
  const std::size_t space = answer.find(' ');
  if (space == std::string::npos || answer.size() < space + 4) return 0;
  try {
    return std::stoi(answer.substr(space + 1, 3));
  } catch (...) {
    return 0;
  }
}

std::string answer_body(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace kiv::testing
