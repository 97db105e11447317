// A few minutes of a recording, accelerated, with asks, transcript reads and clears and
// knowledge-base searches on other threads: the same soak bench_soak runs for hours, short enough
// for the sanitizer builds.
#include "support/soak.h"

#include <gtest/gtest.h>

#include "audio/whisper_engine.h"

namespace kiv::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Heap memory in use between chunks may grow this much after the warm-up: ample for the copies
// that reads and asks make of the transcript, far below what a leak of one buffer per chunk adds.
constexpr std::size_t kHeapGrowthLimitBytes = 64u * 1024 * 1024;

// A short soak as the tests run it. The whisper runtime is prepared as the application does at
// start, once, while the first test of this program runs and no other thread exists yet.
SoakOptions short_soak(int audio_seconds_per_source) {
  static const bool prepared = (audio::prepare_whisper_runtime(), true);
  (void)prepared;
  SoakOptions options;
  options.audio_seconds_per_source = audio_seconds_per_source;
  options.filler_words_per_chunk = 20;
  options.clears = 2;
  options.clear_until = 0.5;
  options.rss_interval = std::chrono::milliseconds(250);
  // The sanitizers' shadow memory and quarantine say nothing about the program's own growth.
  if (!kSanitized) options.heap_growth_limit_bytes = kHeapGrowthLimitBytes;
  return options;
}

TEST(Soak, BothSourcesLoseNoChunkWhileAsksReadsClearsAndSearchesRun) {
  // A minute per source: 20 chunks each, so every side thread gets many turns between chunks while
  // the run stays short under ThreadSanitizer on a busy machine.
  const SoakReport report = run_soak(short_soak(60));
  EXPECT_TRUE(report.passed()) << format_soak_report(report);
  for (const SoakSourceCounts& counts : {report.microphone, report.system}) {
    EXPECT_EQ(counts.fed, 20u);
    EXPECT_EQ(counts.transcribed, 20u);
    EXPECT_EQ(counts.doubled, 0u);
  }
  EXPECT_EQ(report.clears, 2u);
  EXPECT_GT(report.asks, 0u);
  EXPECT_GT(report.searches, 0u);
  // What came after the last clear (at half of the 40 chunks) stays: 22 words a chunk.
  EXPECT_GE(report.transcript_words_final, 20u * 22u);
}

// The memory check must still catch a leak while it ignores the state a running chunk holds: an
// engine that keeps a quarter of the allowed growth after every chunk passes the limit a few
// chunks after the warm-up, and nothing else in the run fails.
TEST(Soak, MemoryCheckCatchesAnEngineThatKeepsMemoryAfterEveryChunk) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory and quarantine hide heap growth";
  SoakOptions options = short_soak(30);
  options.leaked_bytes_per_chunk = kHeapGrowthLimitBytes / 4;
  const SoakReport report = run_soak(options);
  ASSERT_EQ(report.failures.size(), 1u) << format_soak_report(report);
  EXPECT_EQ(report.failures[0].rfind("heap memory in use between chunks grew from ", 0), 0u)
      << format_soak_report(report);
  EXPECT_EQ(report.microphone.transcribed + report.system.transcribed, 20u);
}

}  // namespace
}  // namespace kiv::testing
