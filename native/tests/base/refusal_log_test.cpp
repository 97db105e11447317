// Lines about refused connections: the first at once, then at most one a second with the count of
// those it stands for, and nothing lost when the refusals stop.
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
  // Each refusal at its time (ms) has the reason "r" and that time. A printed line is listed with
  // the time of the refusal that printed it, or -1 when the final flush printed it.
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
      {"a burst within the second", {0, 10, 20, 999}, {{0, "r0"}, {-1, "r999 (and 2" + more}}},
      {"the second ends on its last millisecond",
       {0, 999, 1000},
       {{0, "r0"}, {1000, "r1000 (and 1" + more}}},
      {"a steady flood",
       {0, 500, 1000, 1500, 2000, 2400},
       {{0, "r0"}, {1000, "r1000 (and 1" + more}, {2000, "r2000 (and 1" + more}, {-1, "r2400"}}},
      // The count waits for the next refusal, however late it comes.
      {"a pending count, then a refusal long after",
       {0, 300, 400, 60000},
       {{0, "r0"}, {60000, "r60000 (and 2" + more}}},
      {"one pending refusal alone is printed as it is", {0, 300}, {{0, "r0"}, {-1, "r300"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    std::ostringstream out;
    RefusalLog log(kPrefix, out, [&now] { return now; });
    std::vector<Line> printed;
    const auto take = [&](int at) {
      std::istringstream lines(out.str());
      out.str("");
      for (std::string line; std::getline(lines, line);) printed.push_back({at, line});
    };
    for (const int at : c.refusals) {
      now = Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(at);
      log.refused("r" + std::to_string(at));
      take(at);
    }
    log.flush();
    take(-1);
    log.flush();  // nothing is printed twice
    take(-2);
    ASSERT_EQ(printed.size(), c.lines.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
      EXPECT_EQ(printed[i].at, c.lines[i].at) << "line " << i;
      EXPECT_EQ(printed[i].text, kPrefix + c.lines[i].text) << "line " << i;
    }
  }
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
