// A long recording, accelerated: both sources' audio through the real recorder, channel and
// transcription thread (whisper.cpp on a tiny generated model with forced tokens), fed as fast as
// transcription consumes it, while other threads ask the chat-completions stand-in, read and clear
// the transcript and search a knowledge base. It reports resident memory over the run (at 10%,
// 50% and 100% of the audio, peak and final), the transcript's word count against its cap, chunks
// fed and transcribed per source, the side threads' work and the wall time, and exits non-zero
// when a check fails: a lost or doubled chunk, a transcript over its cap (or short of it when
// enough words came after the last clear), or the heap memory held between chunks growing in the
// second half of the run (a running chunk's whisper state comes and goes with the chunk, so only
// samples taken between chunks are compared).
//
// By default (scripts/test, bench/run) it plays 10 minutes of audio per source. The recorded
// figures (bench/results/soak.md) come from two hours, in a Release build pinned to 2 CPUs:
//
//   KIV_SOAK_FULL=1 taskset -c 0,1 build-bench/bin/bench_soak
//
// KIV_SOAK_MINUTES=<n> plays n minutes per source instead (at most 409).

#include "support/soak.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/whisper_engine.h"

namespace {

// ---- Lengths and bounds of the soak
constexpr int kShortMinutes = 10;
constexpr int kFullMinutes = 120;
// Made-up words per chunk. Each costs a decoder step, so the short run (CI) speaks few; longer
// runs speak enough that from 30 minutes on the transcript fills its cap after the last clear.
constexpr int kShortFillerWordsPerChunk = 20;
constexpr int kLongFillerWordsPerChunk = 100;
constexpr int kClears = 4;
constexpr double kClearUntil = 0.2;
// Generous: once warm (the second half of the run), the heap between chunks holds the capped
// transcript and the copies that reads and asks make of it, which change nothing much; a leak of
// one buffer per chunk or per ask would pass this within minutes.
constexpr std::size_t kHeapGrowthLimitBytes = 64u * 1024 * 1024;

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // As the application does at start, before any thread exists.
  kiv::audio::prepare_whisper_runtime();

  kiv::testing::SoakOptions options;
  const char* full = std::getenv("KIV_SOAK_FULL");
  const char* minutes = std::getenv("KIV_SOAK_MINUTES");
  int audio_minutes = full != nullptr && std::string(full) == "1" ? kFullMinutes : kShortMinutes;
  if (minutes != nullptr) audio_minutes = std::atoi(minutes);
  options.audio_seconds_per_source = audio_minutes * 60;
  options.filler_words_per_chunk =
      audio_minutes > kShortMinutes ? kLongFillerWordsPerChunk : kShortFillerWordsPerChunk;
  options.clears = kClears;
  options.clear_until = kClearUntil;
  options.heap_growth_limit_bytes = kHeapGrowthLimitBytes;
  options.progress_line = [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
  };

  const kiv::testing::SoakReport report = kiv::testing::run_soak(options);
  std::printf("%s", kiv::testing::format_soak_report(report).c_str());
  return report.passed() ? 0 : 1;
}
