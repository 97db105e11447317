#pragma once
// Helpers shared by the test programs.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "core/app.h"

namespace kiv::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Records every event, in order; thread-safe.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(const std::string& name, const Json& payload) override;
  std::vector<Event> events() const;
  std::vector<Event> named(const std::string& name) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// An App whose XDG folders and HOME all lie inside `root`, with a recording event sink, run from
// `root`/bin with `root`/bin/resources beside it (the layout of a build tree).
App make_test_app(const std::filesystem::path& root,
                  std::shared_ptr<RecordingEventSink> sink = nullptr);

// A group whose member list names an account other than root and this process's user, or
// nothing when this machine has none: write permission through it is other accounts' write.
std::optional<gid_t> group_with_another_member();

// A group id that no account belongs to, by member list or as its primary group, as a user's
// private group is to everyone but its user; nothing when none is free in the range looked at.
std::optional<gid_t> group_of_nobody_else();

}  // namespace kiv::testing
