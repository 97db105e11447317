#include "base/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "base/os_error.h"

namespace kiv {
namespace {

// One end of a connection in the form both tables use: the address as the raw 32-bit words of its
// bytes (one word for IPv4, four for IPv6) and the port in network order.
struct Endpoint {
  std::array<std::uint32_t, 4> words{};
  std::size_t word_count = 0;
  std::uint16_t port = 0;
};

Endpoint endpoint_of(const sockaddr_storage& address) {
  Endpoint end;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    end.words[0] = v4.sin_addr.s_addr;
    end.word_count = 1;
    end.port = v4.sin_port;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.words.data(), v6.sin6_addr.s6_addr, sizeof v6.sin6_addr.s6_addr);
    end.word_count = 4;
    end.port = v6.sin6_port;
  }
  return end;
}

bool same_family(const sockaddr_storage& local, const sockaddr_storage& peer) {
  return local.ss_family == peer.ss_family &&
         (local.ss_family == AF_INET || local.ss_family == AF_INET6);
}

constexpr const char* kNotInetText = "not an IPv4 or IPv6 connection";

// Each thread's own socket for the kernel's socket diagnostics, opened at its first look-up and
// kept: a server looks up every connection it accepts, and opening the socket took about as long
// as the look-up itself. Each question carries a number of its own, so an answer that arrives
// after its question gave up is never taken for the next one's; a socket whose wait ran out or
// that failed is closed and opened afresh for the next question.
struct DiagnosticsSocket {
  int fd = -1;
  std::uint32_t sequence = 0;

  ~DiagnosticsSocket() { close(); }

  Status open() {
    if (fd >= 0) return {};
    fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Err("socket diagnostics: " + os_error_text(errno));
    const timeval wait{kPeerLookupWaitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return {};
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  Error failed(int error) {
    close();
    return Err("socket diagnostics: " + os_error_text(error));
  }
};

thread_local DiagnosticsSocket t_diagnostics;

}  // namespace

Result<uid_t> peer_owner_from_netlink(const sockaddr_storage& local, const sockaddr_storage& peer) {
  if (!same_family(local, peer)) return Err(kNotInetText);
  DiagnosticsSocket& diagnostics = t_diagnostics;
  if (Status opened = diagnostics.open(); !opened.ok()) return std::move(opened).take_error();
  const std::uint32_t sequence = ++diagnostics.sequence;

  const Endpoint own = endpoint_of(local);
  const Endpoint far = endpoint_of(peer);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  message.request.sdiag_family = static_cast<std::uint8_t>(local.ss_family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  // The peer's socket: its own end is the connection's remote address, its far end ours.
  message.request.id.idiag_sport = far.port;
  message.request.id.idiag_dport = own.port;
  std::memcpy(message.request.id.idiag_src, far.words.data(), far.word_count * 4);
  std::memcpy(message.request.id.idiag_dst, own.words.data(), own.word_count * 4);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diagnostics.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return diagnostics.failed(errno);
  }
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  for (;;) {
    const ssize_t got = ::recv(diagnostics.fd, answer.data(), answer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return diagnostics.failed(errno);
    auto length = static_cast<unsigned int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      // An answer to an earlier question, which came after its wait was over, is passed over.
      if (header->nlmsg_seq != sequence) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel keeps no socket for the peer's end at all: its client has reset the
        // connection (or closed it long ago). /proc would only say the same, and reading it
        // takes a long while when many connections are listed, as in a flood of such connections.
        if (error->error == -ENOENT) return Err(kPeerClosedText);
        return Err("socket diagnostics: " + os_error_text(-error->error));
      }
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // Without an inode no process holds the socket, and its uid is not its owner's.
        if (found->idiag_inode == 0) return Err(kPeerClosedText);
        return static_cast<uid_t>(found->idiag_uid);
      }
      return Err("socket diagnostics: no answer for the connection");
    }
  }
}

// The tables list each address as the raw 32-bit words of its bytes, each word in hex as the host
// reads it, and the port in host order.
Result<uid_t> peer_owner_from_proc(const sockaddr_storage& local, const sockaddr_storage& peer) {
  if (!same_family(local, peer)) return Err(kNotInetText);
  const std::string path = local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream table(path);
  if (!table) return Err(path + " cannot be read");
  const Endpoint own = endpoint_of(local);
  const Endpoint far = endpoint_of(peer);
  const auto matches = [](const std::string& field, const Endpoint& end) {
    std::array<unsigned int, 4> words{};
    unsigned int port = 0;
    const int read = end.word_count == 1 ? std::sscanf(field.c_str(), "%8X:%4X", &words[0], &port)
                                         : std::sscanf(field.c_str(), "%8X%8X%8X%8X:%4X", &words[0],
                                                       &words[1], &words[2], &words[3], &port);
    if (read != static_cast<int>(end.word_count) + 1 || port != ntohs(end.port)) return false;
    for (std::size_t i = 0; i < end.word_count; ++i) {
      if (words[i] != end.words[i]) return false;
    }
    return true;
  };
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, own_field, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    unsigned long timeout = 0;
    unsigned long inode = 0;
    if (!(fields >> slot >> own_field >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    if (!matches(own_field, far) || !matches(remote, own)) continue;
    // As in the socket diagnostics: a socket without an inode has no owner.
    if (inode == 0) return Err(kPeerClosedText);
    return static_cast<uid_t>(uid);
  }
  return Err("the connection is not listed in " + path);
}

Result<uid_t> peer_owner(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    return Err(os_error_text(errno));
  }
  if (!same_family(local, peer)) return Err(kNotInetText);
  Result<uid_t> owner = peer_owner_from_netlink(local, peer);
  // The kernel has found the socket and said that no one owns it; /proc would say the same.
  if (owner.ok() || owner.error() == kPeerClosedText) return owner;
  Result<uid_t> listed = peer_owner_from_proc(local, peer);
  if (!listed.ok()) return Err(owner.error() + "; " + listed.error());
  return listed;
}

Result<bool> peer_is_own_user(int fd) {
  Result<uid_t> owner = peer_owner(fd);
  if (!owner.ok()) return std::move(owner).take_error();
  return *owner == ::geteuid();
}

}  // namespace kiv
