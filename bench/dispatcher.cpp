// Cost of the command dispatcher per call: name lookup, argument extraction and answer, measured
// against the same body called directly with a hand-written lookup of the same member. A sync
// command is the path every settings change takes; the async one adds the task's thread.
#include "main/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "bench_util.h"
#include "rag/rag.h"
#include "support/test_support.h"

namespace {

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 20000;
constexpr int kAsyncCallsPerRound = 200;

}  // namespace

int main() {
  kiv::testing::TempDir dir;
  kiv::App app = kiv::testing::make_test_app(dir.path());
  const kiv::Json payload = kiv::Json::parse(R"({"query":"quarterly pricing review","x":1})");
  std::size_t sink = 0;

  // Sync: test_rag_search takes one string and its body answers at once without a knowledge base.
  auto [dispatched, direct] = kiv::bench::alternating_per_call<std::nano>(
      kRounds, kCallsPerRound,
      [&] {
        kiv::CommandCall call;
        call.name = "test_rag_search";
        call.payload = payload;
        call.settle = [&sink](kiv::Result<kiv::CommandAnswer> r) {
          sink += r.ok() ? 1 : r.error().size();
        };
        kiv::invoke_handler(app, std::move(call));
      },
      [&] {
        kiv::Json copy = payload;  // the dispatcher owns its call, so the reference copies it too
        auto query = copy.at("query").get<std::string>();
        auto r = kiv::rag::test_rag_search_impl(app, query);
        sink += r.ok() ? 1 : r.error().size();
      });

  // Async: is_recording in a task of its own, against starting a bare thread that answers
  // through the same kind of promise.
  auto [async_dispatched, bare_thread] = kiv::bench::alternating_per_call<std::nano>(
      kRounds, kAsyncCallsPerRound,
      [&] {
        std::promise<void> done;
        kiv::CommandCall call;
        call.name = "is_recording";
        call.settle = [&done](kiv::Result<kiv::CommandAnswer>) { done.set_value(); };
        kiv::invoke_handler(app, std::move(call));
        done.get_future().wait();
      },
      [&] {
        std::promise<void> done;
        std::thread([&done] { done.set_value(); }).detach();
        done.get_future().wait();
      });
  app.tasks->wait_idle();

  std::printf(
      "sync command  (test_rag_search): dispatcher %.0f ns/call, direct %.0f ns/call, "
      "ratio %.2f\n",
      dispatched, direct, dispatched / direct);
  std::printf(
      "async command (is_recording):    dispatcher %.0f ns/call, bare thread %.0f ns/call, "
      "ratio %.2f\n",
      async_dispatched, bare_thread, async_dispatched / bare_thread);
  return sink == 0 ? 1 : 0;
}
