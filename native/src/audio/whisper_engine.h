#pragma once
// whisper.cpp behind the transcription thread: one context per thread, a fresh state per chunk.

#include <whisper.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::audio {

inline constexpr const char* kTextModelNotFound = "CRITICAL: Whisper model not found at ";
inline constexpr const char* kTextModelLoadFailed = "CRITICAL: Failed to load Whisper model: ";
inline constexpr const char* kTextContextFailed = "Failed to create a new whisper context.";
// whisper.cpp's own default caps its worker threads at four; more gain little on one chunk.
inline constexpr int kWhisperMaxThreads = 4;
// Written once per transcription thread to standard error, followed by the count.
inline constexpr const char* kTextWhisperThreads = "Whisper worker threads: ";
inline constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

struct WhisperContextFree {
  void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};
using WhisperContextPtr = std::unique_ptr<whisper_context, WhisperContextFree>;

// Called once at process start, before any other thread exists:
// - ggml's first model load sets KMP_BLOCKTIME in the environment, and setenv beside another
//   thread's getenv can read freed memory; done here, later loads leave the environment alone.
// - Every chunk runs on a fresh whisper state, whose work buffers (well over 100 MB) would
//   otherwise be mapped anew and page-faulted in on every chunk, which cost a quarter of a 3 s
//   chunk's time. The allocator is told to keep freed memory and serve all threads from one
//   arena, so the next state reuses pages that are already there.
void prepare_whisper_runtime();

// Sends whisper.cpp's and ggml's own log output nowhere, so it never reaches the user's console.
void silence_whisper_logs();

// Worker threads for a whisper run: the CPUs this process may run on (its affinity mask), lowered
// to a cgroup CPU quota where one is set, at most kWhisperMaxThreads and at least 1. A count
// above what the process may use only makes the workers wait for each other.
int whisper_thread_count();
// The rule alone: `allowed_cpus` from the affinity mask, `quota_cpus` the quota in CPUs (quota /
// period), absent when there is none. A fractional quota counts whole CPUs only.
int whisper_thread_count_for(int allowed_cpus, std::optional<double> quota_cpus);
// The tightest CPU quota (quota / period) on the way from the process's cgroup up to the root.
// `proc_self_cgroup` is the text of /proc/self/cgroup; cgroup v2 (cpu.max) and v1
// (cpu.cfs_quota_us, cpu.cfs_period_us) are both read.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& cgroup_root,
                                       std::string_view proc_self_cgroup);

// GPU off, flash attention off, no token timestamps by time warping.
whisper_context_params whisper_context_settings();

// Greedy sampling, one candidate, English, blank and non-speech tokens suppressed, nothing printed,
// `whisper_thread_count()` worker threads.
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
