// The provider table, the ".env" overlay and the variables the CRM sign-in reads.
#include "crm/providers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/account_write.h"
#include "base/debug_text.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace kiv::crm {

namespace fs = std::filesystem;

namespace {

// Names, limits and texts of this file, in one place.
constexpr const char* kEnvFileName = ".env";
constexpr const char* kResourcesFolderName = "resources";
// A ".env" file holds a handful of short assignments; anything this large is not one.
constexpr std::size_t kMaxEnvFileBytes = 1u << 20;
constexpr std::uint32_t kMaxPort = 65535;

constexpr const char* kLoopbackPortVariable = "LOOPBACK_PORT";
constexpr const char* kRedirectUriVariable = "REDIRECT_URI";
constexpr const char* kSfScopesVariable = "SF_SCOPES";
constexpr const char* kDefaultRedirectPrefix = "http://localhost:";
constexpr const char* kDefaultRedirectSuffix = "/oauth/callback";

constexpr const char* kTextAttempting = "Attempting to load .env file...";
constexpr const char* kTextCurrentDirectory = "Current directory: ";
constexpr const char* kTextWorkingFolderUnknown = "unknown (the working folder could not be read)";
constexpr const char* kTextPathFailed = "Failed to determine .env path: ";
constexpr const char* kTextExeFolderUnknown = "the executable's folder is unknown";
constexpr const char* kTextLookingAt = "Looking for .env file at: ";
constexpr const char* kTextLoaded = "✅ Successfully loaded .env from: ";
constexpr const char* kTextLoadFailed = "❌ Failed to load .env from: ";
constexpr const char* kTextFallbackLoaded = "✅ Loaded .env by the fallback search from: ";
constexpr const char* kTextFallbackFailed = "❌ Loading .env by the fallback search failed: ";
constexpr const char* kTextFallbackNothing =
    "no .env file in the working folder or any folder above it";
constexpr const char* kTextNotRegular = "not a regular file";
constexpr const char* kTextTooLarge = "the file is too large for a .env file";
constexpr const char* kTextRefused = "❌ Passed over .env at: ";
constexpr const char* kReasonLink = "it is a symbolic link";
constexpr const char* kReasonNotRegular = "it is not a regular file";
constexpr const char* kReasonOwner = "it belongs to another account";
constexpr const char* kReasonWritable = "other accounts can write to it";
constexpr const char* kReasonFolderWritable = "other accounts can write to its folder";
constexpr const char* kReasonFolderOwner = "its folder belongs to another account";
constexpr const char* kReasonSharedFolder =
    "its folder is shared with other accounts and the file is not the user's own";

constexpr const char* kTextReportHeader =
    "Current environment variables after .env loading attempts:";
constexpr const char* kTextSfDebugBegin = "=== DIRECT SF_SCOPES DEBUG ===";
constexpr const char* kTextSfAvailable = "✅ SF_SCOPES is available";
constexpr const char* kTextSfNotAvailable = "❌ SF_SCOPES is NOT available: ";
constexpr const char* kTextSfDebugEnd = "=== END SF_SCOPES DEBUG ===";

constexpr const char* kTextLookingForVariable = "Looking for environment variable: ";
constexpr const char* kTextAvailableContaining = "Available env vars containing '";
constexpr const char* kTextFound = "✅ Successfully found ";
constexpr const char* kTextNotFound = "❌ Failed to find ";
constexpr const char* kTextFoundScopes = "Found scopes: ";
constexpr const char* kTextFailedToFindVariable = "Failed to find environment variable: ";

constexpr const char* kTextReasonNotSet = "environment variable not found";
constexpr const char* kTextReasonNotUnicode = "environment variable was not valid unicode";

// Each line goes out in one write, so lines printed by two threads never interleave mid-way.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A variable name or a path as it may appear in a line: valid UTF-8 with its control characters
// escaped, so an odd name in the environment or on the disk cannot break or forge a line and can
// still be read whole.
std::string printable_name(const std::string& name) { return debug_escape(repair_utf8(name)); }

std::string printable_path(const fs::path& path) { return printable_name(path.string()); }

// Why a variable reads as missing: unset, or set to a value that is not valid UTF-8.
std::string missing_reason(const CrmEnvironment& env, const std::string& name) {
  for (const auto& [key, value] : env.all()) {
    if (key == name) return kTextReasonNotUnicode;
  }
  return kTextReasonNotSet;
}

std::string names_containing(const CrmEnvironment& env, const std::string& text) {
  std::string joined;
  for (const auto& [name, value] : env_key_contains_prefix(env, text)) {
    if (!joined.empty()) joined += ", ";
    joined += printable_name(name);
  }
  return joined;
}

// ---- The ".env" reader ----

struct Assignment {
  std::string name;
  std::string value;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_valid_name(std::string_view name) {
  if (name.empty() || !is_name_start(name.front())) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// What may follow a value on its line: nothing, blanks, or a comment after a blank.
bool only_comment_left(std::string_view rest) {
  std::string_view trimmed = trim_blanks(rest);
  if (trimmed.empty()) return true;
  return trimmed.front() == '#' && rest.size() > trimmed.size();
}

// The error names the line and what is wrong with it, never its content: the line may hold a
// secret.
Error line_error(std::size_t line_number, const char* what) {
  return Err("line " + std::to_string(line_number) + " does not parse: " + what);
}

// One assignment, or nothing for a blank or comment line.
Result<std::optional<Assignment>> parse_line(std::string_view line, std::size_t line_number) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view rest = trim_blanks(line);
  if (rest.empty() || rest.front() == '#') return std::optional<Assignment>();
  constexpr std::string_view kExport = "export";
  if (rest.substr(0, kExport.size()) == kExport && rest.size() > kExport.size() &&
      is_blank(rest[kExport.size()])) {
    rest = trim_blanks(rest.substr(kExport.size()));
  }
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return line_error(line_number, "expected NAME=VALUE");
  const std::string_view name = trim_blanks(rest.substr(0, eq));
  if (!is_valid_name(name)) {
    return line_error(line_number, "the name must be letters, digits and underscores");
  }
  const std::string_view after_eq = rest.substr(eq + 1);
  std::string_view raw = after_eq;
  while (!raw.empty() && is_blank(raw.front())) raw.remove_prefix(1);

  std::string value;
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    const char quote = raw.front();
    std::size_t i = 1;
    bool closed = false;
    for (; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == quote) {
        closed = true;
        break;
      }
      // Double quotes take the usual escapes; single quotes take every character literally.
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        const char next = raw[++i];
        switch (next) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '\\':
            value += '\\';
            break;
          case '"':
            value += '"';
            break;
          default:
            value += '\\';
            value += next;
        }
        continue;
      }
      value += c;
    }
    if (!closed) return line_error(line_number, "the quoted value has no closing quote");
    if (!only_comment_left(raw.substr(i + 1))) {
      return line_error(line_number, "unexpected text after the closing quote");
    }
  } else {
    // An unquoted value ends at a comment that follows a blank, and its outer blanks are not
    // part of it; a "#" inside a value ("a#b", or "#b" right after the "=") is kept.
    std::size_t end = after_eq.size();
    for (std::size_t i = 1; i < after_eq.size(); ++i) {
      if (after_eq[i] == '#' && is_blank(after_eq[i - 1])) {
        end = i;
        break;
      }
    }
    value = std::string(trim_blanks(after_eq.substr(0, end)));
  }
  if (!is_valid_utf8(value)) return line_error(line_number, "the value is not valid UTF-8");
  if (value.find('\0') != std::string::npos) {
    return line_error(line_number, "the value holds a NUL character");
  }
  return std::optional<Assignment>(Assignment{std::string(name), std::move(value)});
}

// The assignments of `text` up to the first line that does not parse, and that line's error.
struct Parsed {
  std::vector<Assignment> assignments;
  std::optional<Error> error;
};

Parsed parse_env_text(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  Parsed parsed;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto assignment = parse_line(line, line_number);
    if (!assignment) {
      parsed.error = std::move(assignment).take_error();
      break;
    }
    if (*assignment) parsed.assignments.push_back(std::move(**assignment));
  }
  return parsed;
}

// The text of a file that was read, if it is a regular file of a sensible size.
Result<std::string> env_file_text(FileRead read) {
  switch (read.outcome) {
    case FileReadOutcome::kText:
      return std::move(read.text);
    case FileReadOutcome::kNotRegular:
      return Err(kTextNotRegular);
    case FileReadOutcome::kTooLarge:
      return Err(kTextTooLarge);
    case FileReadOutcome::kFailed:
      break;
  }
  return Err(os_error_text(read.error));
}

// The file system can tell something about the path (following links); a folder counts.
bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder whose ".env" is looked at first.
//
// A build tree (or a copy laid out the same way) has a "resources" folder beside the executable
// and keeps its ".env" there, or failing that beside the executable itself. An installed program
// has no "resources" folder: its executable sits in a shared bin folder that its user usually
// cannot write to and that other programs' files share, so the user's own settings folder is
// looked at first there. A build tree never looks in the settings folder, so a developer's or a
// test's run is not steered by whatever the user of the machine configured for the installed
// program. The executable's own folder stays the last candidate in both cases, where an
// administrator may put a ".env" for every user.
fs::path env_file_folder(const fs::path& exe_dir, const std::optional<fs::path>& config_dir) {
  const fs::path resources = exe_dir / kResourcesFolderName;
  if (has_metadata(resources / kEnvFileName)) return resources;
  std::error_code ec;
  const bool installed = !fs::is_directory(resources, ec);
  if (installed && config_dir && !config_dir->empty() && has_metadata(*config_dir / kEnvFileName)) {
    return *config_dir;
  }
  return exe_dir;
}

// ---- Who may have written a ".env" ----

// An open file descriptor, closed with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Why a ".env" may not be loaded, if it may not. The file decides where the sign-in sends the
// authorization code and the PKCE verifier, and the search upwards passes through folders that
// other accounts may share (a working folder under /tmp); so a file is taken only when no other
// account could have written it or put it there.
std::optional<const char*> refusal_of(const struct stat& file, const struct stat& folder,
                                      uid_t user) {
  if (!S_ISREG(file.st_mode)) return kReasonNotRegular;
  if (owned_by_another_account(file, user)) return kReasonOwner;
  if (others_may_write(file, user)) return kReasonWritable;
  // The owner of a folder may replace any file in it, whatever its mode and sticky bit say, and
  // may open it to everybody at any time.
  if (owned_by_another_account(folder, user)) return kReasonFolderOwner;
  if (others_may_write(folder, user)) {
    // In a sticky folder other accounts can add files but not replace one of the user's.
    if ((folder.st_mode & S_ISVTX) == 0) return kReasonFolderWritable;
    if (file.st_uid != user) return kReasonSharedFolder;
  }
  return std::nullopt;
}

// What a look at one folder's ".env" found.
struct EnvLook {
  enum class Kind {
    kMissing,  // nothing under that name, or the folder cannot be opened: `text` says why
    kFolder,   // a folder named ".env"
    kRefused,  // something that may not be loaded: `reason` says why
    kFound,    // a file that may be loaded: `text` holds its text, or why it could not be read
  };
  Kind kind = Kind::kMissing;
  const char* reason = "";
  Result<std::string> text = std::string();
};

EnvLook missing_file(int error) { return {EnvLook::Kind::kMissing, "", Err(os_error_text(error))}; }
EnvLook refused(const char* reason) { return {EnvLook::Kind::kRefused, reason, std::string()}; }
EnvLook found(Result<std::string> text) { return {EnvLook::Kind::kFound, "", std::move(text)}; }

// Looks at the ".env" in `dir`. The checks are made on the descriptors that are then read (the
// folder, and the file opened without following a link), so the file cannot be swapped for
// another between the check and the read.
EnvLook look_in(const fs::path& dir) {
  Descriptor folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return missing_file(errno);
  struct stat entry {};
  if (::fstatat(folder.get(), kEnvFileName, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return missing_file(errno);
  }
  if (S_ISDIR(entry.st_mode)) return {EnvLook::Kind::kFolder, "", Err(kTextNotRegular)};
  if (S_ISLNK(entry.st_mode)) return refused(kReasonLink);
  // Looked at first, so a device or a FIFO is never opened.
  if (!S_ISREG(entry.st_mode)) return refused(kReasonNotRegular);
  Descriptor file(
      ::openat(folder.get(), kEnvFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ELOOP) return refused(kReasonLink);
    return found(Err(os_error_text(errno)));
  }
  struct stat file_info {};
  struct stat folder_info {};
  if (::fstat(file.get(), &file_info) != 0 || ::fstat(folder.get(), &folder_info) != 0) {
    return found(Err(os_error_text(errno)));
  }
  if (auto reason = refusal_of(file_info, folder_info, ::geteuid())) return refused(*reason);
  return found(env_file_text(read_open_file(file.get(), kMaxEnvFileBytes)));
}

// Loads the text a look found, or answers why there is none.
Status load_looked_at(CrmEnvironment& env, EnvLook& look) {
  if (!look.text) return std::move(look.text).take_error();
  return env.load_text(*look.text);
}

void print_refused(const fs::path& file, const char* reason) {
  print_line(kTextRefused + printable_path(file) + " - " + reason);
}

// Loads the ".env" of the first candidate folder under the rules of the search upwards, and
// prints its line. Answers whether it loaded; when it did not, the search upwards takes over.
bool load_first_candidate(CrmEnvironment& env, const fs::path& dir) {
  const fs::path path = dir / kEnvFileName;
  EnvLook look = look_in(dir);
  if (look.kind == EnvLook::Kind::kRefused) {
    print_refused(path, look.reason);
    return false;
  }
  const Status loaded = load_looked_at(env, look);
  if (loaded) {
    print_line(kTextLoaded + printable_path(path));
    return true;
  }
  print_line(kTextLoadFailed + printable_path(path) + " - " + debug_escape(loaded.error()));
  return false;
}

// Loads the first ".env" from the working folder upwards to the root that is the user's own;
// one that may not be is named with its reason and passed over.
void run_fallback_search(CrmEnvironment& env, const fs::path& working_dir) {
  fs::path dir = working_dir;
  while (!dir.empty()) {
    EnvLook look = look_in(dir);
    const fs::path candidate = dir / kEnvFileName;
    if (look.kind == EnvLook::Kind::kRefused) {
      print_refused(candidate, look.reason);
    } else if (look.kind == EnvLook::Kind::kFound) {
      const Status loaded = load_looked_at(env, look);
      if (loaded) {
        print_line(kTextFallbackLoaded + printable_path(candidate));
      } else {
        print_line(kTextFallbackFailed + debug_escape(loaded.error()));
      }
      return;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = std::move(parent);
  }
  print_line(std::string(kTextFallbackFailed) + kTextFallbackNothing);
}

// One optional "+" and one or more ASCII digits with a value of at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// ---- The provider table ----

std::vector<CrmProvider> crm_provider_table() {
  return {
      {"SALESFORCE", TokenField{"instance_url"}, "SF_CLIENT_ID", "SF_SCOPES", "SF_AUTH_URL",
       "SF_TOKEN_URL", "/services/data/v61.0/sobjects/Contact"},
      {"HUBSPOT", EnvVar{"HS_API_BASE_URL"}, "HS_CLIENT_ID", "HS_SCOPES", "HS_AUTH_URL",
       "HS_TOKEN_URL", "/crm/v3/objects/contacts"},
      {"ZOHO", EnvVar{"ZOHO_API_BASE_URL"}, "ZOHO_CLIENT_ID", "ZOHO_SCOPES", "ZOHO_AUTH_URL",
       "ZOHO_TOKEN_URL", "/crm/v2/Contacts"},
      {"DYNAMICS", EnvVar{"DYN_API_BASE_URL"}, "DYN_CLIENT_ID", "DYN_SCOPES", "DYN_AUTH_URL",
       "DYN_TOKEN_URL", "/api/data/v9.2/contacts"},
  };
}

Result<CrmProvider> find_crm_provider(const std::string& name) {
  // Exact bytes only: a provider name comes from the page's own list, so anything else is a
  // fault to report, not a spelling to guess at.
  for (auto& provider : crm_provider_table()) {
    if (provider.name == name) return std::move(provider);
  }
  return Err(kUnknownProviderText);
}

// ---- The environment ----

CrmEnvironment::CrmEnvironment(Env process) : m_process(std::move(process)) {}

std::optional<std::string> CrmEnvironment::get(const std::string& name) const {
  // A process value that is not valid UTF-8 counts as unset, so a ".env" value may stand in.
  if (auto value = m_process.get(name); value && is_valid_utf8(*value)) return value;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_index.find(name);
  if (found == m_index.end()) return std::nullopt;
  return m_overlay[found->second].second;
}

std::vector<std::pair<std::string, std::string>> CrmEnvironment::all() const {
  // A process value that is not valid UTF-8 may have an overlay value standing in for it, which
  // is then listed in the process value's place.
  std::map<std::string, std::size_t> stand_ins;
  for (const auto& [name, value] : m_process.vars()) {
    if (!is_valid_utf8(value)) stand_ins.emplace(name, 0);
  }
  std::vector<std::pair<std::string, std::string>> overlay;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    overlay = m_overlay;
    for (auto it = stand_ins.begin(); it != stand_ins.end();) {
      const auto found = m_index.find(it->first);
      if (found == m_index.end()) {
        it = stand_ins.erase(it);
      } else {
        (it++)->second = found->second;
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> result;
  result.reserve(m_process.vars().size() + overlay.size());
  std::vector<bool> listed(overlay.size(), false);
  for (const auto& [name, value] : m_process.vars()) {
    std::string shown = value;
    if (const auto stand_in = stand_ins.find(name); stand_in != stand_ins.end()) {
      shown = std::move(overlay[stand_in->second].second);
      listed[stand_in->second] = true;
    }
    result.emplace_back(name, std::move(shown));
  }
  for (std::size_t i = 0; i < overlay.size(); ++i) {
    if (listed[i]) continue;
    auto& [key, value] = overlay[i];
    if (auto process = m_process.get(key); process && is_valid_utf8(*process)) continue;
    result.emplace_back(std::move(key), std::move(value));
  }
  return result;
}

Status CrmEnvironment::load_text(const std::string& text) {
  Parsed parsed = parse_env_text(text);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& assignment : parsed.assignments) {
      if (auto process = m_process.get(assignment.name); process && is_valid_utf8(*process)) {
        continue;
      }
      // The first value of a name wins, within one file and across loads.
      const auto [slot, added] = m_index.try_emplace(assignment.name, m_overlay.size());
      if (!added) continue;
      try {
        m_overlay.emplace_back(std::move(assignment.name), std::move(assignment.value));
      } catch (...) {
        // The index never names a place the list does not have.
        m_index.erase(slot);
        throw;
      }
    }
  }
  if (parsed.error) return std::move(*parsed.error);
  return {};
}

CrmEnvironment& crm_environment(const App& app) {
  // Built once from the start-up snapshot: a value that a ".env" file once added stays for the
  // rest of the process, as a variable set in the environment would.
  static CrmEnvironment environment(app.env);
  return environment;
}

// ---- Loading and the report ----

Status load_env_file(CrmEnvironment& env, const Result<fs::path>& exe_dir,
                     const std::optional<fs::path>& config_dir, const fs::path& working_dir) {
  print_line(kTextAttempting);
  print_line(std::string(kTextCurrentDirectory) + (working_dir.empty()
                                                       ? std::string(kTextWorkingFolderUnknown)
                                                       : printable_path(working_dir)));
  if (!exe_dir) return Err(kTextPathFailed + exe_dir.error());
  if (exe_dir->empty()) return Err(std::string(kTextPathFailed) + kTextExeFolderUnknown);

  const fs::path dir = env_file_folder(*exe_dir, config_dir);
  print_line(kTextLookingAt + printable_path(dir / kEnvFileName));
  // A file that does not load, or may not be loaded, is no failure of the sign-in: the search
  // upwards takes over, and the sign-in goes on with what is set.
  if (!load_first_candidate(env, dir)) run_fallback_search(env, working_dir);
  return {};
}

void report_crm_environment(const CrmEnvironment& env) {
  print_line(kTextReportHeader);
  for (const auto& [name, value] : env.all()) {
    if (name.find("SF") != std::string::npos || name.find("SALESFORCE") != std::string::npos) {
      print_line("  " + printable_name(name));
    }
  }
  print_line(kTextSfDebugBegin);
  if (env.get(kSfScopesVariable)) {
    print_line(kTextSfAvailable);
  } else {
    print_line(kTextSfNotAvailable + missing_reason(env, kSfScopesVariable));
  }
  print_line(kTextSfDebugEnd);
}

std::vector<std::pair<std::string, std::string>> env_key_contains_prefix(const CrmEnvironment& env,
                                                                         const std::string& text) {
  std::vector<std::pair<std::string, std::string>> matches;
  for (auto& entry : env.all()) {
    if (entry.first.find(text) != std::string::npos) matches.push_back(std::move(entry));
  }
  return matches;
}

std::string env_var_prefix(const std::string& scopes_env) {
  for (const char* prefix : {"SF", "HS", "ZOHO", "DYN"}) {
    const std::string with_underscore = std::string(prefix) + "_";
    if (scopes_env.compare(0, with_underscore.size(), with_underscore) == 0) return prefix;
  }
  return "UNKNOWN";
}

std::uint16_t loopback_port(const CrmEnvironment& env) {
  const auto value = env.get(kLoopbackPortVariable);
  if (!value) return kDefaultLoopbackPort;
  return parse_port(*value).value_or(kDefaultLoopbackPort);
}

std::string crm_redirect_uri(const CrmEnvironment& env, std::uint16_t port) {
  if (auto uri = env.get(kRedirectUriVariable)) return *uri;
  return kDefaultRedirectPrefix + std::to_string(port) + kDefaultRedirectSuffix;
}

Result<ProviderEnv> read_provider_env(const CrmEnvironment& env, const CrmProvider& provider) {
  const std::string& scopes_name = provider.scopes_env;
  const std::string prefix = env_var_prefix(scopes_name);
  const std::string available_line =
      kTextAvailableContaining + prefix + "': " + names_containing(env, prefix);
  print_line(kTextLookingForVariable + scopes_name);
  print_line(available_line);
  if (env.get(scopes_name)) {
    print_line(kTextFound + scopes_name);
  } else {
    print_line(kTextNotFound + scopes_name + ": " + missing_reason(env, scopes_name));
  }

  ProviderEnv values;
  if (auto scopes = env.get(scopes_name)) {
    print_line(kTextFoundScopes + scopes_name);
    values.scopes = std::move(*scopes);
  } else {
    print_line(kTextFailedToFindVariable + scopes_name);
    // Listed afresh: the line should show the environment as it is at this moment.
    print_line(kTextAvailableContaining + prefix + "': " + names_containing(env, prefix));
    return Err("Set " + scopes_name + " in .env");
  }
  auto auth_url = env.get(provider.auth_url_env);
  if (!auth_url) return Err("Set " + provider.auth_url_env + " in .env");
  auto token_url = env.get(provider.token_url_env);
  if (!token_url) return Err("Set " + provider.token_url_env + " in .env");
  values.auth_url = std::move(*auth_url);
  values.token_url = std::move(*token_url);
  return values;
}

std::string missing_base_url_error(const std::string& name, const std::string& provider) {
  return "Set " + name + " in .env for " + provider;
}

}  // namespace kiv::crm
