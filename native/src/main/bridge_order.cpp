#include "main/bridge_order.h"

#include <sys/ioctl.h>

namespace kiv {
namespace {

// Whether bytes wait in the socket's receive queue. FIONREAD never blocks.
bool bytes_waiting(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

}  // namespace

ConnectionOrder::Ticket ConnectionOrder::accepted() {
  std::lock_guard lock(m_mutex);
  const Ticket ticket = m_next++;
  m_open.emplace(ticket, Open{});
  return ticket;
}

void ConnectionOrder::waiting(Ticket ticket, int fd) {
  std::lock_guard lock(m_mutex);
  auto it = m_open.find(ticket);
  if (it == m_open.end()) return;
  it->second = Open{Stage::kWaiting, fd};
  m_changed.notify_all();
}

void ConnectionOrder::reading(Ticket ticket) {
  std::lock_guard lock(m_mutex);
  auto it = m_open.find(ticket);
  if (it == m_open.end()) return;
  it->second.stage = Stage::kReading;
  m_changed.notify_all();
}

void ConnectionOrder::finished(Ticket ticket) noexcept {
  std::lock_guard lock(m_mutex);
  if (m_open.erase(ticket) != 0) m_changed.notify_all();
}

bool ConnectionOrder::may_serve(Ticket ticket) const {
  if (m_serving) return false;
  for (auto it = m_open.begin(); it != m_open.end() && it->first < ticket; ++it) {
    const Open& earlier = it->second;
    // A queued connection is picked up by a worker before any later one (the workers take
    // connections first in, first out), so waiting for it costs a moment at most.
    if (earlier.stage == Stage::kQueued || earlier.stage == Stage::kReading) return false;
    // Its worker may not have seen the bytes yet that are already there: they came first.
    if (bytes_waiting(earlier.fd)) return false;
  }
  return true;
}

ConnectionOrder::Turn::Turn(ConnectionOrder& order, Ticket ticket) : m_order(order) {
  std::unique_lock lock(order.m_mutex);
  // A connection that begins sending later wakes this wait through `reading`, and one that ends
  // through `finished`.
  order.m_changed.wait(lock, [&] { return order.may_serve(ticket); });
  order.m_serving = true;
}

ConnectionOrder::Turn::~Turn() { m_order.give_back(); }

void ConnectionOrder::give_back() noexcept {
  std::lock_guard lock(m_mutex);
  m_serving = false;
  m_changed.notify_all();
}

}  // namespace kiv
