// The settings store. Every read opens and decodes config.json anew; every change reads the file,
// changes one field and writes the whole record back through a temporary file that is renamed
// over config.json (or over the file a link there points at), so a reader on another thread sees
// either the old or the new file, never a part of one. Whatever stands in the way and cannot be
// used (text that fails to decode, a FIFO, a device, an oversized file, a file of another account)
// is first set aside.
#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/account_write.h"
#include "base/debug_text.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/known_folders.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/config_codec.h"
#include "core/rejected_file.h"
#include "core/secret_store.h"

namespace kiv::config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigFileName = "config.json";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr const char* kSetAsideNotice = "Config: %s could not be %s and was set aside as %s\n";

// What the folder that holds the settings folder (or what a link there leads to) allows, from a
// look at it.
struct HolderLook {
  // Why nothing in the folder may be used as the settings folder, if nothing may.
  const char* refusal = nullptr;
  // Other accounts may write to the folder, but its sticky bit keeps them from renaming or
  // removing entries they do not own (as in /tmp): only an entry of the user's own is used there.
  bool shared = false;
};

// Another account could move its own folder into the place of the user's settings folder in a
// folder that it owns, or that it may write to, at any moment between two looks, so a settings
// folder there is refused whatever it looks like now. root's folders count as the user's, as for
// the owner of the settings folder itself. The account database is only walked when the group
// may write, so the common private folder costs nothing more than the look.
HolderLook look_at_holder(const struct stat& folder) {
  const uid_t user = ::geteuid();
  if (owned_by_another_account(folder, user)) return {kTextInFolderOfAnother, false};
  if (!others_may_write(folder, user)) return {};
  if ((folder.st_mode & S_ISVTX) == 0) return {kTextInFolderOthersWrite, false};
  return {nullptr, true};
}

// Why the settings folder may not be made or used in the folder `home`, if it may not; otherwise
// it is made there when missing. `home` is made first when it is missing, with all its missing
// parents; new folders are private to the user. It is looked at on an opened descriptor (a link
// to it is followed: a ~/.config that is a link is common), and the settings folder is made
// through that descriptor, so nothing is ever made in a folder that was refused. It is made apart
// from the parents of `home`, so that whatever already has its name is looked at afterwards
// rather than failing the creation with the system's terse text.
Result<std::optional<const char*>> refusal_of_home(const fs::path& home) {
  int holder = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (holder < 0 && errno == ENOENT) {
    // Settings are read on every use, so the look for the folder is the open itself.
    Status made = create_folders(home, kFolderMode);
    if (!made.ok()) return std::move(made).take_error();
    holder = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (holder < 0) return Err(os_error_text(errno));
  Result<std::optional<const char*>> refusal{std::nullopt};
  struct stat st {};
  if (::fstat(holder, &st) != 0) {
    refusal = Err(os_error_text(errno));
  } else if (const HolderLook look = look_at_holder(st); look.refusal != nullptr) {
    refusal = {look.refusal};
  } else if (::mkdirat(holder, kAppIdentifier, kFolderMode) != 0 && errno != EEXIST) {
    refusal = Err(os_error_text(errno));
  } else if (look.shared) {
    // The entry's own owner counts, a link's too: in a shared folder whoever made an entry may
    // replace it, and only the user's own entry stays the user's. The look comes after the
    // mkdir, so an entry that another account made in the meantime is seen.
    if (::fstatat(holder, kAppIdentifier, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      refusal = Err(os_error_text(errno));
    } else if (st.st_uid != ::geteuid()) {
      refusal = {kTextFolderOfAnother};
    }
  }
  ::close(holder);
  return refusal;
}

// Why the folder `target` that a link at the settings folder's name leads to may not be used, if
// it may not: the folder that holds it must be as safe a place as one that holds the settings
// folder itself, or another account could move its own folder into the target's place. The holder
// is found from the link's full resolution, as every later use resolves it.
Result<std::optional<const char*>> refusal_of_link_target(const fs::path& link,
                                                          const struct stat& target) {
  char* real = ::realpath(link.c_str(), nullptr);
  if (real == nullptr) return Err(os_error_text(errno));
  const fs::path holder = fs::path(real).parent_path();
  std::free(real);
  struct stat st {};
  if (::stat(holder.c_str(), &st) != 0) return Err(os_error_text(errno));
  const HolderLook look = look_at_holder(st);
  if (look.refusal != nullptr) return {look.refusal};
  if (look.shared && target.st_uid != ::geteuid()) return {kTextFolderOfAnother};
  return {std::nullopt};
}

// Why the settings folder `dir`, which exists, may not be used, if it may not; a real folder of
// the user's own is made private to the user on the way. The folder holds the settings, the key
// file and, for an installed program, the ".env" that decides where the CRM sign-in sends its
// code: one that another account owns could hand the user that account's settings and
// addresses, so only a folder of the user's own is used. A link there is the user's own doing
// (the folder above it has been looked at), so it may lead to a folder of the user's own in a
// place as safe; that folder is used as it is and not changed.
Result<std::optional<const char*>> refusal_of_folder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) {
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {kTextNotAFolder};
    if (st.st_uid != ::geteuid()) return {kTextFolderOfAnother};
    return refusal_of_link_target(dir, st);
  }
  if (!S_ISDIR(st.st_mode)) return {kTextNotAFolder};
  auto owner = restrict_own_folder(dir, kFolderMode);
  if (!owner.ok()) return std::move(owner).take_error();
  switch (owner.value()) {
    case FolderOwner::kSelf:
      return {std::nullopt};
    case FolderOwner::kOther:
      return {kTextFolderOfAnother};
    case FolderOwner::kLink:
      // Put there since the look above; what it leads to is looked at on the next use.
      break;
  }
  return {kTextNotAFolder};
}

// The settings folder with all missing parents. New folders are private to the user, and so is
// the settings folder itself on every use, also when an older version or the user left it open.
// `refused` is set when the folder is there but may not be used.
Result<fs::path> settings_folder(const App& app, bool* refused = nullptr) {
  auto home = config_home(app.env);
  if (!home.ok()) return std::move(home).take_error();
  fs::path dir = home.value() / kAppIdentifier;
  auto refusal = refusal_of_home(home.value());
  if (refusal.ok() && !refusal.value()) refusal = refusal_of_folder(dir);
  if (!refusal.ok()) return std::move(refusal).take_error();
  if (!refusal.value()) return dir;
  if (refused != nullptr) *refused = true;
  return Err(kTextSettingsFolder + debug_escape(repair_utf8(dir.string())) + *refusal.value());
}

// What is at the path of config.json.
struct FileContent {
  enum class Kind {
    kMissing,     // nothing there
    kUnreadable,  // not a regular file, or it cannot be read
    kForeign,     // a file of another account, or a link of one or to one; never read
    kText,        // `text` holds the whole content
  };
  Kind kind = Kind::kMissing;
  std::string text;
};

// config.json opened for reading, or what it is when it may not be read.
struct OpenedFile {
  FileContent::Kind kind = FileContent::Kind::kMissing;
  int fd = -1;  // open, and the caller's to close, only when `kind` is kText
};

// Opens config.json (links are followed) when it is a regular file that no other account owns.
// The folder is the user's own and private by now, but another account may have put a file (or a
// link) there while it was open, and its settings would then decide where the sign-in sends its
// code; the owner is checked on the descriptor that is read, so nothing put in place after a look
// is read. Nothing that is not a regular file is opened, so a FIFO cannot hold the caller up.
OpenedFile open_settings_file(const fs::path& path) {
  using Kind = FileContent::Kind;
  const uid_t user = ::geteuid();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {errno == ENOENT ? Kind::kMissing : Kind::kUnreadable};
  }
  if (S_ISLNK(st.st_mode)) {
    if (owned_by_another_account(st, user)) return {Kind::kForeign};
    // A link that points nowhere is something all the same, and is kept like any unusable file.
    if (::stat(path.c_str(), &st) != 0) return {Kind::kUnreadable};
  }
  if (owned_by_another_account(st, user)) return {Kind::kForeign};
  if (!S_ISREG(st.st_mode)) return {Kind::kUnreadable};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {errno == ENOENT ? Kind::kMissing : Kind::kUnreadable};
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || owned_by_another_account(st, user)) {
    ::close(fd);
    return {looked ? Kind::kForeign : Kind::kUnreadable};
  }
  return {Kind::kText, fd};
}

FileContent read_settings_file(const fs::path& path) {
  const OpenedFile opened = open_settings_file(path);
  if (opened.kind != FileContent::Kind::kText) return {opened.kind, {}};
  FileRead read = read_open_file(opened.fd, kMaxConfigBytes);
  ::close(opened.fd);
  if (read.outcome != FileReadOutcome::kText) return {FileContent::Kind::kUnreadable, {}};
  return {FileContent::Kind::kText, std::move(read.text)};
}

// The record as stored (the key in its stored form), or an error when the content is unusable.
Result<Config> decode_stored(const FileContent& content) {
  if (content.kind != FileContent::Kind::kText) return Err("no settings file");
  if (!is_valid_utf8(content.text)) return Err("the settings file is not UTF-8");
  return decode_config_text(content.text);
}

// Where a save puts the new content: when config.json is a symbolic link that ends at a regular
// file, that file (so the link stays and its target is what changes); otherwise config.json.
Result<fs::path> write_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Err(os_error_text(errno));
  fs::path target(real);
  std::free(real);
  return target;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves an unusable file out of the way under a name of its own, so that a hand edit with one
// mistake is not lost when the save replaces it. Answers the name to show for it.
Result<std::string> set_aside(const fs::path& settings_dir, const fs::path& target) {
  auto name = set_aside_rejected(target);
  if (!name.ok()) return std::move(name).take_error();
  // A link's target may lie in another folder; then the whole new path is named.
  const std::string shown = target.parent_path() == settings_dir
                                ? name.value()
                                : (target.parent_path() / name.value()).string();
  return debug_escape(shown);
}

std::string stored_debug(const std::optional<bool>& value) {
  if (!value) return "None";
  return std::string("Some(") + (*value ? "true" : "false") + ")";
}

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

template <class Setter>
Status change_one(const App& app, Setter set) {
  Config config = load_config(app, SealedKey::kLeave);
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

std::optional<std::string> settings_folder_notice(const App& app) {
  bool refused = false;
  auto dir = settings_folder(app, &refused);
  if (refused) {
    return kTextSettingsFolderNoticePrefix + dir.error() + kTextSettingsFolderNoticeSuffix;
  }
  if (!dir.ok()) return std::nullopt;
  // Only opened, never read: a file of another account is not, and one of the user's is read
  // when a setting is needed.
  const OpenedFile opened = open_settings_file(dir.value() / kConfigFileName);
  if (opened.fd >= 0) ::close(opened.fd);
  if (opened.kind != FileContent::Kind::kForeign) return std::nullopt;
  return kTextForeignConfigNoticePrefix + debug_escape(repair_utf8(dir.value().string())) +
         kTextForeignConfigNoticeSuffix;
}

Config load_config(const App& app, SealedKey sealed_key) {
  auto dir = settings_folder(app);
  if (!dir.ok()) return default_config();
  auto decoded = decode_stored(read_settings_file(dir.value() / kConfigFileName));
  if (!decoded.ok()) return default_config();
  Config config = std::move(decoded.value());
  if (config.groq_api_key && sealed_key == SealedKey::kLeave &&
      secret::has_blob_marker(*config.groq_api_key)) {
    config.groq_api_key.reset();
  } else if (config.groq_api_key) {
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
  // A file of another account is replaced in the settings folder itself, never written through a
  // link that leads to it (or that another account made).
  const bool foreign = current.kind == FileContent::Kind::kForeign;
  auto target_result = foreign ? Result<fs::path>(path) : write_target(path);
  if (!target_result.ok()) return std::move(target_result).take_error();
  const fs::path& target = target_result.value();

  auto current_record = decode_stored(current);
  // Whatever is there and unusable is kept under another name; a folder is left alone, and the
  // rename below then fails with the system's text.
  const char* failure = nullptr;
  if (current.kind == FileContent::Kind::kText && !current_record.ok()) failure = "decoded";
  if (current.kind == FileContent::Kind::kUnreadable && !is_folder(target)) failure = "read";

  Config stored = config;
  if (config.groq_api_key) {
    auto sealed = secret::key_protector_for(app.env, dir).protect(*config.groq_api_key);
    // When the file already holds this very key in plain text and it cannot be protected now,
    // the stored string is kept as it is rather than refuse a change to some other setting; a
    // later save protects it.
    const bool kept_as_stored = current_record.ok() &&
                                current_record->groq_api_key == config.groq_api_key &&
                                !secret::has_blob_marker(*config.groq_api_key);
    if (sealed.ok()) {
      stored.groq_api_key = std::move(sealed.value());
    } else if (!kept_as_stored) {
      return std::move(sealed).take_error();
    }
  } else if (current_record.ok() && current_record->groq_api_key &&
             secret::has_blob_marker(*current_record->groq_api_key)) {
    // The record has no key because the stored one was left sealed by a read that did not need
    // it, or could not be opened (a locked or silent keyring, say): keep it exactly as it is
    // rather than lose it.
    stored.groq_api_key = current_record->groq_api_key;
  }

  // The new content is whole on disk before anything unusable is moved out of its way.
  auto temp = TempFile::create(target, kFileMode);
  if (!temp.ok()) return std::move(temp).take_error();
  if (Status written = temp->write(encode_config_text(stored)); !written.ok()) return written;
  if (Status synced = temp->sync(); !synced.ok()) return synced;
  if (foreign || failure != nullptr) {
    auto shown = set_aside(dir, target);
    if (!shown.ok()) return std::move(shown).take_error();
    if (foreign) {
      std::fprintf(stderr, kTextForeignConfigSetAside, shown->c_str());
    } else {
      std::fprintf(stderr, kSetAsideNotice, kConfigFileName, failure, shown->c_str());
    }
  }
  return temp->commit(target);
}

bool load_rag_enabled(const App& app) {
  const Config config = load_config(app, SealedKey::kLeave);
  const bool enabled = config.rag_enabled.value_or(false);
  print_line(std::string("Config: load_rag_enabled returning: ") + (enabled ? "true" : "false") +
             " (from config.rag_enabled: " + stored_debug(config.rag_enabled) + ")");
  return enabled;
}

std::string get_groq_model(const App& app) {
  return load_config(app, SealedKey::kLeave).groq_model.value_or(DEFAULT_GROQ_MODEL);
}
std::optional<std::string> get_salesforce_client_id(const App& app) {
  return load_config(app, SealedKey::kLeave).salesforce_client_id;
}
std::optional<std::string> get_hubspot_client_id(const App& app) {
  return load_config(app, SealedKey::kLeave).hubspot_client_id;
}
std::optional<std::string> get_zoho_client_id(const App& app) {
  return load_config(app, SealedKey::kLeave).zoho_client_id;
}
std::optional<std::string> get_dynamics_tenant_id(const App& app) {
  return load_config(app, SealedKey::kLeave).dynamics_tenant_id;
}
std::optional<std::string> get_dynamics_client_id(const App& app) {
  return load_config(app, SealedKey::kLeave).dynamics_client_id;
}
std::optional<std::string> get_crm_provider(const App& app) {
  return load_config(app, SealedKey::kLeave).crm_provider;
}
std::optional<std::string> get_crm_object_type(const App& app) {
  return load_config(app, SealedKey::kLeave).crm_object_type;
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
  Config config = load_config(app, SealedKey::kLeave);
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
