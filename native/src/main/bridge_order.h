#pragma once
// The bridge's request order: requests are served one at a time, in the order in which their
// connections were accepted, not the order in which several reading workers happen to finish
// parsing them. A "/kiv/ask" followed at once by a "/kiv/stop" on another connection is therefore
// never swapped.
//
// An accepted connection that has not sent a single byte yet (a browser's spare connection) holds
// nobody up: a later request goes ahead of it, and when its own request comes it is simply later.
// A connection that has begun sending is waited for, at most for the bridge's read timeout, after
// which its worker gives up on it.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace kiv {

class ConnectionOrder {
 public:
  using Ticket = std::uint64_t;

  // The listening thread's call, once per accepted connection, in accept order.
  Ticket accepted();
  // A worker holds the connection (`fd`) and waits for its first byte.
  void waiting(Ticket ticket, int fd);
  // The connection's first bytes have arrived; its request is being read.
  void reading(Ticket ticket);
  // The connection is done with (answered, refused, timed out or closed by the client). Must be
  // called before its socket is closed. Calling it again is harmless.
  void finished(Ticket ticket) noexcept;

  // The right to serve one request. Taken in ticket order; given back when it goes out of scope,
  // however the serving ends.
  class Turn {
   public:
    Turn(ConnectionOrder& order, Ticket ticket);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ConnectionOrder& m_order;
  };

 private:
  enum class Stage { kQueued, kWaiting, kReading };
  struct Open {
    Stage stage = Stage::kQueued;
    int fd = -1;
  };

  bool may_serve(Ticket ticket) const;  // with m_mutex held
  void give_back() noexcept;

  // Guards every member below. A leaf lock: nothing else is taken while it is held, and it is
  // held only for bookkeeping and a non-blocking look at a socket's receive queue.
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  Ticket m_next = 0;
  bool m_serving = false;
  std::map<Ticket, Open> m_open;  // accepted connections not yet finished, in accept order
};

}  // namespace kiv
