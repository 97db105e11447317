#pragma once
// Lines about refused connections, kept few. Every account on the machine can open connections to
// the loopback servers, and each refusal used to print a line of its own; a flood of them would
// fill the user's standard error. A RefusalLog prints the first refusal of its kind as it comes,
// and after that at most one line an interval, which gives the latest reason and how many other
// refusals it stands for. A count still pending is printed once the interval since the last line
// has passed, whether or not another refusal comes: the servers' loops wake for it (due() and
// print_due()). What is pending when a server stops is printed by flush(), and what is pending
// when the program ends by flush_refusal_logs(), which the program calls on its way out (it ends
// without running destructors, so a log that is still alive then would otherwise lose it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// After a line, the next one waits at least this long.
inline constexpr std::chrono::milliseconds kRefusalLineInterval{1000};

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Each line is `prefix` followed by the reason; a line that stands for more refusals than its
  // own ends with " (and N more since the last such line)". Lines go to `out` (standard error
  // unless a test hands in its own stream), times come from `now`.
  explicit RefusalLog(std::string prefix);
  RefusalLog(std::string prefix, std::ostream& out, Now now);
  // Prints what is still pending.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // One refused connection and why.
  void refused(std::string_view reason);
  // When the pending count is due to be printed (the interval after the last line); nothing when
  // no count is pending.
  std::optional<Clock::time_point> due();
  // Prints the pending count if it is due by now.
  void print_due();
  // Prints the pending count now, if there is one.
  void flush();

 private:
  // The line that stands for the pending refusals, which are then no longer pending; empty when
  // none is pending. Called with m_mutex held.
  std::string take_pending_line();
  void print(const std::string& line);

  const std::string m_prefix;
  std::ostream& m_out;
  const Now m_now;

  // Guards the members below. Held only to count and to make a line, never while it is printed.
  // Lock order: the list of live logs (refusal_log.cpp) before this.
  std::mutex m_mutex;
  std::optional<Clock::time_point> m_last_line;
  std::uint64_t m_pending = 0;
  std::string m_pending_reason;  // the latest pending refusal's
};

// Prints the pending count of every log that is alive, for the end of the program.
void flush_refusal_logs();

}  // namespace kiv
