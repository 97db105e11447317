// The settings store. Every read opens and decodes config.json anew; every change reads the file,
// changes one field and writes the whole record back through a temporary file that is renamed
// over config.json, so a reader on another thread sees either the old or the new file, never a
// part of one.
#include "core/config.h"

#include "base/debug_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "base/known_folders.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/config_codec.h"
#include "core/secret_store.h"

namespace kiv::config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFileName = "config.json";
constexpr const char* kTempSuffix = ".tmp-XXXXXX";
constexpr const char* kRejectedInfix = ".rejected-";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// A settings file this large is not one we wrote; it is treated as unusable rather than read
// into memory.
constexpr std::size_t kMaxConfigBytes = 64u << 20;
constexpr int kMaxRejectedNames = 100;

// The folder with all missing parents; new folders are private to the user.
Status create_folders(const fs::path& dir) {
  // Every read computes the path, so the common case (the folder is there) costs one call.
  struct stat existing {};
  if (::stat(dir.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), kFolderMode) == 0) continue;
    const int err = errno;
    if (err != EEXIST) return Err(os_error_text(err));
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) return Err(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return Err(os_error_text(ENOTDIR));
  }
  return {};
}

Result<fs::path> settings_folder(const App& app) {
  auto home = config_home(app.env);
  if (!home.ok()) return std::move(home).take_error();
  fs::path dir = home.value() / kAppIdentifier;
  Status made = create_folders(dir);
  if (!made.ok()) return std::move(made).take_error();
  return dir;
}

// What is at the path of config.json.
struct FileContent {
  enum class Kind {
    kMissing,     // nothing there
    kUnreadable,  // not a regular file, or it cannot be read
    kText,        // `text` holds the whole content
  };
  Kind kind = Kind::kMissing;
  std::string text;
};

FileContent read_settings_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {errno == ENOENT ? FileContent::Kind::kMissing : FileContent::Kind::kUnreadable, {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxConfigBytes) {
    ::close(fd);
    return {FileContent::Kind::kUnreadable, {}};
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {FileContent::Kind::kUnreadable, {}};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) {
      ::close(fd);
      return {FileContent::Kind::kUnreadable, {}};
    }
  }
  ::close(fd);
  return {FileContent::Kind::kText, std::move(text)};
}

// The record as stored (the key in its stored form), or an error when the content is unusable.
Result<Config> decode_stored(const FileContent& content) {
  if (content.kind != FileContent::Kind::kText) return Err("no settings file");
  if (!is_valid_utf8(content.text)) return Err("the settings file is not UTF-8");
  return decode_config_text(content.text);
}

Status write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(os_error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A temporary file in `dir` holding `text`, flushed to disk. Answers its path.
Result<fs::path> write_temp_file(const fs::path& dir, const std::string& text) {
  std::string temp = (dir / (std::string(kConfigFileName) + kTempSuffix)).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Err(os_error_text(errno));
  Status status;
  if (::fchmod(fd, kFileMode) != 0) status = Err(os_error_text(errno));
  if (status.ok()) status = write_all(fd, text);
  if (status.ok() && ::fsync(fd) != 0) status = Err(os_error_text(errno));
  if (::close(fd) != 0 && status.ok()) status = Err(os_error_text(errno));
  if (!status.ok()) {
    ::unlink(temp.c_str());
    return std::move(status).take_error();
  }
  return fs::path(temp);
}

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Moves a file that failed to decode out of the way under a name of its own, so that a hand
// edit with one mistake is not lost when the save replaces it.
Status set_aside_rejected(const fs::path& dir, const fs::path& path) {
  const std::string base = std::string(kConfigFileName) + kRejectedInfix + utc_timestamp();
  for (int attempt = 0; attempt < kMaxRejectedNames; ++attempt) {
    std::string name = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    const fs::path target = dir / name;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      std::fprintf(stderr, "Config: %s could not be decoded and was set aside as %s\n",
                   kConfigFileName, name.c_str());
      return {};
    }
    if (errno != EEXIST) return Err(os_error_text(errno));
  }
  return Err(os_error_text(EEXIST));
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename is already visible to every reader
  ::close(fd);
}

std::string stored_debug(const std::optional<bool>& value) {
  if (!value) return "None";
  return std::string("Some(") + (*value ? "true" : "false") + ")";
}

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

template <class Setter>
Status change_one(const App& app, Setter set) {
  Config config = load_config(app);
  set(config);
  return save_config(app, config);
}

}  // namespace

Config default_config() {
  Config c;
  c.downsample_screenshots = true;
  c.groq_model = DEFAULT_GROQ_MODEL;
  c.enable_screenshots = true;
  c.rag_enabled = false;
  return c;
}

std::string debug_outcome(const Status& status) {
  if (status.ok()) return "Ok(())";
  return "Err(" + debug_quote(status.error()) + ")";
}

Result<fs::path> config_path(const App& app) {
  auto dir = settings_folder(app);
  if (!dir.ok()) return std::move(dir).take_error();
  return dir.value() / kConfigFileName;
}

Config load_config(const App& app) {
  auto dir = settings_folder(app);
  if (!dir.ok()) return default_config();
  auto decoded = decode_stored(read_settings_file(dir.value() / kConfigFileName));
  if (!decoded.ok()) return default_config();
  Config config = std::move(decoded.value());
  if (config.groq_api_key) {
    auto stored = secret::key_protector_for(app.env, dir.value()).read(*config.groq_api_key);
    using Kind = secret::StoredKey::Kind;
    if (stored.kind == Kind::kUnreadable ||
        (stored.kind == Kind::kProtected && !is_valid_utf8(stored.key))) {
      // A sealed key that cannot be opened now reads as no key; save_config keeps its stored
      // form so it is usable again once the keyring is unlocked.
      config.groq_api_key.reset();
    } else {
      config.groq_api_key = std::move(stored.key);
    }
  }
  return config;
}

Status save_config(const App& app, const Config& config) {
  auto dir_result = settings_folder(app);
  if (!dir_result.ok()) return std::move(dir_result).take_error();
  const fs::path& dir = dir_result.value();
  const fs::path path = dir / kConfigFileName;

  const FileContent current = read_settings_file(path);
  auto current_record = decode_stored(current);
  const bool rejected = current.kind == FileContent::Kind::kText && !current_record.ok();

  Config stored = config;
  if (config.groq_api_key) {
    auto sealed = secret::key_protector_for(app.env, dir).protect(*config.groq_api_key);
    if (!sealed.ok()) return std::move(sealed).take_error();
    stored.groq_api_key = std::move(sealed.value());
  } else if (current_record.ok() && current_record->groq_api_key &&
             secret::has_blob_marker(*current_record->groq_api_key)) {
    // The record has no key because the stored one could not be opened (a locked keyring, say):
    // keep it exactly as it is rather than lose it.
    stored.groq_api_key = current_record->groq_api_key;
  }

  auto temp = write_temp_file(dir, encode_config_text(stored));
  if (!temp.ok()) return std::move(temp).take_error();
  if (rejected) {
    Status aside = set_aside_rejected(dir, path);
    if (!aside.ok()) {
      ::unlink(temp->c_str());
      return aside;
    }
  }
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return Err(os_error_text(err));
  }
  sync_folder(dir);
  return {};
}

bool load_rag_enabled(const App& app) {
  const Config config = load_config(app);
  const bool enabled = config.rag_enabled.value_or(false);
  print_line(std::string("Config: load_rag_enabled returning: ") + (enabled ? "true" : "false") +
             " (from config.rag_enabled: " + stored_debug(config.rag_enabled) + ")");
  return enabled;
}

std::string get_groq_model(const App& app) {
  return load_config(app).groq_model.value_or(DEFAULT_GROQ_MODEL);
}
std::optional<std::string> get_salesforce_client_id(const App& app) {
  return load_config(app).salesforce_client_id;
}
std::optional<std::string> get_hubspot_client_id(const App& app) {
  return load_config(app).hubspot_client_id;
}
std::optional<std::string> get_zoho_client_id(const App& app) {
  return load_config(app).zoho_client_id;
}
std::optional<std::string> get_dynamics_tenant_id(const App& app) {
  return load_config(app).dynamics_tenant_id;
}
std::optional<std::string> get_dynamics_client_id(const App& app) {
  return load_config(app).dynamics_client_id;
}
std::optional<std::string> get_crm_provider(const App& app) {
  return load_config(app).crm_provider;
}
std::optional<std::string> get_crm_object_type(const App& app) {
  return load_config(app).crm_object_type;
}

Status save_custom_prompt(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.custom_prompt = value; });
}
Status save_groq_model(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.groq_model = value; });
}
Status save_salesforce_client_id(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.salesforce_client_id = value; });
}
Status save_hubspot_client_id(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.hubspot_client_id = value; });
}
Status save_zoho_client_id(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.zoho_client_id = value; });
}
Status save_dynamics_tenant_id(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.dynamics_tenant_id = value; });
}
Status save_dynamics_client_id(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.dynamics_client_id = value; });
}
Status save_crm_provider(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.crm_provider = value; });
}
Status save_crm_object_type(const App& app, const std::string& value) {
  return change_one(app, [&](Config& c) { c.crm_object_type = value; });
}

Status save_rag_enabled(const App& app, bool value) {
  Config config = load_config(app);
  print_line(std::string("Config: save_rag_enabled called with enabled: ") +
             (value ? "true" : "false") +
             ", current config.rag_enabled: " + stored_debug(config.rag_enabled));
  config.rag_enabled = value;
  print_line("Config: after setting, config.rag_enabled: " + stored_debug(config.rag_enabled));
  Status status = save_config(app, config);
  print_line("Config: save_config result: " + debug_outcome(status));
  return status;
}

}  // namespace kiv::config
