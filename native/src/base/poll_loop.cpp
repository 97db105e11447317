/*
 * Turns accept errors and steady-clock deadlines into plain values a poll loop can act on.
 */
#include "base/poll_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kiv {

int accept_waiting_connection(int listening, PollClock::time_point now,
                              std::chrono::milliseconds rest, PollClock::time_point& rest_until) {
  for (;;) {
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // An aborted connection says nothing about those queued behind it, so the next is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      rest_until = now + rest;
    }
    return -1;
  }
}

int poll_timeout_until(PollClock::time_point wake_at) {
  if (wake_at == PollClock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - PollClock::now());
  // A past deadline gives 0, so poll returns at once; the upper bound keeps the cast within int.
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1'000'000'000));
}

}  // namespace kiv
