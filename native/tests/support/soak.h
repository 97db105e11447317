#pragma once
// A long recording, accelerated: both sources' audio goes through the real recorder, channel and
// transcription thread into whisper.cpp (a tiny generated model, forced tokens), as fast as the
// transcription consumes it, while other threads ask the chat-completions stand-in, read and
// clear the transcript and search a knowledge base. The soak counts every chunk at both ends,
// watches the resident memory and the transcript's word cap, and lists every check that failed.
// bench_soak runs it for hours of audio; the soak test runs a few minutes of it under the
// sanitizers.
//
// Every chunk carries its sequence number in its first sample, and the forced tokens spell that
// number as the chunk's first word, so a lost, doubled or reordered chunk shows both where the
// engine sees it and in the transcript itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::testing {

struct SoakOptions {
  // Audio per source; rounded down to whole three-second chunks.
  int audio_seconds_per_source = 10 * 60;
  // Made-up words the forced tokens add after each chunk's sequence number.
  int filler_words_per_chunk = 200;
  // Clears are spread over the first part of the run, so the rest can grow the transcript to its
  // cap: `clears` of them while less than `clear_until` of the audio is transcribed.
  int clears = 4;
  double clear_until = 0.3;
  std::chrono::milliseconds rss_interval{1000};
  // Heap memory in use between chunks may grow at most this much once `rss_warm_up` of the run is
  // done; unset: not checked (the sanitizers' shadow memory and quarantine make the figure
  // meaningless). The warm-up covers the transcript's growth after the last clear.
  std::optional<std::size_t> heap_growth_limit_bytes;
  double rss_warm_up = 0.5;
  // The engine keeps this many bytes more after every chunk and gives them back only when the
  // recording's transcription ends, as a leak would; a test sets it to show that the memory check
  // catches a leak.
  std::size_t leaked_bytes_per_chunk = 0;
  // The run gives up (and fails) when no chunk was transcribed for this long.
  std::chrono::seconds stall_limit{120};
  // Sends the transcription's per-chunk lines to /dev/null while the soak runs.
  bool quiet_stdout = true;
  // When set, called from the memory sampler at every further tenth of the run, so a long run
  // shows how it goes (standard output is quiet meanwhile).
  std::function<void(const std::string&)> progress_line;
};

struct SoakSourceCounts {
  std::uint64_t fed = 0;          // chunks the capture side sent
  std::uint64_t transcribed = 0;  // distinct chunks the engine ran on
  std::uint64_t doubled = 0;      // engine runs on a chunk it had already seen
  std::uint64_t lost = 0;         // fed chunks the engine never saw
};

struct RssSample {
  double progress = 0;  // share of all chunks transcribed, 0 to 1
  double seconds = 0;   // since the start of the run
  std::size_t bytes = 0;
  std::size_t heap_in_use = 0;  // what the allocator has handed out and not had back
};

struct SoakReport {
  int audio_seconds_per_source = 0;
  double wall_seconds = 0;
  SoakSourceCounts microphone;
  SoakSourceCounts system;
  std::uint64_t asks = 0;
  std::uint64_t ask_failures = 0;
  std::uint64_t reads = 0;
  std::uint64_t clears = 0;
  std::uint64_t searches = 0;
  std::uint64_t search_failures = 0;
  std::uint64_t level_events = 0;
  std::size_t transcript_words_peak = 0;  // the largest word count any read saw
  std::size_t transcript_words_final = 0;
  bool cap_expected = false;  // enough words came after the last clear to fill the cap
  std::vector<RssSample> rss;
  // Taken by the transcription thread as each chunk's run returns, when the chunk's whisper state
  // has been freed: the samples the memory check compares.
  std::vector<RssSample> between_chunks;
  std::size_t rss_peak_bytes = 0;
  std::size_t rss_final_bytes = 0;
  // Every failed check in words; empty when the soak passed.
  std::vector<std::string> failures;

  // The resident memory at the first sample that reached `progress`.
  std::size_t rss_at(double progress) const;
  std::size_t heap_in_use_at(double progress) const;
  std::size_t heap_between_chunks_at(double progress) const;
  bool passed() const { return failures.empty(); }
};

SoakReport run_soak(const SoakOptions& options);

// The figures, one per line, for the benchmark's output and a failed test's message.
std::string format_soak_report(const SoakReport& report);

}  // namespace kiv::testing
