// The bridge under load: idle, slow, oversized and plain clients at once must not keep the page
// from being answered, and whatever they cost has to be given back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/bridge.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the test allows the health check while the bridge is under attack. Its usual figure is a
// fraction of a millisecond (bench_bridge_load); this bound only tells "answered" from "starved".
constexpr auto kHealthBound = 1s;
// How long a client waits for an answer before it counts as not answered at all.
constexpr auto kClientWait = 5s;
// When the bridge must have closed a connection that never finished its request.
constexpr auto kDropBound = std::chrono::seconds(kBridgeReadTimeoutSeconds) + 1500ms;

// Bytes to send, generated on the fly so that a 100 MB head costs this process nothing: `head`,
// then `unit` `units` times, then `tail`.
struct Payload {
  std::string head;
  std::string unit;
  std::size_t units = 0;
  std::string tail;

  std::size_t size() const { return head.size() + unit.size() * units + tail.size(); }
  std::string_view at(std::size_t offset) const {
    if (offset < head.size()) return std::string_view(head).substr(offset);
    offset -= head.size();
    if (offset < unit.size() * units) return std::string_view(unit).substr(offset % unit.size());
    offset -= unit.size() * units;
    return std::string_view(tail).substr(std::min(offset, tail.size()));
  }
};

struct Answer {
  int status = 0;  // 0: no status line arrived
  std::string text;
  std::size_t sent = 0;
  bool timed_out = false;
  Clock::duration took{};

  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto end = text.find("\r\n\r\n");
    const auto at = text.find(key);
    if (at == std::string::npos || at > end) return "";
    const auto from = at + key.size();
    return text.substr(from, text.find("\r\n", from) - from);
  }
  std::string body() const {
    const auto end = text.find("\r\n\r\n");
    return end == std::string::npos ? "" : text.substr(end + 4);
  }
};

// Sends the payload (as much as the bridge takes) while reading its answer, until the bridge
// closes the connection or `wait` passes. Sending and reading go on together, so an answer that
// comes before the request is complete (431, 413) is seen.
Answer exchange(std::uint16_t port, const Payload& payload, Clock::duration wait = kClientWait) {
  Answer answer;
  const auto begin = Clock::now();
  const int fd = kiv::testing::connect_loopback(port);
  if (fd < 0) return answer;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  bool writing = payload.size() > 0;
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(begin + wait - Clock::now());
    if (left <= 0ms) {
      answer.timed_out = true;
      break;
    }
    pollfd entry{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) < 0) continue;
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        answer.text.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;  // closed by the bridge, or reset
      }
    }
    if (writing && (entry.revents & POLLOUT)) {
      const std::string_view next = payload.at(answer.sent);
      const ssize_t put = ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
      if (put > 0) answer.sent += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || answer.sent == payload.size()) {
        writing = false;
      }
    }
  }
  ::close(fd);
  answer.took = Clock::now() - begin;
  if (answer.text.rfind("HTTP/1.1 ", 0) == 0 && answer.text.size() >= 12) {
    answer.status = std::atoi(answer.text.substr(9, 3).c_str());
  }
  return answer;
}

Payload request(std::uint16_t port, const std::string& target, const std::string& extra = "",
                const std::string& method = "GET") {
  return {method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
              extra + "\r\n",
          "", 0, ""};
}

// The page's own fetch, as WebKitGTK sends it.
Payload page_request(std::uint16_t port, const std::string& target) {
  return request(port, target,
                 "Origin: kiv://localhost\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: "
                 "cors\r\nConnection: keep-alive\r\n");
}

void expect_bridge_headers(const Answer& answer, const std::string& what) {
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8") << what;
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), kBridgeAllowedOrigin) << what;
  EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS")
      << what;
  EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Content-Type") << what;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Resident memory in MiB, after handing freed memory back to the system.
double resident_mib() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Waits until the count of open descriptors is back to `baseline` (the bridge closes its ends a
// moment after the clients do), at most a few seconds; answers the last count seen.
std::size_t descriptors_settled(std::size_t baseline) {
  const auto until = Clock::now() + kDropBound + 2s;
  std::size_t now = open_descriptors();
  while (now > baseline && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = open_descriptors();
  }
  return now;
}

// Address sanitizer keeps freed memory in quarantine, so resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif
#else
constexpr bool kMemoryMeasurable = true;
#endif

class BridgeLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeOperations ops;
    ops.start_recording = [](const App&) { return Status{}; };
    ops.stop_recording = [](const App&) { return Status{}; };
    ops.ask = [](const App&) -> Result<std::string> { return std::string("the answer"); };
    ops.clear_transcript = [](const App&) { return Status{}; };
    ops.transcript = [](const App&) { return std::string("[MIC] hello\n"); };
    auto started = Bridge::start(app, 0, ops);
    ASSERT_TRUE(started.ok()) << started.error();
    bridge = std::move(started.value());
    port = bridge->port();
  }
  void TearDown() override {
    bridge.reset();
    app.tasks->wait_idle();
  }

  // The page's health check: answered, in time, with the page's CORS answer.
  void expect_page_served(const std::string& what) {
    const Answer answer = exchange(port, page_request(port, "/health"));
    EXPECT_EQ(answer.status, 200) << what;
    EXPECT_EQ(answer.body(), "ok") << what;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "kiv://localhost") << what;
    EXPECT_LT(answer.took, kHealthBound) << what;
  }

  testing::TempDir dir;
  App app = testing::make_test_app(dir.path());
  std::unique_ptr<Bridge> bridge;
  std::uint16_t port = 0;
};

// Closes the connections that a test opened itself, on every path out of the test.
struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds) ::close(fd);
  }
};

bool closed_by_peer(int fd, Clock::duration wait, std::string* got = nullptr) {
  const auto until = Clock::now() + wait;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    if (got) got->append(buffer, static_cast<std::size_t>(n));
  }
}

TEST_F(BridgeLoad, IdleAndSlowConnectionsNeitherDelayThePageNorStayOpen) {
  struct Case {
    const char* name;
    int connections;
    bool slow;  // sends one byte of a request head a second; otherwise sends nothing
  };
  const Case cases[] = {{"8 idle connections", 8, false},
                        {"50 idle connections", 50, false},
                        {"8 slow senders", 8, true}};
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-Slow: " + std::string(64, 'a');
  for (const Case& c : cases) {
    Sockets attackers;
    const auto opened = Clock::now();
    for (int i = 0; i < c.connections; ++i) {
      const int fd = kiv::testing::connect_loopback(port);
      ASSERT_GE(fd, 0) << c.name;
      attackers.fds.push_back(fd);
    }
    std::atomic<bool> dripping{c.slow};
    std::thread dripper([&] {
      for (std::size_t byte = 0; dripping && byte < head.size(); ++byte) {
        for (int fd : attackers.fds) ::send(fd, &head[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int i = 0; i < 20 && dripping; ++i) std::this_thread::sleep_for(50ms);
      }
    });
    for (int i = 0; i < 10; ++i)
      expect_page_served(std::string(c.name) + ", request " + std::to_string(i));
    // None of them ever completes a request; each is closed at its deadline, and a slow sender is
    // told why.
    for (int fd : attackers.fds) {
      std::string got;
      EXPECT_TRUE(closed_by_peer(fd, opened + kDropBound - Clock::now(), &got)) << c.name;
      if (c.slow) {
        EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, "") << c.name;
      }
    }
    dripping = false;
    dripper.join();
  }
}

TEST_F(BridgeLoad, OversizedHeadsAreRefusedWithoutBeingKept) {
  const std::string start =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* name;
    Payload payload;
    int status;  // 0: the bridge may also just close; what matters is that it stops reading
  };
  const Case cases[] = {
      {"a head just inside the limits",
       {start, "X-Fill: " + std::string(90, 'a') + "\r\n", 50, "\r\n"},
       200},
      {"too many short header lines", {start, "A: b\r\n", 1000, "\r\n"}, 431},
      {"one header line longer than the head may be",
       {start + "X-Long: ", "a", kBridgeMaxHeadBytes, "\r\n\r\n"},
       431},
      {"a million header lines (100 MB)",
       {start, "X-Fill: " + std::string(90, 'a') + "\r\n", 1'000'000, "\r\n"},
       0},
  };
  const double resident_before = resident_mib();
  for (const Case& c : cases) {
    const Answer answer = exchange(port, c.payload);
    EXPECT_FALSE(answer.timed_out) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.text.substr(0, 200);
      expect_bridge_headers(answer, c.name);
    } else if (answer.status != 0) {
      EXPECT_EQ(answer.status, 431) << c.name;
    }
    // The bridge stops taking bytes long before the end of the largest: no more than a few
    // socket buffers' worth is ever in flight.
    EXPECT_LT(answer.sent, std::size_t{64} << 20) << c.name;
  }
  if (kMemoryMeasurable) {
    EXPECT_LT(resident_mib() - resident_before, 32.0);
  }
  expect_page_served("after the oversized heads");
}

TEST_F(BridgeLoad, DeclaredAndChunkedBodiesAreCapped) {
  const std::string cap = std::to_string(kBridgeMaxRequestBytes);
  const std::string over = std::to_string(kBridgeMaxRequestBytes + 1);
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'b') + "\r\n";
  struct Case {
    const char* name;
    Payload payload;
    int status;
  };
  const Case cases[] = {
      {"no body", request(port, "/health"), 200},
      {"a small declared body",
       {request(port, "/health", "Content-Length: 5\r\n", "POST").head, "", 0, "hello"},
       200},
      {"a body of exactly the cap",
       {request(port, "/health", "Content-Length: " + cap + "\r\n", "POST").head, "b",
        kBridgeMaxRequestBytes, ""},
       200},
      {"one byte over the cap, only declared",
       request(port, "/health", "Content-Length: " + over + "\r\n", "POST"), 413},
      {"10^18 declared",
       request(port, "/health", "Content-Length: 1000000000000000000\r\n", "POST"), 413},
      {"a length that is no number", request(port, "/health", "Content-Length: 12ab\r\n", "POST"),
       400},
      {"a small chunked body",
       {request(port, "/health", "Transfer-Encoding: chunked\r\n", "POST").head, "", 0,
        "5\r\nhello\r\n0\r\n\r\n"},
       200},
      {"a chunked body over the cap",
       {request(port, "/health", "Transfer-Encoding: chunked\r\n", "POST").head, chunk, 64,
        "0\r\n\r\n"},
       413},
      {"a chunked body with a broken chunk size",
       {request(port, "/health", "Transfer-Encoding: chunked\r\n", "POST").head, "", 0,
        "zz\r\nhello\r\n0\r\n\r\n"},
       400},
  };
  for (const Case& c : cases) {
    const Answer answer = exchange(port, c.payload);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.text.substr(0, 200);
    EXPECT_FALSE(answer.timed_out) << c.name;
    expect_bridge_headers(answer, c.name);
    if (c.status == 413) {
      EXPECT_EQ(answer.body(), "request body too large") << c.name;
    }
  }
}

// Many clients at once, 10,000 requests in all: plain and keep-alive clients, foreign pages,
// idle and slow connections, oversized heads and bodies, while the page keeps checking health.
TEST_F(BridgeLoad, ThePageIsServedThroughTenThousandRequestsOfEveryKind) {
  constexpr int kRequests = 10'000;
  constexpr int kClients = 6;
  constexpr int kIdleKept = 40;
  constexpr int kSlowKept = 8;
  constexpr auto kBudget = 50s;

  // A first request settles what a served request leaves behind (the worker's buffers).
  expect_page_served("before the load");
  const std::size_t descriptors_before = open_descriptors();
  const double resident_before = resident_mib();
  const auto give_up = Clock::now() + kBudget;

  std::atomic<int> issued{0};
  std::atomic<bool> done{false};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back(std::move(text));
  };
  auto more = [&] { return issued.fetch_add(1) < kRequests && Clock::now() < give_up; };

  struct Kind {
    const char* name;
    Payload payload;
    int status;
    const char* body;
  };
  const std::string cl_over = std::to_string(kBridgeMaxRequestBytes + 1);
  const std::string unfinished_head =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::vector<Kind> kinds = {
      {"plain", request(port, "/health", "Connection: close\r\n"), 200, "ok"},
      {"keep-alive", request(port, "/kiv/transcript", "Connection: keep-alive\r\n"), 200,
       "[MIC] hello\n"},
      {"two requests in one write",
       {request(port, "/health").head + request(port, "/health").head, "", 0, ""},
       200,
       "ok"},
      {"preflight", request(port, "/kiv/ask", "Origin: kiv://localhost\r\n", "OPTIONS"), 200, ""},
      {"foreign page", request(port, "/kiv/transcript", "Origin: https://evil.example\r\n"), 403,
       "forbidden"},
      {"unknown route", request(port, "/nothing"), 404, "not found"},
      {"body too large", request(port, "/health", "Content-Length: " + cl_over + "\r\n", "POST"),
       413, "request body too large"},
      {"too many header lines", {unfinished_head, "A: b\r\n", 500, "\r\n"}, 431, nullptr},
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); more(); ++i) {
        const Kind& kind = kinds[i % kinds.size()];
        const Answer answer = exchange(port, kind.payload);
        if (answer.status != kind.status || (kind.body && answer.body() != kind.body)) {
          fail(std::string(kind.name) + ": " + std::to_string(answer.status) + " " +
               answer.text.substr(0, 120));
        }
      }
    });
  }
  // Idle connections, always about kIdleKept open: each is closed by the bridge at its deadline
  // and replaced; a slow sender drips a byte every 100 ms and is replaced when dropped.
  threads.emplace_back([&] {
    std::vector<int> idle;
    std::vector<int> slow;
    const std::string head = request(port, "/health").head;
    std::size_t tick = 0;
    while (!done) {
      auto refill = [&](std::vector<int>& fds, int kept) {
        std::erase_if(fds, [](int fd) {
          char byte;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN)) {
            ::close(fd);
            return true;
          }
          return false;
        });
        while (static_cast<int>(fds.size()) < kept) {
          const int fd = kiv::testing::connect_loopback(port);
          if (fd < 0) break;
          fds.push_back(fd);
        }
      };
      refill(idle, kIdleKept);
      refill(slow, kSlowKept);
      for (int fd : slow) ::send(fd, &head[tick % 16], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++tick;
      std::this_thread::sleep_for(100ms);
    }
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);
  });
  // The oversized head that grew the process by hundreds of megabytes, now and then.
  threads.emplace_back([&] {
    const Payload huge{unfinished_head, "X-Fill: " + std::string(90, 'a') + "\r\n", 100'000,
                       "\r\n"};
    while (!done) {
      const Answer answer = exchange(port, huge);
      if (answer.status != 0 && answer.status != 431) {
        fail("huge head: " + std::to_string(answer.status));
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  // The page, all along.
  int page_requests = 0;
  Clock::duration slowest{};
  while (issued < kRequests && Clock::now() < give_up) {
    const Answer answer = exchange(port, page_request(port, "/health"));
    ++page_requests;
    slowest = std::max(slowest, answer.took);
    if (answer.status != 200 || answer.body() != "ok" ||
        answer.header("Access-Control-Allow-Origin") != "kiv://localhost") {
      fail("page health: " + std::to_string(answer.status) + " " + answer.text.substr(0, 120));
    }
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  for (auto& thread : threads) thread.join();

  EXPECT_LT(Clock::now(), give_up) << "the requests did not all get through in time";
  EXPECT_GE(page_requests, 20);
  EXPECT_LT(slowest, kHealthBound)
      << "slowest of " << page_requests
      << " page health checks: " << std::chrono::duration<double>(slowest).count() << " s";
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_LE(descriptors_settled(descriptors_before), descriptors_before);
  if (kMemoryMeasurable) {
    EXPECT_LT(resident_mib() - resident_before, 32.0);
  }
  expect_page_served("after the load");
}

}  // namespace
}  // namespace kiv
