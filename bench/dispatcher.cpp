// Cost of the command dispatcher per call: name lookup, argument check and answer, measured against
// the same body called directly. The sync command is get_transcript, which the page polls: it
// takes the state's lock and copies the transcript, with no I/O and nothing printed, so the figure
// is the dispatcher's own cost and not a file's or the console's. The async command adds the
// task's thread.
#include "main/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "audio/audio.h"
#include "bench_util.h"
#include "support/test_support.h"

namespace {

constexpr int kRounds = 15;
constexpr int kCallsPerRound = 20000;
constexpr int kAsyncCallsPerRound = 200;

}  // namespace

int main() {
  kiv::bench::print_cpus();
  kiv::testing::TempDir dir;
  kiv::App app = kiv::testing::make_test_app(dir.path());
  // What the page sends with a command that takes no arguments.
  const kiv::Json payload = kiv::Json::object();
  std::size_t sink = 0;

  // Sync: get_transcript before any recording, so the body reads an empty transcript and the
  // dispatcher's share is as large as it can be.
  auto [dispatched, direct] = kiv::bench::alternating_per_call<std::nano>(
      kRounds, kCallsPerRound,
      [&] {
        kiv::CommandCall call;
        call.name = "get_transcript";
        call.payload = payload;
        call.settle = [&sink](kiv::Result<kiv::CommandAnswer> r) {
          sink += r.ok() ? r.value().text().size() : 0;
        };
        kiv::invoke_handler(app, std::move(call));
      },
      [&] {
        kiv::Json copy = payload;  // the dispatcher owns its call, so the reference copies it too
        const kiv::CommandAnswer answer(kiv::Json(kiv::audio::get_transcript_impl(app)));
        sink += answer.text().size() + copy.size();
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
      "sync command  (get_transcript):  dispatcher %.0f ns/call, direct %.0f ns/call, "
      "ratio %.2f\n",
      dispatched, direct, dispatched / direct);
  std::printf(
      "async command (is_recording):    dispatcher %.0f ns/call, bare thread %.0f ns/call, "
      "ratio %.2f\n",
      async_dispatched, bare_thread, async_dispatched / bare_thread);
  return sink == 0 ? 1 : 0;
}
