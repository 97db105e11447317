#pragma once
// The desktop's known folders (XDG base directories and the user's documents folder).
// Each answers "unknown path" when the folder cannot be determined.

#include <filesystem>

#include "base/env.h"
#include "base/result.h"

namespace kiv {

inline constexpr const char* kUnknownPathText = "unknown path";

// $XDG_CONFIG_HOME, else $HOME/.config (roaming application data).
Result<std::filesystem::path> config_home(const Env& env);
// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> data_home(const Env& env);
// $XDG_CACHE_HOME, else $HOME/.cache.
Result<std::filesystem::path> cache_home(const Env& env);
// XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Documents.
Result<std::filesystem::path> documents_dir(const Env& env);

// The folder that holds the running executable (from /proc/self/exe).
Result<std::filesystem::path> executable_dir();

}  // namespace kiv
