#include "base/known_folders.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

namespace kiv {
namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_var(const Env& env, const std::string& name) {
  auto value = env.get(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

Result<fs::path> xdg_folder(const Env& env, const char* var, const char* home_relative) {
  if (auto dir = absolute_var(env, var)) return *dir;
  if (auto home = absolute_var(env, "HOME")) return *home / home_relative;
  return Err(kUnknownPathText);
}

// Reads XDG_DOCUMENTS_DIR from user-dirs.dirs, a tiny subset of shell: KEY="$HOME/path" or
// KEY="/absolute/path", with backslash escapes inside the quotes. As when the shell reads the
// file, the last assignment wins; lines that do not have this form are skipped. An answer of
// nullopt means the file names no usable folder ("$HOME" itself disables the entry).
std::optional<fs::path> user_dirs_documents(const fs::path& config, const fs::path& home) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR";
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
    i = line.find_first_not_of(" \t", i + key.size());
    if (i == std::string::npos || line[i] != '=') continue;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line[i] != '"') continue;
    ++i;
    bool relative = false;
    if (line.compare(i, 5, "$HOME") == 0) {
      relative = true;
      i += 5;
      if (i < line.size() && line[i] == '/') {
        ++i;
      } else if (i >= line.size() || line[i] != '"') {
        continue;  // "$HOMEX" or an unterminated value
      }
    } else if (i >= line.size() || line[i] != '/') {
      continue;  // relative paths are not allowed
    }
    std::string value;
    bool closed = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    if (relative) {
      found = value.empty() ? std::optional<fs::path>() : home / value;
    } else {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

Result<fs::path> config_home(const Env& env) {
  return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}
Result<fs::path> data_home(const Env& env) {
  return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}
Result<fs::path> cache_home(const Env& env) { return xdg_folder(env, "XDG_CACHE_HOME", ".cache"); }

Result<fs::path> documents_dir(const Env& env) {
  auto home = absolute_var(env, "HOME");
  if (!home) return Err(kUnknownPathText);
  auto config = config_home(env);
  if (config.ok()) {
    if (auto dir = user_dirs_documents(config.value(), *home)) return *dir;
  }
  return *home / "Documents";
}

Result<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return exe.parent_path();
}

}  // namespace kiv
