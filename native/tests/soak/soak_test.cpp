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

TEST(Soak, BothSourcesLoseNoChunkWhileAsksReadsClearsAndSearchesRun) {
  // As the application does at start; this test is alone in its program, so no other thread
  // exists yet.
  audio::prepare_whisper_runtime();
  SoakOptions options;
  // A minute per source: 20 chunks each, so every side thread gets many turns between chunks while
  // the run stays short under ThreadSanitizer on a busy machine.
  options.audio_seconds_per_source = 60;
  options.filler_words_per_chunk = 20;
  options.clears = 2;
  options.clear_until = 0.5;
  options.rss_interval = std::chrono::milliseconds(250);
  // The sanitizers' shadow memory and quarantine say nothing about the program's own growth.
  if (!kSanitized) options.heap_growth_limit_bytes = 64u * 1024 * 1024;

  const SoakReport report = run_soak(options);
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

}  // namespace
}  // namespace kiv::testing
