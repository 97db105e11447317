#include "base/refusal_log.h"

#include <iostream>
#include <utility>

namespace kiv {
namespace {

// The end of a line that stands for earlier refusals as well as its own.
constexpr const char* kMoreOpening = " (and ";
constexpr const char* kMoreClosing = " more since the last such line)";

}  // namespace

RefusalLog::RefusalLog(std::string prefix) : RefusalLog(std::move(prefix), std::cerr, Clock::now) {}

RefusalLog::RefusalLog(std::string prefix, std::ostream& out, Now now)
    : m_prefix(std::move(prefix)), m_out(out), m_now(std::move(now)) {}

RefusalLog::~RefusalLog() { flush(); }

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

void RefusalLog::print(const std::string& line) {
  if (line.empty()) return;
  m_out << line << std::endl;
}

}  // namespace kiv
