#pragma once
// The local HTTP bridge on 127.0.0.1 (BRIDGE_PORT, default 5010).
//
// It serves this application's page and this user's local programs, not web sites and not other
// accounts on the machine. Refused with 403: a connection whose other end belongs to another user
// (the kernel reports the owner of the peer's socket); a request that carries a foreign Origin, a
// cross-site Sec-Fetch-Site without an Origin, or a Host other than the bridge's own address; and
// a browser navigation (Sec-Fetch-Site "none" or Sec-Fetch-Mode "navigate", as a link opened from
// a mail sends) on every route but "/health". So a page in a browser can neither read the
// transcript nor start a recording, and a link cannot start or clear anything. A connection whose
// owner cannot be determined (its other end has closed or reset it already) is refused as well;
// such refusals are reported on standard error, the first at once and then at most one line a
// second with their count, which is printed a second after the line before it even when no
// further refusal comes.
//
// The owner of a connection is looked up as soon as it is accepted. Another account's connections
// and those of no known owner are answered there and then: they never take a place among the
// user's connections or wait behind the user's requests, so no flood of them keeps the user's own
// requests from being answered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app.h"

namespace kiv {

inline constexpr std::uint16_t kDefaultBridgePort = 5010;
// The ask's request gives up after 10 s without a connection and 120 s in all; the bridge waits a
// little longer than that, so a stuck task cannot hold the bridge forever.
inline constexpr std::chrono::milliseconds kBridgeAskWait = std::chrono::seconds(135);
// Requests carry no body; a body declared larger than this is refused with 413 before a byte of it
// is read, and a chunked one as soon as it grows past it. Smaller bodies are read and dropped.
inline constexpr std::size_t kBridgeMaxRequestBytes = 64 * 1024;
// A request head (request line and header lines) larger than either of these is refused with 431.
// The page's heads take well under a kilobyte and a dozen lines.
inline constexpr std::size_t kBridgeMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kBridgeMaxHeadLines = 100;
// A line of a chunked body's framing (a chunk size with its extensions).
inline constexpr std::size_t kBridgeMaxChunkLineBytes = 1024;
// A connection has this long from its accept to deliver its whole request (head and body); one
// that is still silent then is closed, one that is still sending is told 400 and closed. All
// connections are read by one poll loop, so no number of idle or slow ones holds up another.
inline constexpr int kBridgeReadTimeoutSeconds = 2;
// The whole answer must be taken by the client within this time.
inline constexpr int kBridgeWriteTimeoutSeconds = 5;
// At most this many of the user's connections are open at once; at the limit the oldest one that
// has not finished its request makes room.
inline constexpr std::size_t kBridgeMaxConnections = 512;
// Connections refused as they were accepted are drained for the linger wait, apart from the
// user's; at most this many at once, the oldest making room.
inline constexpr std::size_t kBridgeMaxRefusedConnections = 128;
// Connections the kernel may hold for the bridge before it accepts them.
inline constexpr int kBridgeListenBacklog = 128;
// Requests are served in the order their connections were accepted. A connection that has begun
// its request holds later complete requests back only while its bytes keep coming: once it has
// been silent for the first wait, or has been sending for the second, it loses its place.
inline constexpr std::chrono::milliseconds kBridgeOrderStall{50};
inline constexpr std::chrono::milliseconds kBridgeOrderHold{250};
// After an answer the bridge closes its side and reads and drops what the client still sends,
// for at most this long and this much, so that a client that sent more than was read sees the
// answer instead of a reset.
inline constexpr std::chrono::milliseconds kBridgeLingerWait{500};
inline constexpr std::size_t kBridgeLingerBytes = 256 * 1024;
inline constexpr std::size_t kBridgeReadBufferBytes = 16 * 1024;
// The page's origin; the only one whose requests are answered.
inline constexpr const char* kBridgeAllowedOrigin = "kiv://localhost";

// The port that a BRIDGE_PORT value selects (unset or invalid: 5010).
std::uint16_t bridge_port_from(const std::optional<std::string>& value);

// The path the routes compare: the request target as sent, up to its first "?" (the whole target
// when it has none). It is never percent-decoded, so "/kiv/%61sk" is no route.
std::string bridge_request_path(const std::string& target);

// What the bridge asks of the rest of the program. The defaults are the real recorder, ask and
// transcript; tests put fakes in their place.
struct BridgeOperations {
  std::function<Status(const App&)> start_recording;
  std::function<Status(const App&)> stop_recording;
  std::function<Result<std::string>(const App&)> ask;
  std::function<Status(const App&)> clear_transcript;
  std::function<std::string(const App&)> transcript;

  static BridgeOperations real();
};

// One bound and serving bridge. The application's bridge lives as long as the process; tests stop
// theirs by destroying it.
class Bridge {
 public:
  // Binds 127.0.0.1 on `port` (0: any free port) and starts serving on a thread of its own. On a
  // bind failure it answers "Bridge bind failed on 127.0.0.1:PORT: " and the reason.
  static Result<std::unique_ptr<Bridge>> start(
      App app, std::uint16_t port, BridgeOperations operations = BridgeOperations::real(),
      std::chrono::milliseconds ask_wait = kBridgeAskWait);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The bound port (the chosen one when 0 was asked for).
  std::uint16_t port() const;
  // Stops serving and closes the port, then prints how many refused connections were not yet
  // reported on standard error. Must not be called while an ask is pending.
  void stop();

  struct Impl;

 private:
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// Binds 127.0.0.1 on the port and starts the bridge thread. On a bind failure it answers the
// failure text ("Bridge bind failed on 127.0.0.1:PORT: ..."); start-up then ends the process.
Status start_bridge(const App& app);

}  // namespace kiv
