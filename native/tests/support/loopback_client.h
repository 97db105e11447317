#pragma once
// Plain TCP clients for the loopback servers under test, over either loopback address, from this
// process or from a child process that acts as another account on the machine.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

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

// The status code of a raw answer's status line; 0 when there is none.
int answer_status(const std::string& answer);
// The bytes after the answer's head; empty when the head never ended.
std::string answer_body(const std::string& answer);

}  // namespace kiv::testing
