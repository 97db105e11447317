#pragma once
// Every file the application writes goes through here. A new file is always created afresh with
// O_CREAT|O_EXCL|O_NOFOLLOW, so that a file or symbolic link that another account placed under
// the expected name (in a folder others can write to) is never written through, truncated or
// given our mode; the finished file is then renamed into place.
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kiv {

// How many names a temporary file tries before the write gives up: a name that is taken already
// is passed over for the next one.
inline constexpr int kMaxTempNameAttempts = 100;

// A new file of this process, written beside the file it will become. It is removed when the
// object goes without having been put in place.
class TempFile {
 public:
  // A file under a name of its own beside `destination`: "<destination>.tmp-<pid>-<n>".
  static Result<TempFile> create(const std::filesystem::path& destination, mode_t mode);
  // A file under exactly `path`, for a file that others may watch while it grows (a download).
  // Whatever already has that name is a leftover of an earlier run and is removed first (a link
  // itself, never what it points at).
  static Result<TempFile> create_at(const std::filesystem::path& path, mode_t mode);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return m_fd; }
  const std::filesystem::path& path() const { return m_path; }

  // Writes all of `data` at the end of what was written so far.
  Status write(std::string_view data);
  Status sync();
  // Flushes the file, closes it and renames it over `destination`; the folder's entry is then
  // flushed too, as far as the file system allows.
  Status commit(const std::filesystem::path& destination);
  // The same, but only when nothing has the name `destination` yet: a file already there stays,
  // this one is dropped, and that counts as success as well.
  Status commit_if_absent(const std::filesystem::path& destination);

 private:
  TempFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
  Status finish();
  void discard();

  std::filesystem::path m_path;
  int m_fd = -1;
};

// Writes `content` to a temporary file beside `path`, flushes it and renames it over `path`, so
// readers see the old file or the whole new one. The file gets `mode`, whatever the umask or the
// mode of the file it replaces.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             mode_t mode);

// Creates `dir` together with its missing parents; every folder created here gets `mode`.
// Folders that exist already are left as they are.
Status create_folders(const std::filesystem::path& dir, mode_t mode);

// Whose an existing folder is, as far as writing private files into it goes.
enum class FolderOwner {
  kSelf,   // a real folder of this process's user; it now has the mode asked for
  kLink,   // a symbolic link: neither followed nor changed
  kOther,  // a folder of another account: left as it is
};

// Gives the folder `dir` the mode `mode` when it is the user's own. The mode is set on an opened
// descriptor, so a link put in its place meanwhile is never followed. Fails with the system's
// text when there is no folder at `dir`.
Result<FolderOwner> restrict_own_folder(const std::filesystem::path& dir, mode_t mode);

// What stands under a file's name, as far as making it private goes.
enum class FileOwner {
  kAbsent,      // nothing has the name
  kSelf,        // a regular file of this process's user; it now has the mode asked for
  kLink,        // a symbolic link: neither followed nor changed
  kOther,       // a file of another account: left as it is
  kNotRegular,  // a folder, FIFO, device or socket: left as it is
};

// Gives the regular file `file` the mode `mode` when it is the user's own, as restrict_own_folder
// does for folders. With `create`, a missing file is first created empty with that mode. The name
// is never followed when it is a link, and the mode is set on what was looked at, even if the
// name changes meanwhile. Fails with the system's text only when the file cannot be looked at (or
// created).
Result<FileOwner> restrict_own_file(const std::filesystem::path& file, mode_t mode, bool create);

}  // namespace kiv
