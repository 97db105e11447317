#include "base/refusal_log.h"

#include <iostream>
#include <set>
#include <utility>

namespace kiv {
namespace {

// The end of a line that stands for earlier refusals as well as its own.
constexpr const char* kMoreOpening = " (and ";
constexpr const char* kMoreClosing = " more since the last such line)";

// Every log that is alive, for flush_refusal_logs. Never destroyed: the program's last flush may
// come after static destructors would have run.
struct LiveLogs {
  std::mutex mutex;  // taken before any log's own lock
  std::set<RefusalLog*> logs;
};

LiveLogs& live_logs() {
  static auto* live = new LiveLogs();
  return *live;
}

}  // namespace

RefusalLog::RefusalLog(std::string prefix) : RefusalLog(std::move(prefix), std::cerr, Clock::now) {}

RefusalLog::RefusalLog(std::string prefix, std::ostream& out, Now now)
    : m_prefix(std::move(prefix)), m_out(out), m_now(std::move(now)) {
  LiveLogs& live = live_logs();
  std::lock_guard lock(live.mutex);
  live.logs.insert(this);
}

RefusalLog::~RefusalLog() {
  {
    // Taken off the list first: a flush of every log that is under way finishes with this one
    // before it goes.
    LiveLogs& live = live_logs();
    std::lock_guard lock(live.mutex);
    live.logs.erase(this);
  }
  flush();
}

void RefusalLog::refused(std::string_view reason) {
  std::string line;
  {
    std::lock_guard lock(m_mutex);
    const Clock::time_point now = m_now();
    ++m_pending;
    m_pending_reason = reason;
    if (m_last_line && now - *m_last_line < kRefusalLineInterval) return;
    m_last_line = now;
    line = take_pending_line();
  }
  print(line);
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::due() {
  std::lock_guard lock(m_mutex);
  if (m_pending == 0) return std::nullopt;
  // A pending count always follows a line: the first refusal after a quiet interval prints at once.
  return *m_last_line + kRefusalLineInterval;
}

void RefusalLog::print_due() {
  std::string line;
  {
    std::lock_guard lock(m_mutex);
    if (m_pending == 0) return;
    const Clock::time_point now = m_now();
    if (now - *m_last_line < kRefusalLineInterval) return;
    m_last_line = now;
    line = take_pending_line();
  }
  print(line);
}

void RefusalLog::flush() {
  std::string line;
  {
    std::lock_guard lock(m_mutex);
    if (m_pending == 0) return;
    m_last_line = m_now();
    line = take_pending_line();
  }
  print(line);
}

std::string RefusalLog::take_pending_line() {
  if (m_pending == 0) return "";
  std::string line = m_prefix + m_pending_reason;
  if (m_pending > 1) line += kMoreOpening + std::to_string(m_pending - 1) + kMoreClosing;
  m_pending = 0;
  m_pending_reason.clear();
  return line;
}

void flush_refusal_logs() {
  LiveLogs& live = live_logs();
  std::lock_guard lock(live.mutex);
  for (RefusalLog* log : live.logs) log->flush();
}

void RefusalLog::print(const std::string& line) {
  if (line.empty()) return;
  m_out << line << std::endl;
}

}  // namespace kiv
