#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace kiv::testing {
namespace {

// The child's patience with a server that neither answers nor closes.
constexpr timeval kChildReceiveLimit{10, 0};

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
