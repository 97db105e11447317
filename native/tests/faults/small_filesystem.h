#pragma once
// A size-limited tmpfs mounted on a folder for the length of one test, so that writes meet a
// real full disk (ENOSPC from the kernel) instead of a stand-in. Mounting needs root; the tests
// skip when they are not root or when the mount is refused (a container without the capability).

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kiv::testing {

class SmallFilesystem {
 public:
  // Mounts a tmpfs of `bytes` on `at` (created when missing). `skip_reason()` says why not when
  // it could not be mounted.
  SmallFilesystem(std::filesystem::path at, std::uint64_t bytes) : m_at(std::move(at)) {
    if (::geteuid() != 0) {
      m_skip = "not root: mounting a small tmpfs needs root";
      return;
    }
    std::filesystem::create_directories(m_at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", m_at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      m_skip = std::string("mount -t tmpfs was refused: ") + std::strerror(errno);
      return;
    }
    m_mounted = true;
  }
  ~SmallFilesystem() {
    // Detached, so a file a failed test left open cannot keep the mount in place.
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  const std::optional<std::string>& skip_reason() const { return m_skip; }
  const std::filesystem::path& path() const { return m_at; }

  std::uint64_t available() const {
    struct statvfs info {};
    if (::statvfs(m_at.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }

  // Writes a filler file until at most `leave` bytes stay free (none at all for 0).
  void fill(std::uint64_t leave) {
    std::ofstream out(filler(), std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (available() > leave) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      out.flush();
      if (!out) break;  // the disk is full
    }
  }

  // Removes the filler: the space is there again.
  void free_space() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
  }

 private:
  std::filesystem::path filler() const { return m_at / ".filler"; }

  std::filesystem::path m_at;
  bool m_mounted = false;
  std::optional<std::string> m_skip;
};

// Skips the running test unless the filesystem is mounted.
#define KIV_REQUIRE_MOUNTED(fs_object)                                         \
  do {                                                                         \
    if ((fs_object).skip_reason()) GTEST_SKIP() << *(fs_object).skip_reason(); \
  } while (false)

}  // namespace kiv::testing
