#pragma once
// Files for the fuzz targets whose parsers read from disk: one private folder per process (in
// memory when the machine has /dev/shm, as every input is written once), removed when the run
// ends, and the input written into it.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kiv::fuzzing {

// The process's private folder, made on the first call; `name` goes into the folder's name.
inline const std::filesystem::path& private_folder(const char* name) {
  static const std::filesystem::path* folder = [name] {
    std::string pattern = std::string("/dev/shm/fuzz-") + name + "-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    std::string fallback = std::string("/tmp/fuzz-") + name + "-XXXXXX";
    if (made == nullptr) made = ::mkdtemp(fallback.data());
    if (made == nullptr) std::abort();
    auto* path = new std::filesystem::path(made);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return path;
  }();
  return *folder;
}

// Replaces the file's content with the input; any failure ends the run, as it is no finding.
inline void write_input(const std::filesystem::path& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace kiv::fuzzing
