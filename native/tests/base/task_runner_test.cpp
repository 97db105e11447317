#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace kiv {
namespace {

using namespace std::chrono_literals;

// A task that throws is reported and forgotten: the runner and later tasks carry on. The report
// is one line, whatever the exception's text holds.
TEST(TaskRunner, ExceptionsAreCaughtAtTheTopOfEachTask) {
  TaskRunner runner;
  std::atomic<int> ran{0};
  ::testing::internal::CaptureStderr();
  runner.spawn([] { throw std::runtime_error("boom\n\x1b[31mforged\r"); });
  runner.spawn([] { throw 42; });
  runner.spawn([&] { ++ran; });
  runner.wait_idle();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(err.find("task failed: boom\\n\\u{1b}[31mforged\\r\n"), std::string::npos) << err;
}

TEST(TaskRunner, WaitIdleReturnsOnlyAfterEveryTaskAndItsCapturesAreGone) {
  TaskRunner runner;
  // Nothing running: no wait at all.
  runner.wait_idle();
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    runner.spawn([&finished, token] {
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  token.reset();
  runner.wait_idle();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_TRUE(watch.expired());
}

// Tasks run side by side: a long one never holds up a short one.
TEST(TaskRunnerConcurrency, ALongTaskDoesNotStarveOthers) {
  TaskRunner runner;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> short_done;
  runner.spawn([released] { released.wait(); });
  runner.spawn([&short_done] { short_done.set_value(); });
  EXPECT_EQ(short_done.get_future().wait_for(10s), std::future_status::ready);
  release.set_value();
  runner.wait_idle();
}

// Tasks outlive the runner object: they keep what they need alive.
TEST(TaskRunnerConcurrency, TasksOutliveTheRunner) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> finished;
  auto done = finished.get_future();
  {
    TaskRunner runner;
    runner.spawn([released, &finished] {
      released.wait();
      finished.set_value();
    });
  }
  release.set_value();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kiv
