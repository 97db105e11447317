#pragma once
// whisper.cpp behind the transcription thread: one context per thread, a fresh state per chunk.

#include <whisper.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::audio {

inline constexpr const char* kTextModelNotFound = "CRITICAL: Whisper model not found at ";
inline constexpr const char* kTextModelLoadFailed = "CRITICAL: Failed to load Whisper model: ";
inline constexpr const char* kTextContextFailed = "Failed to create a new whisper context.";

struct WhisperContextFree {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using WhisperContextPtr = std::unique_ptr<whisper_context, WhisperContextFree>;

// Sends whisper.cpp's and ggml's own log output nowhere, so it never reaches the user's console.
void silence_whisper_logs();

// GPU off, flash attention off, no token timestamps by time warping.
whisper_context_params whisper_context_settings();

// Greedy sampling, one candidate, English, blank and non-speech tokens suppressed, nothing printed.
whisper_full_params whisper_run_settings();

// Loads the model without a state of its own (every chunk makes one). The error is the whole line
// for standard error: "CRITICAL: Whisper model not found at ..." or "CRITICAL: Failed to load ...".
Result<WhisperContextPtr> load_whisper_model(const std::filesystem::path& path);

// One run over `samples` on a fresh state; segments whose text is not valid UTF-8 are left out.
// Prints "[label] Transcribed: <text>" when the text is not blank; returns the text untrimmed.
Result<std::string> transcribe_chunk(whisper_context* ctx, const whisper_full_params& params,
                                     const float* samples, std::size_t count,
                                     std::string_view label);

}  // namespace kiv::audio
