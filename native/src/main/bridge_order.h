#pragma once
// The bridge's request order: requests are served one at a time, in the order in which their
// connections were accepted, not the order in which their last bytes happened to be read. A
// "/kiv/ask" followed at once by a "/kiv/stop" on another connection is therefore never swapped,
// even when the ask's head arrives in two pieces around the stop.
//
// Only connections that are sending hold later requests back. One that has not sent a byte (a
// browser's spare connection) holds up nobody: a later request goes ahead of it. One that has
// begun its request holds later complete requests back only while its bytes keep coming: once it
// has been silent for the stall time, or has been sending for the hold time, it loses its place
// for good and is served, if it ever completes, after those that went ahead. So a client that
// drips its head a byte at a time cannot hold up the page for longer than the hold time.
//
// Used by the bridge's connection loop alone, on its one thread: no lock, and every time is
// handed in, so the rules can be checked without a clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace kiv {

class ConnectionOrder {
 public:
  using Ticket = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  ConnectionOrder(Clock::duration stall, Clock::duration hold);

  // A connection was accepted; tickets rise in accept order.
  Ticket accepted();
  // Bytes of the connection's request arrived at `now`.
  void received(Ticket ticket, Clock::time_point now);
  // Its request is complete and waits for its turn.
  void complete(Ticket ticket);
  // Served, refused, dropped or closed: it no longer waits or holds anyone. Harmless twice.
  void finished(Ticket ticket);

  // The complete request whose turn it is at `now`, if any: the earliest complete one, unless an
  // earlier connection still holds it back. It stays listed until `finished`.
  std::optional<Ticket> next(Clock::time_point now);
  // Whether a complete request waits (its turn may be held back).
  bool any_complete() const;
  // When `next` may change its answer through the passing of time alone.
  std::optional<Clock::time_point> recheck_at() const;

 private:
  struct Open {
    bool began = false;
    bool complete = false;
    bool gave_up_place = false;
    Clock::time_point first{};
    Clock::time_point last{};
  };

  bool holds_back(Open& open, Clock::time_point now) const;

  Clock::duration m_stall;
  Clock::duration m_hold;
  Ticket m_next = 0;
  std::map<Ticket, Open> m_open;  // accepted connections not yet finished, in accept order
};

}  // namespace kiv
