#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

namespace kiv {

// For a file whose size nothing limits but the memory of the machine.
inline constexpr std::size_t kNoFileSizeLimit = std::numeric_limits<std::size_t>::max();

// How a read of a file ended. Each caller maps these to its own texts.
enum class FileReadOutcome {
  kText,        // `text` holds the whole file
  kNotRegular,  // a folder, FIFO, device or socket; `mode` tells which
  kTooLarge,    // the file holds more than the cap allowed
  kFailed,      // a system call failed; `error` holds its errno (ENOENT: nothing is there)
};

struct FileRead {
  FileReadOutcome outcome = FileReadOutcome::kFailed;
  std::string text;
  int error = 0;
  mode_t mode = 0;  // the type and mode of what the path names, once it is known
};

// Reads the regular file at `path` (links are followed) when it holds at most `max_bytes`.
// Anything else is only looked at, never read: a FIFO would hold the caller until a writer came
// along and a device is no file. The open is non-blocking all the same, so a FIFO put in the
// file's place after the look cannot hold the caller either.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a file the caller has opened already, so that what it checked on the descriptor
// is what is read. The descriptor stays open.
FileRead read_open_file(int fd, std::size_t max_bytes);

}  // namespace kiv
