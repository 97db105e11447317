// The owner of a loopback connection's other end, over both loopback addresses and by both of the
// kernel's tables, for a client of this user and one that acts as another account.
#include "base/peer_owner.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.h"

namespace kiv {
namespace {

using testing::Loopback;

constexpr uid_t kNobody = 65534;
// Room for every connection of a client that does not wait for its answers; a full queue would
// make the kernel drop connections, and the client would retry them only a second later.
constexpr int kBacklog = 64;

// A listening socket on the loopback address, port chosen by the system.
int listen_on(Loopback address, int& port) {
  sockaddr_storage bound{};
  socklen_t length = 0;
  if (address == Loopback::kIpv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(bound);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(bound);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  const int fd = ::socket(bound.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
      ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address == Loopback::kIpv4 ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  return fd;
}

TEST(PeerOwner, NamesTheUserOfTheConnectingSocketOnBothLoopbackAddresses) {
  struct Case {
    Loopback address;
    std::optional<uid_t> client;  // nothing: this process's own user
  };
  std::vector<Loopback> addresses = {Loopback::kIpv4};
  if (testing::ipv6_loopback_available()) {
    addresses.push_back(Loopback::kIpv6);
  } else {
    std::cout << "This machine cannot bind [::1]; only IPv4 connections are checked\n";
  }
  if (::geteuid() != 0) {
    std::cout << "Acting as another user needs root; only this user's connections are checked\n";
  }
  std::vector<Case> cases;
  for (const Loopback address : addresses) {
    cases.push_back({address, std::nullopt});
    if (::geteuid() == 0) cases.push_back({address, kNobody});
  }
  for (const Case& c : cases) {
    const uid_t expected = c.client.value_or(::geteuid());
    SCOPED_TRACE(std::string(testing::loopback_text(c.address)) + " as uid " +
                 std::to_string(expected));
    int port = 0;
    const int listening = listen_on(c.address, port);
    ASSERT_GE(listening, 0) << "cannot listen on " << testing::loopback_text(c.address);
    std::optional<std::string> answer;
    std::thread client(
        [&] { answer = testing::exchange_as_user(c.address, port, c.client, "who am I\n"); });
    // Every lookup is made while the client holds its connection open; the checks come once
    // the client has ended, so that a failed one cannot leave its thread behind.
    pollfd waiting{listening, POLLIN, 0};
    const bool connected = ::poll(&waiting, 1, 5000) == 1;
    const int fd = connected ? ::accept(listening, nullptr, nullptr) : -1;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    const bool addressed =
        fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0;
    const Result<uid_t> by_netlink = peer_owner_from_netlink(local, peer);
    const Result<uid_t> by_proc = peer_owner_from_proc(local, peer);
    const Result<uid_t> owner = peer_owner(fd);
    const Result<bool> own = peer_is_own_user(fd);
    if (fd >= 0) {
      (void)::write(fd, "done\n", 5);
      ::close(fd);
    }
    client.join();
    ::close(listening);
    ASSERT_TRUE(addressed) << "the client never connected";
    if (c.client && !answer) GTEST_SKIP() << "cannot become uid " << *c.client << " here";
    EXPECT_EQ(answer, "done\n");
    ASSERT_TRUE(by_netlink.ok()) << by_netlink.error();
    ASSERT_TRUE(by_proc.ok()) << by_proc.error();
    ASSERT_TRUE(owner.ok()) << owner.error();
    ASSERT_TRUE(own.ok()) << own.error();
    EXPECT_EQ(*by_netlink, expected);
    EXPECT_EQ(*by_proc, expected);
    EXPECT_EQ(*owner, expected);
    EXPECT_EQ(*own, !c.client.has_value());
  }
}

// The four lookups of one connection, made together.
struct Lookups {
  Result<uid_t> by_netlink = Err("not looked up");
  Result<uid_t> by_proc = Err("not looked up");
  Result<uid_t> owner = Err("not looked up");
  Result<bool> own = Err("not looked up");
};

Lookups look_up(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
  return {peer_owner_from_netlink(local, peer), peer_owner_from_proc(local, peer), peer_owner(fd),
          peer_is_own_user(fd)};
}

// A client that sends its request and closes at once leaves its socket to the kernel. Until this
// end acknowledges the close the socket still carries its user; from then on the kernel lists it
// with uid 0 and no inode. Either way it must read as no one's: not root's, and not this user's
// when this user is root. Each connection is looked up once its client's close has arrived, and
// again once this end has acknowledged it (at once, instead of a moment later).
TEST(PeerOwner, AConnectionWhoseClientHasClosedItHasNoOwner) {
  constexpr int kRounds = 24;
  std::vector<Loopback> addresses = {Loopback::kIpv4};
  if (testing::ipv6_loopback_available()) addresses.push_back(Loopback::kIpv6);
  std::vector<std::optional<uid_t>> clients = {std::nullopt};
  if (::geteuid() == 0) {
    clients.push_back(kNobody);
  } else {
    std::cout << "Acting as another user needs root; only this user's connections are checked\n";
  }
  for (const Loopback address : addresses) {
    for (const std::optional<uid_t>& client : clients) {
      SCOPED_TRACE(std::string(testing::loopback_text(address)) + " as uid " +
                   std::to_string(client.value_or(::geteuid())));
      int port = 0;
      const int listening = listen_on(address, port);
      ASSERT_GE(listening, 0) << "cannot listen on " << testing::loopback_text(address);
      std::optional<int> sent;
      std::thread flood([&] {
        sent = testing::send_and_leave_as_user(address, port, client, "GET / HTTP/1.1\r\n\r\n",
                                               kRounds);
      });
      struct Round {
        bool closed = false;  // the client's close had arrived before the lookups
        Lookups closing;
        Lookups acknowledged;
      };
      std::vector<Round> rounds;
      for (int i = 0; i < kRounds; ++i) {
        pollfd waiting{listening, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) != 1) break;
        const int fd = ::accept(listening, nullptr, nullptr);
        if (fd < 0) break;
        const timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        Round round;
        char byte = 0;
        round.closed = !testing::read_until_closed(fd).empty() && ::read(fd, &byte, 1) == 0;
        round.closing = look_up(fd);
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
        round.acknowledged = look_up(fd);
        ::close(fd);
        rounds.push_back(std::move(round));
      }
      flood.join();
      ::close(listening);
      if (client && !sent) GTEST_SKIP() << "cannot become uid " << *client << " here";
      ASSERT_EQ(sent, kRounds);
      ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kRounds));
      for (std::size_t i = 0; i < rounds.size(); ++i) {
        ASSERT_TRUE(rounds[i].closed) << "round " << i;
        for (const Lookups* lookups : {&rounds[i].closing, &rounds[i].acknowledged}) {
          SCOPED_TRACE("round " + std::to_string(i) +
                       (lookups == &rounds[i].closing ? ", closing" : ", acknowledged"));
          for (const Result<uid_t>* lookup :
               {&lookups->by_netlink, &lookups->by_proc, &lookups->owner}) {
            ASSERT_FALSE(lookup->ok()) << "uid " << lookup->value();
            EXPECT_EQ(lookup->error(), kPeerClosedText);
          }
          ASSERT_FALSE(lookups->own.ok()) << "own user: " << lookups->own.value();
          EXPECT_EQ(lookups->own.error(), kPeerClosedText);
        }
      }
    }
  }
}

// A client that resets its connection leaves no socket behind at all. The kernel's diagnostics
// say so, and that is the answer: the slow read of the whole /proc table, which a flood of reset
// connections would make for each of them, would only say the same.
TEST(PeerOwner, AConnectionWhoseClientHasResetItHasNoOwner) {
  std::vector<Loopback> addresses = {Loopback::kIpv4};
  if (testing::ipv6_loopback_available()) addresses.push_back(Loopback::kIpv6);
  for (const Loopback address : addresses) {
    SCOPED_TRACE(testing::loopback_text(address));
    int port = 0;
    const int listening = listen_on(address, port);
    ASSERT_GE(listening, 0);
    const int client = testing::connect_to(address, port);
    ASSERT_GE(client, 0);
    const int fd = ::accept(listening, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length), 0);
    ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length), 0);
    ASSERT_EQ(peer_owner_from_netlink(local, peer).value(), ::geteuid());

    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);  // the reset has arrived
    const Result<uid_t> gone = peer_owner_from_netlink(local, peer);
    ASSERT_FALSE(gone.ok()) << "uid " << gone.value();
    EXPECT_EQ(gone.error(), kPeerClosedText);
    ::close(fd);
    ::close(listening);
  }
}

TEST(PeerOwner, RefusesSocketsThatAreNoInternetConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Result<uid_t> owner = peer_owner(pair[0]);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_FALSE(owner.ok());
  EXPECT_EQ(owner.error(), "not an IPv4 or IPv6 connection");
}

}  // namespace
}  // namespace kiv
