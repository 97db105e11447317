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

// Reads XDG_DOCUMENTS_DIR="$HOME/..." from user-dirs.dirs; the format is a tiny subset of shell.
std::optional<fs::path> user_dirs_documents(const fs::path& config, const fs::path& home) {
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
    if (value.rfind("$HOME", 0) == 0) return std::nullopt;  // $HOME itself is no documents folder
    if (!value.empty() && value[0] == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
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
