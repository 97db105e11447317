// What a user waits for in transcription: one 3-second chunk through our transcribe_chunk (a fresh
// whisper state per chunk) against whisper.cpp's own whisper_full on the same model, parameters
// and audio in the same run; model load time; peak memory; and the whole pipeline (channel and
// transcription thread) pinned to 2 and to 4 CPUs, for two workloads: both sources speaking all
// the time, and a conversation in which the sources take turns every 6 s while the quiet one
// carries -70 dBFS noise.
//
// By default (CI, scripts/test) each pipeline run feeds 12 s of audio per source, so the program
// stays short on a 2-core machine. The figures in bench/RESULTS.md use 30 s per source:
//
//   KIV_BENCH_FULL=1 build/bin/bench_transcribe
//
// The pinning happens inside the program (the affinity of every thread of the process is set
// before the pipeline's threads start), so the transcription thread picks its whisper thread
// count from the pinned mask, as it would under taskset. Where fewer CPUs exist than a run asks
// for, the run takes the CPUs there are and says so.
//
// The model has exactly base.en's shape with random weights. Random weights decode gibberish of
// unpredictable length, so both sides force the same short token sequence through a logits
// filter: the encoder and decoder still run in full for every token.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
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

// ---- Runs, lengths and levels of the benchmark
constexpr int kRuns = 3;
constexpr int kShortSecondsPerSource = 12;  // CI
constexpr int kFullSecondsPerSource = 30;   // KIV_BENCH_FULL=1
constexpr int kTurnSeconds = 6;             // a conversation's turn
constexpr int kBlocksPerSecond = 100;       // 10 ms blocks, as the capture paths send them
constexpr std::size_t kBlockSamples = 160;  // 10 ms at 16 kHz
constexpr int kChunkSeconds = 3;
constexpr float kSpeechStep = 0.07f;
constexpr float kNoisePeak = 0.000316f;  // -70 dBFS
constexpr int kPinnedCpuCounts[] = {2, 4};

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

// The CPUs this process may run on, in ascending order.
std::vector<int> allowed_cpus(const cpu_set_t& mask) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  return cpus;
}

// Sets the affinity of every thread the process has now (whisper.cpp's worker threads from earlier
// runs included); threads started later inherit it from the thread that starts them.
bool pin_process(const cpu_set_t& mask) {
  bool all = sched_setaffinity(0, sizeof mask, &mask) == 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    // A thread that ended since the listing (ESRCH) needs no pinning.
    if (tid > 0 && sched_setaffinity(tid, sizeof mask, &mask) != 0 && errno != ESRCH) all = false;
  }
  return all;
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (const int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

struct PipelineRun {
  double wall_ms = 0;
  int transcribed = 0;  // chunks that reached the transcript
  int chunks = 0;       // full 3 s buffers the thread received
};

int count_of(std::string_view text, std::string_view needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Feeds `seconds` of audio per source through a fresh channel into one transcription thread and
// waits until the thread has drained it. The forced transcriber takes its run parameters, thread
// count included, on the transcription thread itself, so the count follows the mask the thread
// inherited, as the real transcriber's does. With `conversation`, the microphone speaks in the
// first turn and the sources then alternate; the quiet source carries low noise. The thread's own
// lines (one per chunk) go to /dev/null, so the figures stay readable.
PipelineRun run_pipeline(const App& app, int seconds, bool conversation) {
  const std::vector<float> speech =
      tone(static_cast<std::size_t>(seconds) * kBlocksPerSecond * kBlockSamples, kSpeechStep);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise_sample(-kNoisePeak, kNoisePeak);
  std::vector<float> noise(speech.size());
  for (float& sample : noise) sample = noise_sample(random);

  std::fflush(stdout);
  const int saved_stdout = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_stdout >= 0 && null_fd >= 0) dup2(null_fd, STDOUT_FILENO);

  PipelineRun run;
  ChannelPair channel = make_audio_channel();
  auto transcript = std::make_shared<Transcript>();
  const auto started = Clock::now();
  if (spawn_transcription_thread(
          app, std::move(channel.receiver), transcript,
          std::make_shared<kiv::testing::ForcedWhisperTranscriber>(sentence()))) {
    for (int block = 0; block < seconds * kBlocksPerSecond; ++block) {
      const bool mic_turn = (block / (kTurnSeconds * kBlocksPerSecond)) % 2 == 0;
      const auto from = static_cast<std::ptrdiff_t>(block) * kBlockSamples;
      auto slice = [&](const std::vector<float>& signal) {
        return std::vector<float>(
            signal.begin() + from,
            signal.begin() + from + static_cast<std::ptrdiff_t>(kBlockSamples));
      };
      (void)channel.sender.send(
          AudioMessage{slice(!conversation || mic_turn ? speech : noise), "microphone"});
      (void)channel.sender.send(
          AudioMessage{slice(!conversation || !mic_turn ? speech : noise), "system"});
    }
    channel.sender.reset();
    wait_for_transcription_threads(std::chrono::minutes(30));
  }
  run.wall_ms = ms_since(started);

  std::fflush(stdout);
  if (saved_stdout >= 0 && null_fd >= 0) dup2(saved_stdout, STDOUT_FILENO);
  if (saved_stdout >= 0) close(saved_stdout);
  if (null_fd >= 0) close(null_fd);

  const std::string text = transcript->snapshot();
  run.transcribed = count_of(text, "[MIC] ") + count_of(text, "[SYSTEM] ");
  run.chunks = 2 * (seconds / kChunkSeconds);
  return run;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // As the application does at start, before any thread exists.
  prepare_whisper_runtime();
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

  // The whole pipeline, pinned: both sources' audio in 10 ms blocks through the channel into one
  // transcription thread, which picks its whisper thread count from the CPUs it may use.
  const bool full = std::getenv("KIV_BENCH_FULL") != nullptr;
  const int seconds = full ? kFullSecondsPerSource : kShortSecondsPerSource;
  if (full) {
    std::printf("pipeline: %d s of audio per source (full run)\n", seconds);
  } else {
    std::printf("pipeline: %d s of audio per source (short run; KIV_BENCH_FULL=1 for %d s)\n",
                seconds, kFullSecondsPerSource);
  }
  cpu_set_t original{};
  if (sched_getaffinity(0, sizeof original, &original) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  const std::vector<int> available = allowed_cpus(original);
  App app = kiv::testing::make_test_app(dir.path());
  std::vector<int> measured_count;
  for (const int asked : kPinnedCpuCounts) {
    const int count = std::min(asked, static_cast<int>(available.size()));
    const std::vector<int> cpus(available.begin(), available.begin() + count);
    if (count < asked) {
      std::printf("pipeline, %d CPUs asked: only %zu available, pinned to %d (CPUs %s)\n", asked,
                  available.size(), count, cpu_list(cpus).c_str());
    }
    // On a small machine the larger pin is the same set of CPUs: its figures would repeat the
    // run above at twice the cost.
    if (std::find(measured_count.begin(), measured_count.end(), count) != measured_count.end()) {
      std::printf("pipeline, %d CPUs asked: the %d-CPU figures above stand for it\n", asked, count);
      continue;
    }
    measured_count.push_back(count);
    cpu_set_t mask{};
    CPU_ZERO(&mask);
    for (const int cpu : cpus) CPU_SET(cpu, &mask);
    if (!pin_process(mask)) {
      std::perror("sched_setaffinity");
      return 1;
    }
    // The count the transcription thread will choose: it inherits this thread's mask.
    const int threads = whisper_thread_count();
    for (const bool conversation : {false, true}) {
      const PipelineRun run = run_pipeline(app, seconds, conversation);
      // Both sources play at once, so a recording of `seconds` holds that much of each: the
      // pipeline keeps up while the factor against the recording's length stays under 1.
      std::printf(
          "pipeline, pinned to %d CPUs (%s), %d whisper threads, %s: %.0f ms wall, real-time "
          "factor %.3f against the %d s recording (%.3f against the %d s of audio of both "
          "sources); %d of %d chunks transcribed\n",
          count, cpu_list(cpus).c_str(), threads,
          conversation ? "(b) turns every 6 s, the quiet source at -70 dBFS"
                       : "(a) both sources speaking",
          run.wall_ms, run.wall_ms / (seconds * 1000.0), seconds,
          run.wall_ms / (2 * seconds * 1000.0), 2 * seconds, run.transcribed, run.chunks);
    }
  }
  (void)pin_process(original);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory (max RSS): %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
