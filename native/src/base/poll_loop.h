#pragma once
// Pieces shared by the servers that read all their connections in one poll loop (the bridge and
// the CRM sign-in's listener), so that no idle or slow connection holds up another.

#include <chrono>

namespace kiv {

using PollClock = std::chrono::steady_clock;

// Accepts one connection waiting on the non-blocking listening socket `listening`; the new socket
// is non-blocking and close-on-exec. Answers its descriptor, or -1 when none is waiting. When the
// process is out of descriptors, the waiting connection would wake the loop again at once, so
// `rest_until` is set to `now` + `rest`: the loop leaves the socket alone until then, while
// connections are closed.
int accept_waiting_connection(int listening, PollClock::time_point now,
                              std::chrono::milliseconds rest, PollClock::time_point& rest_until);

// poll's timeout for waking at `wake_at`: -1 (no timeout) for PollClock::time_point::max(),
// otherwise the milliseconds left, rounded up so that the loop does not wake a moment early and
// spin.
int poll_timeout_until(PollClock::time_point wake_at);

}  // namespace kiv
