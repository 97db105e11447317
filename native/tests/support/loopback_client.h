#pragma once
// Plain TCP clients for the loopback servers under test, over either loopback address, from this
// process or from a child process that acts as another account on the machine.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

enum class Loopback { kIpv4, kIpv6 };

// "127.0.0.1" or "::1", for messages.
const char* loopback_text(Loopback address);

// Whether this machine can bind [::1] (the tests that use it skip where it cannot).
bool ipv6_loopback_available();

// A blocking TCP connection to the address and port (close-on-exec), or -1.
int connect_to(Loopback address, int port);

// Everything the other end of `fd` sends until it closes, or until the socket's receive limit.
std::string read_until_closed(int fd);

// Sends `request` byte for byte over a fresh connection and reads until the server closes; the
// exchange gives up after `limit`. Answers what arrived (empty when the connection failed).
std::string exchange(Loopback address, int port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// The same from a child process that first becomes `uid` (with that number as its group too), as
// another account on this machine would; without a uid the child stays this process's user.
// nullopt when the child could not become that user. The child gives up after ten seconds
// without an answer, so a server that never closes fails the test instead of hanging it.
std::optional<std::string> exchange_as_user(Loopback address, int port, std::optional<uid_t> uid,
                                            const std::string& request);

// How a client that does not wait for its answer leaves each connection: closed as usual, or
// reset (SO_LINGER 0), which the server sees as a reset and the kernel forgets at once.
enum class Leaving { kClose, kReset };

// From a child process that first becomes `uid` (as exchange_as_user does): `rounds` connections
// one after another, each of which sends `request` (nothing when it is empty) and is left at once
// without reading anything. Answers how many connections were made and sent their request whole;
// nullopt when the child could not become that user. Each connect and send gives up after two
// seconds and the child after twenty, so a server that stops accepting cannot hang the test.
//
// With `hold_accepts`, this process can open no descriptor while the child runs, so a server in it
// accepts none of the connections yet; they wait in the kernel's queue (keep `rounds` below the
// server's listen backlog) until their clients have closed them and the server side has
// acknowledged that, and are accepted after this returns, as a busy server would take them.
std::optional<int> send_and_leave_as_user(Loopback address, int port, std::optional<uid_t> uid,
                                          const std::string& request, int rounds,
                                          Leaving leaving = Leaving::kClose,
                                          bool hold_accepts = false);

// Connections from `processes` child processes that first become `uid` (as exchange_as_user
// does), as another account on this machine could open them: each child opens connections one
// after another for as long as the flood lasts, sends `request` on each and leaves it at once, as
// `leaving` says. A connect or send that waits a second gives up and counts as not made. The flood
// starts with the object and ends with stop() or its destruction; a child that is never told to
// stop ends after two minutes.
class Flood {
 public:
  Flood(Loopback address, int port, std::optional<uid_t> uid, std::string request, int processes,
        Leaving leaving);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Stops every child and answers how many connections they made and sent their request on whole;
  // nullopt when a child could not become the user or failed. Later calls answer the same.
  std::optional<long> stop();

 private:
  struct Child {
    pid_t pid = -1;
    int stop_fd = -1;    // closing it tells the child to stop
    int result_fd = -1;  // the child writes its count here
  };
  std::vector<Child> m_children;
  bool m_failed = false;
  std::optional<std::optional<long>> m_outcome;
};

// Waits, at most `limit`, until no client connected to `port` on a loopback address waits any
// more for the server to acknowledge its close (FIN-WAIT-1 in /proc/net/tcp and tcp6). A server
// acknowledges a close lazily, up to a fraction of a second later; from then on the kernel keeps
// the closed client's socket in a form that it lists with uid 0. Answers whether that happened.
bool wait_until_closes_acknowledged(int port,
                                    std::chrono::milliseconds limit = std::chrono::seconds(3));

// What a server's lines on standard error that begin with `prefix` tell of refused connections:
// how many such lines there are, and how many refusals they stand for together (each line stands
// for its own and for the "(and N more" that it names).
struct RefusalLines {
  std::size_t lines = 0;
  int refusals = 0;
};
RefusalLines refusal_lines(const std::string& printed, const std::string& prefix);

// The status code of a raw answer's status line; 0 when there is none.
int answer_status(const std::string& answer);
// The bytes after the answer's head; empty when the head never ended.
std::string answer_body(const std::string& answer);

}  // namespace kiv::testing
