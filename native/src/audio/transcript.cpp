#include "audio/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "base/file_write.h"
#include "base/known_folders.h"
#include "base/os_error.h"

namespace kiv::audio {
namespace fs = std::filesystem;

namespace {

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  const std::size_t length = std::strftime(buffer, sizeof buffer, kDebugTimeFormat, &local);
  return std::string(buffer, length);
}

// Creates Documents/Tesmara (and any missing parents) and makes it the owner's alone: the
// transcript is a private conversation. The mode is set explicitly, so neither the umask nor an
// older, more open folder decides who can read it.
Result<fs::path> private_debug_folder(const Env& env) {
  const auto documents = documents_dir(env);
  if (!documents) return Err(kTextNoDocuments);
  const fs::path folder = *documents / kDebugFolderName;
  std::error_code ec;
  fs::create_directories(*documents, ec);
  if (ec) return Err(std::string(kTextCreateFolderFailed) + os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), kDebugFolderMode) != 0 && errno != EEXIST) {
    return Err(std::string(kTextCreateFolderFailed) + os_error_text(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return Err(std::string(kTextCreateFolderFailed) + os_error_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    // A link the user placed stays as it is; anything else cannot hold the file.
    if (S_ISLNK(info.st_mode) && fs::is_directory(folder, ec)) return folder;
    return Err(std::string(kTextCreateFolderFailed) + os_error_text(ENOTDIR));
  }
  // Only the owner may change the mode; a folder of another account is left alone.
  if ((info.st_mode & 07777) != kDebugFolderMode && info.st_uid == ::geteuid()) {
    (void)::chmod(folder.c_str(), kDebugFolderMode);
  }
  return folder;
}

}  // namespace

void append_transcript(Transcript& transcript, std::string_view text, std::string_view label) {
  std::lock_guard lock(transcript.mutex);
  std::string& all = transcript.text;
  all.reserve(all.size() + label.size() + text.size() + 4);
  all += '[';
  all += label;
  all += "] ";
  all += text;
  all += ' ';
  const auto words = split_white_space(all);
  if (words.size() <= kTranscriptWordCap) return;
  std::string kept;
  kept.reserve(all.size());
  for (std::size_t i = words.size() - kTranscriptWordCap; i < words.size(); ++i) {
    kept += words[i];
    kept += ' ';
  }
  all = std::move(kept);
}

std::string format_transcript_debug(const std::string& transcript, std::string_view timestamp) {
  std::string content;
  content.reserve(transcript.size() + 64);
  content += "=== Transcript Debug - ";
  content += timestamp;
  content += " ===\n";
  content += transcript;
  content += "\n\n";
  return content;
}

void write_transcript_debug(const Env& env, Transcript& transcript) {
  const std::string copy = transcript.snapshot();
  if (trim_white_space(copy).empty()) return;
  // Failures are deliberately silent: the debug file is a convenience copy.
  const auto folder = private_debug_folder(env);
  if (!folder) return;
  (void)write_file_atomically(*folder / kDebugFileName,
                              format_transcript_debug(copy, local_timestamp()), kDebugFileMode);
}

Result<fs::path> transcript_debug_path(const Env& env) {
  const auto folder = private_debug_folder(env);
  if (!folder) return Err(folder.error());
  return *folder / kDebugFileName;
}

}  // namespace kiv::audio
