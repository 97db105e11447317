#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "base/os_error.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

// Always a new file, never a link followed: the name may have been prepared by someone else.
constexpr int kNewFileFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// Opens `path` as a new file and sets `mode` on it, whatever the umask took away or left. Answers
// the descriptor, or -1 with errno set.
int open_new_file(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), kNewFileFlags, mode);
  if (fd < 0) return -1;
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
    return -1;
  }
  return fd;
}

void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is already visible to every reader
  ::close(fd);
}

}  // namespace

Result<TempFile> TempFile::create(const fs::path& destination, mode_t mode) {
  // A name of its own per write, so two writers never share a temporary file; the last rename
  // wins, and either way the file holds one whole version.
  static std::atomic<unsigned> counter{0};
  const std::string prefix = destination.string() + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    fs::path path = prefix + std::to_string(counter++);
    const int fd = open_new_file(path, mode);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) return Err(os_error_text(errno));
  }
  return Err(os_error_text(EEXIST));
}

Result<TempFile> TempFile::create_at(const fs::path& path, mode_t mode) {
  int fd = open_new_file(path, mode);
  if (fd < 0 && errno == EEXIST) {
    // unlink removes the name itself; it never follows a link to what it points at.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(os_error_text(errno));
    fd = open_new_file(path, mode);
  }
  if (fd < 0) return Err(os_error_text(errno));
  return TempFile(path, fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    m_path = std::move(other.m_path);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (m_fd < 0) return;  // put in place, or moved from
  ::close(m_fd);
  m_fd = -1;
  ::unlink(m_path.c_str());
}

Status TempFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(m_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status TempFile::sync() {
  if (::fsync(m_fd) != 0) return Err(os_error_text(errno));
  return {};
}

// Flushes and closes the file; it stays on disk under its own name until it is put in place.
Status TempFile::finish() {
  Status synced = sync();
  const int fd = std::exchange(m_fd, -1);
  const bool closed = ::close(fd) == 0;
  const int error = errno;
  if (synced.ok() && !closed) synced = Err(os_error_text(error));
  if (!synced.ok()) ::unlink(m_path.c_str());
  return synced;
}

Status TempFile::commit(const fs::path& destination) {
  if (Status finished = finish(); !finished.ok()) return finished;
  if (::rename(m_path.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::unlink(m_path.c_str());
    return Err(os_error_text(error));
  }
  sync_folder(destination.parent_path());
  return {};
}

Status TempFile::commit_if_absent(const fs::path& destination) {
  if (Status finished = finish(); !finished.ok()) return finished;
  // A hard link fails with EEXIST instead of replacing what is there.
  const bool linked = ::link(m_path.c_str(), destination.c_str()) == 0;
  const int error = errno;
  ::unlink(m_path.c_str());
  if (!linked && error != EEXIST) return Err(os_error_text(error));
  if (linked) sync_folder(destination.parent_path());
  return {};
}

Status write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
  auto file = TempFile::create(path, mode);
  if (!file.ok()) return std::move(file).take_error();
  if (Status written = file->write(content); !written.ok()) return written;
  return file->commit(path);
}

Status create_folders(const fs::path& dir, mode_t mode) {
  // Callers compute their paths on every use, so the common case (the folder is there) costs one
  // call.
  struct stat existing {};
  if (::stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return Err(os_error_text(error));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return Err(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
  }
  return {};
}

namespace {

// Gives the entry at `path` the mode `mode` when it is of the type `type` (S_IFDIR, S_IFREG) and
// the user's own. Answers in restrict_own_file's terms, with kNotRegular standing for any other
// type than `type`. O_PATH with O_NOFOLLOW opens a link itself instead of failing or following
// it, and works on an entry that its owner cannot read; the mode is then set on what was opened.
Result<FileOwner> restrict_own_entry(const fs::path& path, mode_t mode, mode_t type) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileOwner::kAbsent;
    return Err(os_error_text(errno));
  }
  struct stat st {};
  Result<FileOwner> owner = FileOwner::kSelf;
  if (::fstat(fd, &st) != 0) {
    owner = Err(os_error_text(errno));
  } else if (S_ISLNK(st.st_mode)) {
    owner = FileOwner::kLink;
  } else if ((st.st_mode & S_IFMT) != type) {
    owner = FileOwner::kNotRegular;
  } else if (st.st_uid != ::geteuid()) {
    owner = FileOwner::kOther;
  } else if ((st.st_mode & 07777) != mode) {
    // fchmod does not take an O_PATH descriptor; its /proc entry reaches the very same entry,
    // whatever happened to the name since it was opened.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(by_descriptor.c_str(), mode) != 0) owner = Err(os_error_text(errno));
  }
  ::close(fd);
  return owner;
}

}  // namespace

Result<FolderOwner> restrict_own_folder(const fs::path& dir, mode_t mode) {
  auto entry = restrict_own_entry(dir, mode, S_IFDIR);
  if (!entry) return std::move(entry).take_error();
  switch (*entry) {
    case FileOwner::kAbsent:
      return Err(os_error_text(ENOENT));
    case FileOwner::kNotRegular:
      return Err(os_error_text(ENOTDIR));
    case FileOwner::kLink:
      return FolderOwner::kLink;
    case FileOwner::kOther:
      return FolderOwner::kOther;
    case FileOwner::kSelf:
      break;
  }
  return FolderOwner::kSelf;
}

Result<FileOwner> restrict_own_file(const fs::path& file, mode_t mode, bool create) {
  if (create) {
    // O_EXCL with O_NOFOLLOW: a name that is taken, by a link too, is looked at below instead.
    const int made =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (made >= 0) {
      ::close(made);
    } else if (errno != EEXIST) {
      return Err(os_error_text(errno));
    }
  }
  return restrict_own_entry(file, mode, S_IFREG);
}

}  // namespace kiv
