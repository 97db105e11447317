// What a user waits for in transcription: one 3-second chunk through our transcribe_chunk (a fresh
// whisper state per chunk) against whisper.cpp's own whisper_full on the same model, parameters
// and audio in the same run; model load time; peak memory; and the whole pipeline (channel and
// transcription thread) over 60 s of audio from two sources.
//
// The model has exactly base.en's shape with random weights. Random weights decode gibberish of
// unpredictable length, so both sides force the same short token sequence through a logits
// filter: the encoder and decoder still run in full for every token.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <vector>

#include "audio/model.h"
#include "audio/transcriber.h"
#include "audio/whisper_engine.h"
#include "bench_util.h"
#include "support/forced_whisper_transcriber.h"
#include "support/test_support.h"
#include "support/whisper_test_model.h"

using namespace kiv;
using namespace kiv::audio;
using kiv::bench::Clock;
using kiv::bench::median;
using kiv::bench::ms_since;

namespace {

constexpr int kRuns = 3;

std::vector<float> tone(std::size_t samples, float step) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = 0.1f * std::sin(static_cast<float>(i) * step);
  return out;
}

kiv::testing::ForcedTokens sentence() {
  using kiv::testing::whisper_test_timestamp;
  using kiv::testing::whisper_test_token;
  return {{whisper_test_timestamp(0), whisper_test_token(" Hello"), whisper_test_token(" world"),
           whisper_test_token("."), whisper_test_timestamp(150)}};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  silence_whisper_logs();
  kiv::testing::TempDir dir;
  const auto model = dir.path() / "bin" / "resources" / "models" / "ggml-base.en.bin";
  std::filesystem::create_directories(model.parent_path());
  auto started = Clock::now();
  if (auto written = kiv::testing::write_whisper_test_model(model, kiv::testing::base_en_shape());
      !written) {
    std::cerr << written.error() << std::endl;
    return 1;
  }
  std::printf("nproc: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("model: base.en shape, f16, %.1f MB, generated in %.0f ms\n",
              static_cast<double>(std::filesystem::file_size(model)) / 1e6, ms_since(started));

  // Model load: ours (structural check + load without a state) and whisper.cpp's plain load
  // (which also builds its default state).
  std::vector<double> load_ours, load_reference;
  for (int i = 0; i < 3; ++i) {
    started = Clock::now();
    auto ctx = load_whisper_model(model);
    load_ours.push_back(ms_since(started));
    started = Clock::now();
    whisper_context* plain =
        whisper_init_from_file_with_params(model.c_str(), whisper_context_settings());
    load_reference.push_back(ms_since(started));
    whisper_free(plain);
  }
  std::printf(
      "model load: ours %.1f ms (check + context, no state), whisper_init_from_file %.1f ms (with "
      "state)\n",
      median(load_ours), median(load_reference));

  auto ours_ctx = load_whisper_model(model);
  whisper_context* reference =
      whisper_init_from_file_with_params(model.c_str(), whisper_context_settings());
  if (!ours_ctx || reference == nullptr) {
    std::cerr << "load failed" << std::endl;
    return 1;
  }
  const std::vector<float> chunk = tone(48'000, 0.05f);
  kiv::testing::ForcedTokens forced = sentence();

  for (const int threads : {2, 4}) {
    whisper_full_params params = whisper_run_settings();
    params.n_threads = threads;
    params.logits_filter_callback = kiv::testing::forced_tokens_filter;
    params.logits_filter_callback_user_data = &forced;
    std::vector<double> ours, direct, encode, decode, fresh_state;
    // One untimed run of each warms caches and the allocator.
    (void)transcribe_chunk(ours_ctx->get(), params, chunk.data(), chunk.size(), "BENCH");
    whisper_full(reference, params, chunk.data(), static_cast<int>(chunk.size()));
    for (int run = 0; run < kRuns; ++run) {
      started = Clock::now();
      whisper_full(reference, params, chunk.data(), static_cast<int>(chunk.size()));
      direct.push_back(ms_since(started));
      const whisper_timings* timings = whisper_get_timings(reference);
      encode.push_back(timings->encode_ms);
      decode.push_back(timings->decode_ms + timings->batchd_ms + timings->prompt_ms);
      whisper_reset_timings(reference);
      started = Clock::now();
      (void)transcribe_chunk(ours_ctx->get(), params, chunk.data(), chunk.size(), "BENCH");
      ours.push_back(ms_since(started));
      // What a fresh state per chunk costs on its own (buffers and compute graphs).
      started = Clock::now();
      whisper_free_state(whisper_init_state(ours_ctx->get()));
      fresh_state.push_back(ms_since(started));
    }
    std::printf(
        "3 s chunk, %d threads: transcribe_chunk %.1f ms, whisper_full %.1f ms, ratio %.3f "
        "(encoder %.1f ms, decoder %.1f ms; a fresh state alone %.1f ms)\n",
        threads, median(ours), median(direct), median(ours) / median(direct), median(encode),
        median(decode), median(fresh_state));
  }
  whisper_free(reference);
  ours_ctx->reset();

  // The whole pipeline: 60 s of audio, 30 s from each source in 10 ms blocks as the capture
  // paths send them, through the channel into one transcription thread (4 threads per run).
  App app = kiv::testing::make_test_app(dir.path());
  ChannelPair channel = make_audio_channel();
  auto transcript = std::make_shared<Transcript>();
  started = Clock::now();
  if (!spawn_transcription_thread(
          app, std::move(channel.receiver), transcript,
          std::make_shared<kiv::testing::ForcedWhisperTranscriber>(sentence()))) {
    return 1;
  }
  const std::vector<float> block = tone(160, 0.07f);
  for (int i = 0; i < 3'000; ++i) {
    (void)channel.sender.send(AudioMessage{block, "microphone"});
    (void)channel.sender.send(AudioMessage{block, "system"});
  }
  channel.sender.reset();
  wait_for_transcription_threads(std::chrono::minutes(5));
  const double wall = ms_since(started);
  std::printf("pipeline: 60 s of audio (2 sources x 30 s) in %.0f ms wall, real-time factor %.3f\n",
              wall, wall / 60'000.0);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory (max RSS): %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
