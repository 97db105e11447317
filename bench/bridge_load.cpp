// Latency of the bridge's "/health" while other local clients hold connections open without
// finishing a request: at rest, with N idle connections (connected, silent) and with N slow
// senders (a byte of a request head every 100 ms), against a bare cpp-httplib server with its
// default settings under the same clients, measured in the same run with the same client. Idle
// and slow connections are replaced as soon as a server drops them. A request that takes longer
// than the client's wait counts as not answered.
//
// Then the same while another account on the machine floods the server: 8 processes of uid 65534
// open connections as fast as they can, send a complete "/kiv/start" request on each and leave it
// at once (closed, or reset with SO_LINGER 0). For these, also the CPU time each server spends per
// flooding connection, in a second of flood without other requests: the whole process's CPU time,
// less the measuring thread's own, over the connections the flood made. Acting as another account
// needs root; without it the floods are left out.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "main/bridge.h"
#include "support/loopback_client.h"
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
constexpr int kFloodProcesses = 8;
constexpr auto kFloodCostWindow = 1s;  // a flood alone, for the CPU time per connection
constexpr uid_t kOtherAccount = 65534;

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

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU time of every thread of this process but the calling one.
double others_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD); }

struct Figures {
  double median = 0;
  double p99 = 0;
  int answered = 0;
  int missed = 0;
  long flood_connections = 0;
  double cpu_us_per_connection = 0;
};

enum class Flooding { kNone, kClose, kReset };

struct Scenario {
  const char* name;
  int attackers;
  bool slow;
  Flooding flooding;
};

// Starts `flooding` against the server in `flood` (nothing for kNone).
void start_flood(int port, Flooding flooding, std::optional<kiv::testing::Flood>& flood) {
  if (flooding == Flooding::kNone) return;
  const std::string request =
      "GET /kiv/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  flood.emplace(
      kiv::testing::Loopback::kIpv4, port, kOtherAccount, request, kFloodProcesses,
      flooding == Flooding::kReset ? kiv::testing::Leaving::kReset : kiv::testing::Leaving::kClose);
}

long stop_flood(kiv::testing::Flood& flood) {
  const std::optional<long> made = flood.stop();
  if (!made) {
    std::fprintf(stderr, "the flood's processes could not act as uid %u\n", kOtherAccount);
    std::exit(1);
  }
  return *made;
}

// The server's CPU time per flooding connection, over a window of its own in which only the flood
// reaches the server. What the server still does for the last connections (draining, closing)
// counts too.
void measure_flood_cost(int port, Flooding flooding, Figures& figures) {
  const double before = others_cpu_seconds();
  std::optional<kiv::testing::Flood> flood;
  start_flood(port, flooding, flood);
  std::this_thread::sleep_for(kFloodCostWindow);
  const long made = stop_flood(*flood);
  std::this_thread::sleep_for(kiv::kBridgeLingerWait + 100ms);
  figures.flood_connections = made;
  if (made > 0) figures.cpu_us_per_connection = (others_cpu_seconds() - before) * 1e6 / made;
}

Figures measure(int port, const Scenario& scenario) {
  Figures figures;
  {
    Attackers attack(port, scenario.attackers, scenario.slow);
    std::optional<kiv::testing::Flood> flood;
    start_flood(port, scenario.flooding, flood);
    std::this_thread::sleep_for(kSettle);
    std::vector<double> samples;
    const auto give_up = Clock::now() + kScenarioBudget;
    for (int i = 0; i < kRequests && Clock::now() < give_up; ++i) {
      if (auto us = health_us(port)) {
        samples.push_back(*us);
      } else {
        ++figures.missed;
      }
      std::this_thread::sleep_for(kPause);
    }
    if (flood) stop_flood(*flood);
    figures.answered = static_cast<int>(samples.size());
    if (!samples.empty()) {
      std::sort(samples.begin(), samples.end());
      figures.median = samples[samples.size() / 2];
      figures.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
  }
  if (scenario.flooding != Flooding::kNone) measure_flood_cost(port, scenario.flooding, figures);
  return figures;
}

void print(const char* scenario, const Figures& bridge, const Figures& reference) {
  std::printf(
      "%-22s bridge median %9.1f us p99 %9.1f us (%3d answered, %3d not) | reference median "
      "%9.1f us p99 %9.1f us (%3d answered, %3d not) | ratio median %.2f\n",
      scenario, bridge.median, bridge.p99, bridge.answered, bridge.missed, reference.median,
      reference.p99, reference.answered, reference.missed,
      reference.median > 0 ? bridge.median / reference.median : 0.0);
  if (bridge.flood_connections > 0 || reference.flood_connections > 0) {
    std::printf(
        "%-22s bridge %7ld flood connections, %6.1f us CPU each | reference %7ld flood "
        "connections, %6.1f us CPU each\n",
        "", bridge.flood_connections, bridge.cpu_us_per_connection, reference.flood_connections,
        reference.cpu_us_per_connection);
  }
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

  const bool root = ::geteuid() == 0;
  std::printf(
      "\"/health\" under idle and slow connections and another account's floods, %s, %d "
      "requests per figure%s\n",
      kiv::bench::cpus_text().c_str(), kRequests,
      root ? "" : " (not root: the floods need root and are left out)");
  const int port = bridge.value()->port();
  const Scenario scenarios[] = {{"at rest", 0, false, Flooding::kNone},
                                {"8 idle connections", 8, false, Flooding::kNone},
                                {"50 idle connections", 50, false, Flooding::kNone},
                                {"8 slow senders", 8, true, Flooding::kNone},
                                {"50 slow senders", 50, true, Flooding::kNone},
                                {"flood, closed at once", 0, false, Flooding::kClose},
                                {"flood, reset at once", 0, false, Flooding::kReset}};
  for (const Scenario& s : scenarios) {
    if (s.flooding != Flooding::kNone && !root) continue;
    const Figures b = measure(port, s);
    // The reference's workers may still be tied up by the last scenario's connections.
    std::this_thread::sleep_for(kClientWait);
    const Figures r = measure(reference_port, s);
    print(s.name, b, r);
    std::this_thread::sleep_for(kClientWait);
  }

  reference.stop();
  serving.join();
  return 0;
}
