#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace kiv {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

FileRead failed(int error, mode_t mode = 0) {
  FileRead read;
  read.outcome = FileReadOutcome::kFailed;
  read.error = error;
  read.mode = mode;
  return read;
}

// Why what `info` describes cannot be read as a file of at most `max_bytes`, if it cannot.
std::optional<FileRead> refusal(const struct stat& info, std::size_t max_bytes) {
  FileRead read;
  read.mode = info.st_mode;
  if (!S_ISREG(info.st_mode)) {
    read.outcome = FileReadOutcome::kNotRegular;
    return read;
  }
  if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    read.outcome = FileReadOutcome::kTooLarge;
    return read;
  }
  return std::nullopt;
}

}  // namespace

FileRead read_open_file(int fd, std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(errno);
  if (auto refused = refusal(info, max_bytes)) return std::move(*refused);
  FileRead read;
  read.mode = info.st_mode;
  read.text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno, info.st_mode);
    if (n == 0) break;
    // The size looked at may be out of date (a file that grows, a file of /proc): the cap holds
    // for what is read.
    if (static_cast<std::size_t>(n) > max_bytes - read.text.size()) {
      read.text.clear();
      read.outcome = FileReadOutcome::kTooLarge;
      return read;
    }
    read.text.append(buffer, static_cast<std::size_t>(n));
  }
  read.outcome = FileReadOutcome::kText;
  return read;
}

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed(errno);
  if (auto refused = refusal(info, max_bytes)) return std::move(*refused);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(errno, info.st_mode);
  FileRead read = read_open_file(fd, max_bytes);
  ::close(fd);
  return read;
}

}  // namespace kiv
