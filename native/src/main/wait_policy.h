#pragma once
// How whisper.cpp's worker threads wait for each other. ggml runs them as an OpenMP team, and with
// libgomp's default policy a worker that reaches a barrier first spins before it sleeps. When
// another program holds part of the CPUs (a video call beside a sales call), the spinning workers
// take the CPU time from the one they wait for, and a conversation is transcribed several times
// slower than by a single worker. With the passive policy a waiting worker sleeps at once, which
// costs nothing measurable on idle CPUs.
//
// libgomp reads its variables once, when it is loaded, before main() runs; setting them later in
// the process changes nothing. So the process sets the variable and executes itself again: the
// new image loads libgomp with the variable in place and keeps the process id.

#include <ostream>
#include <string>
#include <vector>

namespace kiv {

inline constexpr const char* kWaitPolicyName = "OMP_WAIT_POLICY";
inline constexpr const char* kSpinCountName = "GOMP_SPINCOUNT";
inline constexpr const char* kPassiveWaitPolicy = "passive";
inline constexpr const char* kOwnExecutable = "/proc/self/exe";
// Followed by the system's error text; the process then carries on with libgomp's default.
inline constexpr const char* kTextRestartFailed =
    "Could not start again with OMP_WAIT_POLICY=passive: ";

// Whether the process must choose the wait policy itself: neither OMP_WAIT_POLICY nor
// GOMP_SPINCOUNT has a value in `env` (a null-terminated list of "NAME=VALUE" entries). A variable
// set to an empty text counts as not set, since libgomp ignores it too; any other value the user
// gave stays, whatever it says.
bool needs_passive_wait_policy(const char* const* env);

// `env` with OMP_WAIT_POLICY=passive in place of any OMP_WAIT_POLICY entry it had.
std::vector<std::string> with_passive_wait_policy(const char* const* env);

// execve's shape, so tests can stand in for it.
using ExecFunction = int (*)(const char* path, char* const argv[], char* const envp[]);

// When `needs_passive_wait_policy(env)`: executes kOwnExecutable again with the same `argv` and
// `env` plus the passive policy. Returns only when nothing was needed or the execution failed; a
// failure writes one line to `err` and leaves the process as it was.
void restart_with_passive_wait_policy(char* const argv[], const char* const* env, std::ostream& err,
                                      ExecFunction exec);

}  // namespace kiv
