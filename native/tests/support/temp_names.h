#pragma once
// The names under which the shared file writer opens its next temporary files, so that a test can
// put something in their way first (as another account could, in a folder it can write to).

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file_write.h"
#include "support/test_support.h"

namespace kiv::testing {

// The number that the writer's next temporary file will carry: the writer is watched while it
// writes one file of its own, and the name it created is read back.
inline unsigned next_temp_number() {
  TempDir scratch;
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, scratch.path().c_str(), IN_CREATE) < 0) {
    throw std::runtime_error("inotify is not available");
  }
  (void)write_file_atomically(scratch.path() / "probe", "", 0600);
  alignas(inotify_event) char buffer[4096];
  const ssize_t length = ::read(watch, buffer, sizeof buffer);
  ::close(watch);
  const std::string prefix = "probe.tmp-" + std::to_string(::getpid()) + "-";
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    const std::string name = event->len > 0 ? event->name : "";
    if (name.rfind(prefix, 0) == 0) return std::stoul(name.substr(prefix.size())) + 1;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  throw std::runtime_error("the writer's temporary file was not seen");
}

// The next `count` names the writer will try for each of `destinations`, in that order.
inline std::vector<std::filesystem::path> next_temp_names(
    const std::vector<std::filesystem::path>& destinations, unsigned count) {
  const unsigned first = next_temp_number();
  std::vector<std::filesystem::path> names;
  for (const auto& destination : destinations) {
    for (unsigned n = first; n < first + count; ++n) {
      names.emplace_back(destination.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(n));
    }
  }
  return names;
}

}  // namespace kiv::testing
