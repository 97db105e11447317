#include "audio/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "base/debug_text.h"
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

// Set once a refused folder has been reported, until a copy is written again: the copy is
// attempted after every chunk, and one line says enough.
std::atomic<bool> g_refusal_reported{false};

// Creates Documents/Tesmara (and any missing parents) and makes it the owner's alone: the
// transcript is a private conversation. The mode is set explicitly, so neither the umask nor an
// older, more open folder decides who can read it. A folder that is not the user's own, or a link
// in its place, could let another account read the conversation or choose where it is written:
// it is refused, and `refused` is set.
Result<fs::path> private_debug_folder(const Env& env, bool& refused) {
  refused = false;
  const auto documents = documents_dir(env);
  if (!documents) return Err(kTextNoDocuments);
  const fs::path folder = *documents / kDebugFolderName;
  const auto failed = [](const std::string& why) {
    return Err(std::string(kTextCreateFolderFailed) + why);
  };
  std::error_code ec;
  fs::create_directories(*documents, ec);
  if (ec) return failed(os_error_text(ec.value()));
  if (::mkdir(folder.c_str(), kDebugFolderMode) != 0 && errno != EEXIST) {
    return failed(os_error_text(errno));
  }
  const auto owner = restrict_own_folder(folder, kDebugFolderMode);
  if (!owner) return failed(owner.error());
  if (*owner == FolderOwner::kSelf) return folder;
  refused = true;
  return failed(*owner == FolderOwner::kLink ? kTextFolderIsLink : kTextFolderOfAnother);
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
  // Failures are deliberately silent, but for a refused folder: the debug file is a convenience
  // copy, and the user learns only that way why it stopped being written.
  bool refused = false;
  const auto folder = private_debug_folder(env, refused);
  if (!folder) {
    if (refused && !g_refusal_reported.exchange(true)) {
      std::fprintf(stderr, "%s%s\n", kTextDebugCopyRefused, debug_escape(folder.error()).c_str());
    }
    return;
  }
  const Status written = write_file_atomically(
      *folder / kDebugFileName, format_transcript_debug(copy, local_timestamp()), kDebugFileMode);
  if (written) g_refusal_reported = false;
}

Result<fs::path> transcript_debug_path(const Env& env) {
  bool refused = false;
  const auto folder = private_debug_folder(env, refused);
  if (!folder) return Err(folder.error());
  return *folder / kDebugFileName;
}

}  // namespace kiv::audio
