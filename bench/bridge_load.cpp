// Latency of the bridge's "/health" while other local clients hold connections open without
// finishing a request: at rest, with N idle connections (connected, silent) and with N slow
// senders (a byte of a request head every 100 ms), against a bare cpp-httplib server with its
// default settings under the same clients, measured in the same run with the same client. Idle
// and slow connections are replaced as soon as a server drops them. A request that takes longer
// than the client's wait counts as not answered.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "main/bridge.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRequests = 300;         // per server and scenario
constexpr auto kClientWait = 2s;       // a request slower than this is not answered
constexpr auto kScenarioBudget = 20s;  // per server and scenario
constexpr auto kDripEvery = 100ms;     // a slow sender's pace
constexpr auto kSettle = 300ms;        // before measuring, for the attackers to connect
constexpr auto kPause = 2ms;           // between two measured requests

// One "/health" request on its own connection, read until the server closes or until the
// client's wait; nullopt when no complete "ok" answer came in time.
std::optional<double> health_us(int port) {
  const auto begin = Clock::now();
  const int fd = kiv::testing::connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string answer;
  bool whole = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
  char buffer[4096];
  while (whole) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(begin + kClientWait - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
      whole = false;
      break;
    }
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!whole || answer.rfind("HTTP/1.1 200", 0) != 0 || answer.substr(answer.size() - 2) != "ok") {
    return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

// Keeps `count` connections open to `port` while it lives; a slow one drips a request head.
class Attackers {
 public:
  Attackers(int port, int count, bool slow) : m_port(port), m_count(count), m_slow(slow) {
    if (count > 0) m_thread = std::thread([this] { run(); });
  }
  ~Attackers() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void run() {
    const std::string head =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) + "\r\nX-Slow: ";
    struct Open {
      int fd;
      std::size_t sent;
    };
    std::vector<Open> open;
    while (!m_done) {
      std::erase_if(open, [](const Open& o) {
        char byte;
        const ssize_t n = ::recv(o.fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          ::close(o.fd);
          return true;
        }
        return false;
      });
      while (static_cast<int>(open.size()) < m_count) {
        const int fd = kiv::testing::connect_loopback(m_port);
        if (fd < 0) break;
        open.push_back({fd, 0});
      }
      if (m_slow) {
        for (Open& o : open) {
          const char byte = o.sent < head.size() ? head[o.sent] : 'a';
          if (::send(o.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++o.sent;
        }
      }
      std::this_thread::sleep_for(kDripEvery);
    }
    for (const Open& o : open) ::close(o.fd);
  }

  int m_port;
  int m_count;
  bool m_slow;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

struct Figures {
  double median = 0;
  double p99 = 0;
  int answered = 0;
  int missed = 0;
};

Figures measure(int port, int attackers, bool slow) {
  Attackers attack(port, attackers, slow);
  std::this_thread::sleep_for(kSettle);
  std::vector<double> samples;
  Figures figures;
  const auto give_up = Clock::now() + kScenarioBudget;
  for (int i = 0; i < kRequests && Clock::now() < give_up; ++i) {
    if (auto us = health_us(port)) {
      samples.push_back(*us);
    } else {
      ++figures.missed;
    }
    std::this_thread::sleep_for(kPause);
  }
  figures.answered = static_cast<int>(samples.size());
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    figures.median = samples[samples.size() / 2];
    figures.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  return figures;
}

void print(const char* scenario, const Figures& bridge, const Figures& reference) {
  std::printf(
      "%-22s bridge median %9.1f us p99 %9.1f us (%3d answered, %3d not) | reference median "
      "%9.1f us p99 %9.1f us (%3d answered, %3d not) | ratio median %.2f\n",
      scenario, bridge.median, bridge.p99, bridge.answered, bridge.missed, reference.median,
      reference.p99, reference.answered, reference.missed,
      reference.median > 0 ? bridge.median / reference.median : 0.0);
  std::fflush(stdout);
}

}  // namespace

int main() {
  kiv::testing::TempDir dir;
  kiv::App app = kiv::testing::make_test_app(dir.path());
  kiv::BridgeOperations ops;
  ops.start_recording = [](const kiv::App&) { return kiv::Status{}; };
  ops.stop_recording = [](const kiv::App&) { return kiv::Status{}; };
  ops.ask = [](const kiv::App&) -> kiv::Result<std::string> { return std::string("answer"); };
  ops.clear_transcript = [](const kiv::App&) { return kiv::Status{}; };
  ops.transcript = [](const kiv::App&) { return std::string(); };
  auto bridge = kiv::Bridge::start(app, 0, ops);
  if (!bridge.ok()) {
    std::fprintf(stderr, "%s\n", bridge.error().c_str());
    return 1;
  }

  httplib::Server reference;
  reference.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  const int reference_port = reference.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { reference.listen_after_bind(); });
  while (!reference.is_running()) std::this_thread::sleep_for(1ms);

  std::printf("\"/health\" under idle and slow connections, %s, %d requests per figure\n",
              kiv::bench::cpus_text().c_str(), kRequests);
  const int port = bridge.value()->port();
  struct Scenario {
    const char* name;
    int attackers;
    bool slow;
  };
  const Scenario scenarios[] = {{"at rest", 0, false},
                                {"8 idle connections", 8, false},
                                {"50 idle connections", 50, false},
                                {"8 slow senders", 8, true},
                                {"50 slow senders", 50, true}};
  for (const Scenario& s : scenarios) {
    const Figures b = measure(port, s.attackers, s.slow);
    // The reference's workers may still be tied up by the last scenario's connections.
    std::this_thread::sleep_for(kClientWait);
    const Figures r = measure(reference_port, s.attackers, s.slow);
    print(s.name, b, r);
    std::this_thread::sleep_for(kClientWait);
  }

  reference.stop();
  serving.join();
  return 0;
}
