#pragma once
// Settings files that the program cannot use are moved out of the way under a name of their own
// rather than overwritten, so that a hand edit with one mistake (or a key someone may still want)
// is never lost when a fresh file takes its place.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kiv::config {

// Renames `path` to "<its name>.rejected-<UTC time>" in the same folder, adding "-1", "-2", ...
// when that name is taken, and never replacing an existing entry. Answers the new name.
Result<std::string> set_aside_rejected(const std::filesystem::path& path);

}  // namespace kiv::config
