#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kiv {

// Writes `content` to a temporary file beside `path`, flushes it and renames it over `path`, so
// readers see the old file or the whole new one. The file gets `mode`, whatever the umask or the
// mode of the file it replaces.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content,
                             mode_t mode);

}  // namespace kiv
