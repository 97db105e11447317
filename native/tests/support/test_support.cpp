/*
 * Gives tests a scratch folder, group ids with known membership, an event recorder and an App
 * confined to one folder. The recorder's emit and its readers share a mutex, and the readers
 * return copies, so events may arrive while a test inspects earlier ones.
 */
#include "support/test_support.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kiv::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kiv-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

std::optional<gid_t> group_with_another_member() {
  std::optional<gid_t> found;
  ::setgrent();
  while (const struct group* entry = ::getgrent()) {
    for (char** member = entry->gr_mem; member != nullptr && *member != nullptr && !found;
         ++member) {
      const struct passwd* account = ::getpwnam(*member);
      // Names without an account are passed over, since a member list may hold stale ones.
      if (account != nullptr && account->pw_uid != 0 && account->pw_uid != ::geteuid()) {
        found = entry->gr_gid;
      }
    }
    if (found) break;
  }
  ::endgrent();
  return found;
}

std::optional<gid_t> group_of_nobody_else() {
  constexpr gid_t kFirst = 61'000;
  constexpr gid_t kLast = 61'200;
  for (gid_t gid = kFirst; gid < kLast; ++gid) {
    // An id with no group entry has no member list, so only primary groups remain to be checked.
    // The range ends before kLast, at 61,199.
    if (::getgrgid(gid) != nullptr) continue;
    bool primary = false;
    ::setpwent();
    while (const struct passwd* account = ::getpwent()) primary = primary || account->pw_gid == gid;
    ::endpwent();
    if (!primary) return gid;
  }
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void RecordingEventSink::emit(const std::string& name, const Json& payload) {
  std::lock_guard lock(m_mutex);
  m_events.push_back({name, payload});
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<RecordingEventSink::Event> RecordingEventSink::named(const std::string& name) const {
  std::lock_guard lock(m_mutex);
  std::vector<Event> out;
  for (const auto& e : m_events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

App make_test_app(const fs::path& root, std::shared_ptr<RecordingEventSink> sink) {
  Env env;
  env.set("HOME", (root / "home").string());
  env.set("XDG_CONFIG_HOME", (root / "config").string());
  env.set("XDG_DATA_HOME", (root / "data").string());
  env.set("XDG_CACHE_HOME", (root / "cache").string());
  // Laid out as a program run from its build tree: resources/ beside the executable.
  std::filesystem::create_directories(root / "bin" / "resources");
  App app = App::make(std::move(env), root / "bin");
  // Without a sink, the App keeps the events object that App::make gave it.
  if (sink) app.events = std::move(sink);
  return app;
}

}  // namespace kiv::testing
