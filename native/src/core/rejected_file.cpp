#include "core/rejected_file.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>

#include "base/file_write.h"
#include "base/os_error.h"

namespace kiv::config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRejectedInfix = ".rejected-";
constexpr int kMaxRejectedNames = 100;
// The damaged file may have been left readable by others; the copy kept of it holds settings or
// a key and is the user's alone.
constexpr mode_t kRejectedFileMode = 0600;

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

}  // namespace

Result<std::string> set_aside_rejected(const fs::path& path) {
  const std::string base = path.filename().string() + kRejectedInfix + utc_timestamp();
  for (int attempt = 0; attempt < kMaxRejectedNames; ++attempt) {
    std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    const fs::path target = path.parent_path() / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      // Only the user's own regular file is changed, and never through a link. The copy is set
      // aside whether or not its mode could be changed: keeping it is what matters here.
      (void)restrict_own_file(target, kRejectedFileMode, false);
      return name;
    }
    if (errno != EEXIST) return Err(os_error_text(errno));
  }
  return Err(os_error_text(EEXIST));
}

}  // namespace kiv::config
