#pragma once
// The running transcript ("[MIC] Hello there. [SYSTEM] Hi. "), its word cap, and the plain-text
// copy that is rewritten in the user's documents folder after every appended chunk.
//
// Lock order: the transcript's mutex is always the innermost lock. It is held only to copy or
// change the text, never during a transcription, a request or a file write.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/result.h"
// The transcript's users trim chunks with the shared white-space rules.
#include "base/unicode_text.h"

namespace kiv::audio {

// ---- Limits and names of the transcript
// ------------------------------------------------------------
inline constexpr std::size_t kTranscriptWordCap = 93'500;
inline constexpr const char* kDebugFolderName = "Tesmara";
inline constexpr const char* kDebugFileName = "transcript_debug.txt";
// The transcript is a private conversation: the folder and the file are the owner's alone.
inline constexpr unsigned kDebugFolderMode = 0700;
inline constexpr unsigned kDebugFileMode = 0600;
inline constexpr const char* kDebugTimeFormat = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* kTextNoDocuments = "Could not find Documents directory";
inline constexpr const char* kTextCreateFolderFailed = "Failed to create Tesmara directory: ";
inline constexpr const char* kTextFolderOfAnother = "the folder belongs to another account";
inline constexpr const char* kTextFolderIsLink = "the folder is a symbolic link";
inline constexpr const char* kTextDebugCopyRefused = "Transcript debug file not written: ";

// The shared transcript cell: the recorder and every transcription thread hold a reference.
struct Transcript {
  std::mutex mutex;
  std::string text;

  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

// Appends "[label] text " and keeps only the last kTranscriptWordCap words when the transcript
// grows beyond it (the kept words are then joined by single blanks, plus one trailing blank).
void append_transcript(Transcript& transcript, std::string_view text, std::string_view label);

// "=== Transcript Debug - <local time> ===\n" + transcript + "\n\n".
std::string format_transcript_debug(const std::string& transcript, std::string_view timestamp);

// Rewrites the debug file from the transcript. A blank transcript writes nothing; every failure
// is silent. The file is replaced atomically, so a reader never sees half of it.
void write_transcript_debug(const Env& env, Transcript& transcript);

// The debug file's path; creates its folder on the way (mode 0700, also set on an existing one).
Result<std::filesystem::path> transcript_debug_path(const Env& env);

}  // namespace kiv::audio
