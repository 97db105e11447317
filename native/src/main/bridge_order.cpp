#include "main/bridge_order.h"

#include <algorithm>

namespace kiv {

ConnectionOrder::ConnectionOrder(Clock::duration stall, Clock::duration hold)
    : m_stall(stall), m_hold(hold) {}

ConnectionOrder::Ticket ConnectionOrder::accepted() {
  const Ticket ticket = m_next++;
  m_open.emplace(ticket, Open{});
  return ticket;
}

void ConnectionOrder::received(Ticket ticket, Clock::time_point now) {
  auto it = m_open.find(ticket);
  if (it == m_open.end()) return;
  Open& open = it->second;
  if (!open.began) {
    open.began = true;
    open.first = now;
  }
  open.last = now;
}

void ConnectionOrder::complete(Ticket ticket) {
  auto it = m_open.find(ticket);
  if (it != m_open.end()) it->second.complete = true;
}

void ConnectionOrder::finished(Ticket ticket) { m_open.erase(ticket); }

bool ConnectionOrder::holds_back(Open& open, Clock::time_point now) const {
  if (!open.began || open.complete || open.gave_up_place) return false;
  // Losing the place is final: a sender that pauses and goes on must not win it back, or a byte
  // now and then would hold the others up for as long as it liked.
  if (now - open.last >= m_stall || now - open.first >= m_hold) {
    open.gave_up_place = true;
    return false;
  }
  return true;
}

std::optional<ConnectionOrder::Ticket> ConnectionOrder::next(Clock::time_point now) {
  auto front = std::find_if(m_open.begin(), m_open.end(),
                            [](const auto& entry) { return entry.second.complete; });
  if (front == m_open.end()) return std::nullopt;
  for (auto it = m_open.begin(); it != front; ++it) {
    if (holds_back(it->second, now)) return std::nullopt;
  }
  return front->first;
}

bool ConnectionOrder::any_complete() const {
  return std::any_of(m_open.begin(), m_open.end(),
                     [](const auto& entry) { return entry.second.complete; });
}

std::optional<ConnectionOrder::Clock::time_point> ConnectionOrder::recheck_at() const {
  std::optional<Clock::time_point> at;
  for (const auto& [ticket, open] : m_open) {
    if (open.complete) break;  // only connections before the first complete one hold anyone
    if (!open.began || open.gave_up_place) continue;
    const Clock::time_point ends = std::min(open.last + m_stall, open.first + m_hold);
    if (!at || ends < *at) at = ends;
  }
  return at;
}

}  // namespace kiv
