// Lines about refused connections: the first at once, then at most one a second with the count of
// those it stands for, printed when it is due whether or not more refusals come, and nothing lost
// when the refusals stop or the program ends.
#include "base/refusal_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kiv {
namespace {

using Clock = RefusalLog::Clock;

constexpr const char* kPrefix = "Server refused a connection: ";

TEST(RefusalLog, PrintsTheFirstRefusalThenAtMostOneLineASecondWithWhatItStandsFor) {
  // Each refusal at its time (ms) has the reason "r" and that time. The log is driven as the
  // servers' loops drive it: they wake when a pending count is due and print it, whether or not
  // another refusal comes. A printed line is listed with the time it was printed at.
  struct Line {
    int at;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<int> refusals;
    std::vector<Line> lines;
  };
  const std::string more = " more since the last such line)";
  const std::vector<Case> cases = {
      {"one refusal", {0}, {{0, "r0"}}},
      {"two, far apart", {0, 5000}, {{0, "r0"}, {5000, "r5000"}}},
      // The count comes a second after the first line, though no refusal follows.
      {"a burst within the second", {0, 10, 20, 999}, {{0, "r0"}, {1000, "r999 (and 2" + more}}},
      {"the second ends on its last millisecond",
       {0, 999, 1000},
       {{0, "r0"}, {1000, "r999"}, {2000, "r1000"}}},
      {"a steady flood",
       {0, 500, 1000, 1500, 2000, 2400},
       {{0, "r0"}, {1000, "r500"}, {2000, "r1500 (and 1" + more}, {3000, "r2400 (and 1" + more}}},
      {"a pending count, then a refusal long after",
       {0, 300, 400, 60000},
       {{0, "r0"}, {1000, "r400 (and 1" + more}, {60000, "r60000"}}},
      {"one pending refusal alone is printed as it is", {0, 300}, {{0, "r0"}, {1000, "r300"}}},
  };
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  const auto ms = [start](Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now = start;
    std::ostringstream out;
    RefusalLog log(kPrefix, out, [&now] { return now; });
    std::vector<Line> printed;
    const auto take = [&] {
      std::istringstream lines(out.str());
      out.str("");
      for (std::string line; std::getline(lines, line);) printed.push_back({ms(now), line});
    };
    // Wakes at every due time up to `until`, as a loop would, and prints what is due.
    const auto wake_until = [&](Clock::time_point until) {
      while (const auto due = log.due()) {
        if (*due > until) break;
        now = *due;
        log.print_due();
        take();
      }
    };
    for (const int at : c.refusals) {
      const Clock::time_point when = start + std::chrono::milliseconds(at);
      wake_until(when);
      now = when;
      log.refused("r" + std::to_string(at));
      take();
    }
    // A wake a moment before the count is due prints nothing.
    if (const auto due = log.due()) {
      now = *due - std::chrono::milliseconds(1);
      log.print_due();
      EXPECT_EQ(out.str(), "");
    }
    wake_until(Clock::time_point::max());
    EXPECT_FALSE(log.due());
    log.flush();  // nothing is printed twice
    EXPECT_EQ(out.str(), "");
    ASSERT_EQ(printed.size(), c.lines.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
      EXPECT_EQ(printed[i].at, c.lines[i].at) << "line " << i;
      EXPECT_EQ(printed[i].text, kPrefix + c.lines[i].text) << "line " << i;
    }
  }
}

// A server that stops prints what it has counted at once, without waiting for the second.
TEST(RefusalLog, FlushPrintsThePendingCountBeforeItIsDue) {
  const Clock::time_point at = Clock::time_point{} + std::chrono::hours(1);
  std::ostringstream out;
  RefusalLog log(kPrefix, out, [at] { return at; });
  for (int i = 0; i < 3; ++i) log.refused("reset");
  log.flush();
  EXPECT_EQ(out.str(), std::string(kPrefix) + "reset\n" + kPrefix +
                           "reset (and 1 more since the last such line)\n");
  EXPECT_FALSE(log.due());
}

// The program ends without running destructors; what every live log still counts is printed on
// its way out.
TEST(RefusalLog, TheProgramsLastFlushPrintsEveryLiveLog) {
  const auto at = [] { return Clock::time_point{} + std::chrono::hours(1); };
  std::ostringstream first_out;
  std::ostringstream second_out;
  RefusalLog first("First refused: ", first_out, at);
  RefusalLog second("Second refused: ", second_out, at);
  for (int i = 0; i < 5; ++i) first.refused("closed");
  second.refused("reset");
  flush_refusal_logs();
  EXPECT_EQ(first_out.str(),
            "First refused: closed\nFirst refused: closed (and 3 more since the last such line)\n");
  EXPECT_EQ(second_out.str(), "Second refused: reset\n");
}

TEST(RefusalLog, PrintsWhatIsPendingWhenItIsDestroyed) {
  std::ostringstream out;
  {
    RefusalLog log(kPrefix, out, [] { return Clock::time_point{} + std::chrono::hours(1); });
    for (int i = 0; i < 100; ++i) log.refused("reset");
  }
  EXPECT_EQ(out.str(), std::string(kPrefix) + "reset\n" + kPrefix +
                           "reset (and 98 more since the last such line)\n");
}

}  // namespace
}  // namespace kiv
