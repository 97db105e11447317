// Latency of the bridge over loopback for "/health" and for "/kiv/transcript" with a long call's
// transcript (93,500 words), against a minimal cpp-httplib server that answers the same bodies as
// constants, measured in the same run with the same client (one connection per request, as the
// bridge closes every connection after its answer).
#include "main/bridge.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace {

// Sets up two HTTP servers in one process, the bridge with stubbed operations and a plain httplib
// server, and sends both the same kind of request from the main thread. Each request is timed on
// its own, the samples go into one list per server, and the sorted lists give the median, the p99
// and their ratios. The transcript string is captured by reference in both servers' handlers, so
// it is declared before them and outlives them.
constexpr int kTranscriptWords = 93'500;
constexpr int kHealthRequests = 2000;
constexpr int kTranscriptRequests = 300;
constexpr int kWarmUpRequests = 50;
constexpr int kRounds = 10;  // the two servers take turns, so drift hits both alike

// The clock covers the whole of send_raw_request, while the checks come after the second reading
// and cost nothing in the figure. A wrong status or body size ends the program, so an error answer
// can't pass as a fast sample.
double elapsed_us(int port, const std::string& target, std::size_t expected_size) {
  auto begin = std::chrono::steady_clock::now();
  auto answer = kiv::testing::send_raw_request(port, "GET", target,
                                               {{"Host", "127.0.0.1:" + std::to_string(port)}});
  auto end = std::chrono::steady_clock::now();
  if (answer.status != 200 || answer.body.size() != expected_size) {
    std::fprintf(stderr, "unexpected answer from %s: %d, %zu bytes\n", target.c_str(),
                 answer.status, answer.body.size());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(end - begin).count();
}

struct Figures {
  double median;
  double p99;
};

// Takes its samples by value because it sorts them, and needs at least one. The index is q times
// the count, cut to a whole number: 300 samples give 150 for the median and 297 for the p99. The
// clamp keeps a q of 1 inside the vector.
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

void compare(const char* name, int bridge_port, const std::string& bridge_target,
             int reference_port, const std::string& reference_target, std::size_t size,
             int requests) {
  std::vector<double> bridge;
  std::vector<double> reference;
  // These answers are checked like the others, but their times are dropped.
  for (int i = 0; i < kWarmUpRequests; ++i) {
    elapsed_us(bridge_port, bridge_target, size);
    elapsed_us(reference_port, reference_target, size);
  }
  for (int round = 0; round < kRounds; ++round) {
    // Whole division: 2000 requests make 200 per server and round, 300 make 30. A count that isn't
    // a multiple of kRounds loses its remainder.
    for (int i = 0; i < requests / kRounds; ++i)
      bridge.push_back(elapsed_us(bridge_port, bridge_target, size));
    for (int i = 0; i < requests / kRounds; ++i) {
      reference.push_back(elapsed_us(reference_port, reference_target, size));
    }
  }
  Figures b = figures(bridge);
  Figures r = figures(reference);
  std::printf(
      "%-16s %7zu bytes  bridge median %8.1f us p99 %8.1f us | reference median %8.1f us p99 %8.1f "
      "us | ratio median %.2f p99 %.2f\n",
      name, size, b.median, b.p99, r.median, r.p99, b.median / r.median, b.p99 / r.p99);
}

}  // namespace

int main() {
  const std::string transcript = kiv::bench::make_transcript(kTranscriptWords);

  kiv::testing::TempDir dir;
  kiv::App app = kiv::testing::make_test_app(dir.path());
  kiv::BridgeOperations ops;
  ops.start_recording = [](const kiv::App&) { return kiv::Status{}; };
  ops.stop_recording = [](const kiv::App&) { return kiv::Status{}; };
  ops.ask = [](const kiv::App&) -> kiv::Result<std::string> { return std::string("answer"); };
  ops.clear_transcript = [](const kiv::App&) { return kiv::Status{}; };
  // The real operation hands out a copy of the transcript, so the stand-in does too.
  ops.transcript = [&transcript](const kiv::App&) { return std::string(transcript); };
  auto bridge = kiv::Bridge::start(app, 0, ops);
  if (!bridge.ok()) {
    std::fprintf(stderr, "%s\n", bridge.error().c_str());
    return 1;
  }

  httplib::Server reference;
  reference.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  reference.Get("/transcript", [&transcript](const httplib::Request&, httplib::Response& res) {
    res.set_content(transcript, "text/plain");
  });
  const int reference_port = reference.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), so it needs its own thread. The port is bound before
  // that, and the loop below holds back the first request until the server is running.
  std::thread serving([&] { reference.listen_after_bind(); });
  while (!reference.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("bridge latency over loopback, %s, %d words of transcript\n",
              kiv::bench::cpus_text().c_str(), kTranscriptWords);
  const int port = bridge.value()->port();
  // The 2 is the length of "ok", which both servers must answer exactly.
  compare("/health", port, "/health", reference_port, "/health", 2, kHealthRequests);
  compare("/kiv/transcript", port, "/kiv/transcript", reference_port, "/transcript",
          transcript.size(), kTranscriptRequests);

  // stop() makes listen_after_bind return; without it the join would wait forever.
  reference.stop();
  serving.join();
  return 0;
}
