// What a user waits for in transcription.
//
// 1. The whole pipeline (channel and transcription thread) pinned to 2 CPUs, for two workloads:
//    (a) both sources speaking all the time, and (b) a conversation in which the sources take
//    turns every 6 s while the quiet one carries -70 dBFS noise; on idle CPUs and beside a
//    competing load of one CPU's worth on the same 2 CPUs (two processes, each busy half of every
//    10 ms), as when a video-call program runs beside the call. Each workload runs with libgomp's
//    default wait policy and with the policy the application sets for itself (passive); the
//    conversation under the load also with a single whisper thread, the reference the passive
//    policy has to match.
// 2. One 3-second chunk through our transcribe_chunk (a fresh whisper state per chunk) against
//    whisper.cpp's own whisper_full on the same model, parameters and audio; model load time;
//    peak memory.
//
// libgomp reads its wait policy when it is loaded, so every pipeline run is a process of its own:
// the program starts itself with "--pipeline" and the environment of the policy it measures. As
// in the application, the transcription thread is the only one in that process that runs whisper,
// and a fresh one per run. The rounds alternate the policies, so that every ratio compares runs
// taken minutes apart at most on this shared machine. The per-chunk figures come last, from this
// process, which has not run whisper before then.
//
// By default (CI, scripts/test) each pipeline run feeds 6 s of audio per source in one round and
// leaves out workload (a) under the load, so the program stays short on a 2-CPU machine. The
// figures in bench/RESULTS.md come from
//
//   KIV_BENCH_FULL=1 build/bin/bench_transcribe
//
// with 12 s per source in three rounds, every workload under the load, and idle runs on 4 CPUs as
// well (up to about 20 minutes on a busy machine; bench/run then allows it 40). Where fewer
// CPUs exist than a run asks for, the run takes the CPUs there are and says so.
//
// The model has exactly base.en's shape with random weights. Random weights decode gibberish of
// unpredictable length, so every run forces the same short token sequence through a logits
// filter: the encoder and decoder still run in full for every token.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "audio/model.h"
#include "audio/transcriber.h"
#include "audio/whisper_engine.h"
#include "bench_util.h"
#include "main/wait_policy.h"
#include "support/test_support.h"
#include "support/whisper_test_model.h"

using namespace kiv;
using namespace kiv::audio;
using kiv::bench::Clock;
using kiv::bench::cpu_list;
using kiv::bench::median;
using kiv::bench::ms_since;

namespace {

// ---- Runs, lengths and levels of the benchmark
constexpr int kChunkRuns = 3;
constexpr int kShortSecondsPerSource = 6;  // CI
constexpr int kShortRounds = 1;
constexpr int kFullSecondsPerSource = 12;  // KIV_BENCH_FULL=1
constexpr int kFullRounds = 3;
constexpr int kTurnSeconds = 6;             // a conversation's turn
constexpr int kBlocksPerSecond = 100;       // 10 ms blocks, as the capture paths send them
constexpr std::size_t kBlockSamples = 160;  // 10 ms at 16 kHz
constexpr int kChunkSeconds = 3;
constexpr float kSpeechStep = 0.07f;
constexpr float kNoisePeak = 0.000316f;  // -70 dBFS
constexpr int kPipelineCpus = 2;
constexpr int kWideCpus = 4;  // idle runs only, full mode only
// The competing load: this many processes, each busy for kLoadBusy of CPU time in every
// kLoadPeriod, on the pipeline's CPUs: one CPU's worth in all on 2 CPUs.
constexpr int kLoadProcesses = 2;
constexpr auto kLoadBusy = std::chrono::milliseconds(5);
constexpr auto kLoadPeriod = std::chrono::milliseconds(10);
constexpr auto kPipelineTimeout = std::chrono::minutes(30);
constexpr const char* kPipelineFlag = "--pipeline";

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

// ---- One pipeline run, in a process of its own

// The real whisper path (model beside the executable, the thread's own run settings, a fresh
// state per chunk) with forced tokens; `threads` > 0 replaces the thread count that the settings
// take from the CPUs the transcription thread may use.
class ForcedChunk final : public ChunkTranscriber {
 public:
  ForcedChunk(WhisperContextPtr ctx, int threads)
      : m_ctx(std::move(ctx)), m_tokens(sentence()), m_params(whisper_run_settings()) {
    if (threads > 0) m_params.n_threads = threads;
    m_params.logits_filter_callback = kiv::testing::forced_tokens_filter;
    m_params.logits_filter_callback_user_data = &m_tokens;
  }
  Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                       const std::string& label) override {
    return audio::transcribe_chunk(m_ctx.get(), m_params, samples.data(), samples.size(), label);
  }
  int threads() const { return m_params.n_threads; }

 private:
  WhisperContextPtr m_ctx;
  kiv::testing::ForcedTokens m_tokens;
  whisper_full_params m_params;
};

class ForcedTranscriber final : public Transcriber {
 public:
  explicit ForcedTranscriber(int threads) : m_threads(threads) {}
  // Runs on the transcription thread, so the settings follow that thread's CPUs.
  Result<std::unique_ptr<ChunkTranscriber>> load(const App& app) override {
    auto path = model_path(app);
    if (!path) return Err(path.error());
    auto ctx = load_whisper_model(*path);
    if (!ctx) return Err(ctx.error());
    auto chunk = std::make_unique<ForcedChunk>(std::move(*ctx), m_threads);
    m_chosen = chunk->threads();
    return std::unique_ptr<ChunkTranscriber>(std::move(chunk));
  }
  int chosen() const { return m_chosen; }

 private:
  int m_threads;
  int m_chosen = 0;  // written before the first chunk, read after the thread has finished
};

struct PipelineRun {
  double wall_ms = 0;
  int transcribed = 0;  // chunks that reached the transcript
  int expected = 0;     // chunks that carry speech
  int threads = 0;      // whisper threads the transcription thread ran
  double max_rss_mb = 0;
};

int count_of(std::string_view text, std::string_view needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Sends standard output and error to /dev/null while it lives: the transcription thread writes a
// line per chunk and one naming its thread count, which would bury the figures.
class Quiet {
 public:
  Quiet() {
    std::fflush(nullptr);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      m_saved.push_back(dup(fd));
      if (null_fd >= 0) dup2(null_fd, fd);
    }
    if (null_fd >= 0) close(null_fd);
  }
  ~Quiet() {
    std::fflush(nullptr);
    for (std::size_t i = 0; i < m_saved.size(); ++i) {
      if (m_saved[i] >= 0) {
        dup2(m_saved[i], static_cast<int>(i) + 1);
        close(m_saved[i]);
      }
    }
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  std::vector<int> m_saved;  // standard output, then standard error
};

// Feeds `seconds` of audio per source through a fresh channel into one transcription thread and
// waits until the thread has drained it. With `conversation`, the microphone speaks in the first
// turn and the sources then alternate; the quiet source carries low noise.
PipelineRun run_pipeline(const App& app, int seconds, bool conversation, int threads) {
  const std::vector<float> speech =
      tone(static_cast<std::size_t>(seconds) * kBlocksPerSecond * kBlockSamples, kSpeechStep);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise_sample(-kNoisePeak, kNoisePeak);
  std::vector<float> noise(speech.size());
  for (float& sample : noise) sample = noise_sample(random);

  PipelineRun run;
  int speaking_blocks = 0;
  auto transcriber = std::make_shared<ForcedTranscriber>(threads);
  auto transcript = std::make_shared<Transcript>();
  {
    Quiet quiet;
    ChannelPair channel = make_audio_channel();
    const auto started = Clock::now();
    if (spawn_transcription_thread(app, std::move(channel.receiver), transcript, transcriber)) {
      for (int block = 0; block < seconds * kBlocksPerSecond; ++block) {
        const bool mic_turn = (block / (kTurnSeconds * kBlocksPerSecond)) % 2 == 0;
        const auto from = static_cast<std::ptrdiff_t>(block) * kBlockSamples;
        auto slice = [&](bool speaking) {
          speaking_blocks += speaking ? 1 : 0;
          const std::vector<float>& signal = speaking ? speech : noise;
          return std::vector<float>(
              signal.begin() + from,
              signal.begin() + from + static_cast<std::ptrdiff_t>(kBlockSamples));
        };
        (void)channel.sender.send(AudioMessage{slice(!conversation || mic_turn), "microphone"});
        (void)channel.sender.send(AudioMessage{slice(!conversation || !mic_turn), "system"});
      }
      channel.sender.reset();
      wait_for_transcription_threads(kPipelineTimeout);
    }
    run.wall_ms = ms_since(started);
  }
  const std::string text = transcript->snapshot();
  run.transcribed = count_of(text, "[MIC] ") + count_of(text, "[SYSTEM] ");
  // Turns are whole chunks long, so every chunk is all speech or all noise.
  run.expected = speaking_blocks / (kChunkSeconds * kBlocksPerSecond);
  run.threads = transcriber->chosen();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  run.max_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// The child's side: "--pipeline <folder> <seconds> <a|b> <threads, 0 for the settings' own>".
// Prints one line: "run <wall ms> <transcribed> <expected> <threads> <max RSS MB>".
int pipeline_child(int argc, char** argv) {
  // Ends with the benchmark, whatever ends it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 6) {
    std::cerr << "usage: bench_transcribe " << kPipelineFlag << " FOLDER SECONDS a|b THREADS\n";
    return 2;
  }
  prepare_whisper_runtime();
  silence_whisper_logs();
  const App app = kiv::testing::make_test_app(argv[2]);
  const PipelineRun run =
      run_pipeline(app, std::atoi(argv[3]), std::string_view(argv[4]) == "b", std::atoi(argv[5]));
  std::printf("run %.1f %d %d %d %.1f\n", run.wall_ms, run.transcribed, run.expected, run.threads,
              run.max_rss_mb);
  return 0;
}

// ---- The parent's side

// A competing load of kLoadProcesses processes on `cpus`, stopped by process id when this ends.
// The processes also end if the benchmark itself is killed.
class CompetingLoad {
 public:
  explicit CompetingLoad(const cpu_set_t& cpus) {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    for (int i = 0; i < kLoadProcesses; ++i) {
      const pid_t pid = fork();
      if (pid == 0) busy_half_the_time(cpus, parent);
      if (pid > 0) m_pids.push_back(pid);
    }
  }
  ~CompetingLoad() {
    for (const pid_t pid : m_pids) kill(pid, SIGKILL);
    for (const pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }
  CompetingLoad(const CompetingLoad&) = delete;
  CompetingLoad& operator=(const CompetingLoad&) = delete;
  bool started() const { return m_pids.size() == static_cast<std::size_t>(kLoadProcesses); }

 private:
  // In the forked child: only system calls from here on.
  [[noreturn]] static void busy_half_the_time(const cpu_set_t& cpus, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the benchmark ended before the line above
    sched_setaffinity(0, sizeof cpus, &cpus);
    auto ns = [](clockid_t clock) {
      timespec now{};
      clock_gettime(clock, &now);
      return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
    };
    const long long busy = std::chrono::nanoseconds(kLoadBusy).count();
    const long long period = std::chrono::nanoseconds(kLoadPeriod).count();
    long long next = ns(CLOCK_MONOTONIC);
    for (;;) {
      // A share of the CPU's time, however long the scheduler takes to give it.
      const long long until = ns(CLOCK_PROCESS_CPUTIME_ID) + busy;
      while (ns(CLOCK_PROCESS_CPUTIME_ID) < until) {
      }
      next += period;
      const long long now = ns(CLOCK_MONOTONIC);
      if (next < now) next = now;  // a period that ran late is not made up
      const timespec wake{static_cast<time_t>(next / 1'000'000'000LL),
                          static_cast<long>(next % 1'000'000'000LL)};
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
    }
  }

  std::vector<pid_t> m_pids;
};

// The environment without either of libgomp's wait variables, as most users run.
std::vector<std::string> default_policy_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool wait_variable = text.starts_with(std::string(kWaitPolicyName) + "=") ||
                               text.starts_with(std::string(kSpinCountName) + "=");
    if (!wait_variable) out.emplace_back(text);
  }
  return out;
}

// The environment the application gives itself when it starts from the one above.
std::vector<std::string> shipped_policy_environment() {
  std::vector<std::string> base = default_policy_environment();
  std::vector<const char*> pointers;
  for (const std::string& entry : base) pointers.push_back(entry.c_str());
  pointers.push_back(nullptr);
  return with_passive_wait_policy(pointers.data());
}

struct Policy {
  const char* name;
  std::vector<std::string> env;
  int threads;          // 0: the count the settings choose
  bool reference_only;  // run only as the reference of the conversation under the load
};

// Starts this program with "--pipeline" in `env` and reads its line; the child inherits this
// thread's CPUs.
std::optional<PipelineRun> spawn_pipeline(const std::string& folder, int seconds, char workload,
                                          const Policy& policy) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const std::string seconds_text = std::to_string(seconds), workload_text(1, workload),
                    threads_text = std::to_string(policy.threads);
  std::vector<char*> argv = {const_cast<char*>("bench_transcribe"),
                             const_cast<char*>(kPipelineFlag),
                             const_cast<char*>(folder.c_str()),
                             const_cast<char*>(seconds_text.c_str()),
                             const_cast<char*>(workload_text.c_str()),
                             const_cast<char*>(threads_text.c_str()),
                             nullptr};
  std::vector<char*> envp;
  for (const std::string& entry : policy.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::fflush(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  PipelineRun run;
  std::istringstream line(text);
  std::string word;
  if (!(line >> word >> run.wall_ms >> run.transcribed >> run.expected >> run.threads >>
        run.max_rss_mb) ||
      word != "run") {
    return std::nullopt;
  }
  return run;
}

struct Condition {
  int cpus;
  bool loaded;
};

// Every figure of one (condition, workload, policy), one per round.
struct Series {
  Condition condition;
  char workload;
  std::size_t policy;
  std::vector<double> wall_ms;
};

std::string condition_text(const Condition& c, const std::vector<int>& cpus) {
  return std::to_string(c.cpus) + " CPUs (" + cpu_list(cpus) + "), " +
         (c.loaded ? "loaded" : "idle");
}

const char* workload_text(char workload) {
  return workload == 'a' ? "(a) both speaking" : "(b) turns every 6 s, the quiet source -70 dBFS";
}

// Median over the rounds of candidate / reference, each round's pair taken minutes apart.
double same_round_ratio(const Series& candidate, const Series& reference) {
  std::vector<double> ratios;
  for (std::size_t r = 0; r < candidate.wall_ms.size() && r < reference.wall_ms.size(); ++r) {
    ratios.push_back(candidate.wall_ms[r] / reference.wall_ms[r]);
  }
  return ratios.empty() ? NAN : median(std::move(ratios));
}

// Runs every condition, workload and policy for `rounds` rounds and prints each run and then the
// medians and ratios; false when a run failed or lost chunks.
bool measure_pipelines(const std::string& folder, int seconds, int rounds, bool full) {
  cpu_set_t original{};
  if (sched_getaffinity(0, sizeof original, &original) != 0) {
    std::perror("sched_getaffinity");
    return false;
  }
  const std::vector<int> available = kiv::bench::allowed_cpus();
  const std::vector<Policy> policies = {
      {"default", default_policy_environment(), 0, false},
      {"passive", shipped_policy_environment(), 0, false},
      {"single thread", default_policy_environment(), 1, true},
  };
  std::vector<Condition> conditions = {{kPipelineCpus, false}, {kPipelineCpus, true}};
  if (full && static_cast<int>(available.size()) >= kWideCpus) {
    conditions.push_back({kWideCpus, false});
  } else if (full) {
    std::printf("pipeline, %d CPUs asked: only %zu available; the %d-CPU runs are left out\n",
                kWideCpus, available.size(), kWideCpus);
  }
  std::vector<Series> series;
  for (const Condition& condition : conditions) {
    for (const char workload : {'a', 'b'}) {
      // (a) under the load is the longest run of all; the short run leaves it out.
      if (condition.loaded && workload == 'a' && !full) continue;
      for (std::size_t p = 0; p < policies.size(); ++p) {
        if (!policies[p].reference_only || (condition.loaded && workload == 'b')) {
          series.push_back({condition, workload, p, {}});
        }
      }
    }
  }

  bool ok = true;
  for (int round = 1; round <= rounds && ok; ++round) {
    for (const Condition& condition : conditions) {
      const int count = std::min(condition.cpus, static_cast<int>(available.size()));
      const std::vector<int> cpus(available.begin(), available.begin() + count);
      cpu_set_t mask{};
      CPU_ZERO(&mask);
      for (const int cpu : cpus) CPU_SET(cpu, &mask);
      // The children inherit this thread's CPUs, as the application would under taskset.
      if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
        std::perror("sched_setaffinity");
        return false;
      }
      std::optional<CompetingLoad> load;
      if (condition.loaded) {
        load.emplace(mask);
        if (!load->started()) {
          std::printf("the competing load could not be started\n");
          ok = false;
        }
      }
      for (Series& s : series) {
        if (!ok || s.condition.cpus != condition.cpus || s.condition.loaded != condition.loaded) {
          continue;
        }
        const Policy& policy = policies[s.policy];
        const auto run = spawn_pipeline(folder, seconds, s.workload, policy);
        if (!run || run->transcribed != run->expected) {
          std::printf("round %d, %s, %s, %s: the run failed%s\n", round,
                      condition_text(condition, cpus).c_str(), workload_text(s.workload),
                      policy.name, run ? " (chunks lost)" : "");
          ok = false;
          break;
        }
        s.wall_ms.push_back(run->wall_ms);
        std::printf(
            "round %d, %s, %s, %s: %.0f ms wall, real-time factor %.2f, %d whisper threads, %d "
            "chunks transcribed, max RSS %.0f MB\n",
            round, condition_text(condition, cpus).c_str(), workload_text(s.workload), policy.name,
            run->wall_ms, run->wall_ms / (seconds * 1000.0), run->threads, run->transcribed,
            run->max_rss_mb);
      }
    }
  }
  (void)sched_setaffinity(0, sizeof original, &original);
  if (!ok) return false;

  // Real-time factor = wall time / the recording's length (both sources play at once).
  std::printf(
      "pipeline, medians over rounds: %d, %d s per source (real-time factor in brackets):\n",
      rounds, seconds);
  auto find = [&](const Series& like, std::size_t policy) -> const Series* {
    for (const Series& s : series) {
      if (s.condition.cpus == like.condition.cpus && s.condition.loaded == like.condition.loaded &&
          s.workload == like.workload && s.policy == policy) {
        return &s;
      }
    }
    return nullptr;
  };
  for (const Series& s : series) {
    if (s.policy != 0) continue;
    const int count = std::min(s.condition.cpus, static_cast<int>(available.size()));
    std::string line = "  " +
                       condition_text(s.condition, {available.begin(), available.begin() + count}) +
                       ", " + workload_text(s.workload) + ":";
    char text[160];
    for (std::size_t p = 0; p < policies.size(); ++p) {
      if (const Series* other = find(s, p)) {
        const double wall = median(other->wall_ms);
        std::snprintf(text, sizeof text, " %s %.0f ms (%.2f);", policies[p].name, wall,
                      wall / (seconds * 1000.0));
        line += text;
      }
    }
    std::snprintf(text, sizeof text, " passive / default %.3f", same_round_ratio(*find(s, 1), s));
    line += text;
    if (const Series* single = find(s, 2)) {
      std::snprintf(text, sizeof text, ", passive / single thread %.3f",
                    same_round_ratio(*find(s, 1), *single));
      line += text;
    }
    std::printf("%s\n", line.c_str());
  }
  return true;
}

// One 3 s chunk through transcribe_chunk against whisper_full, and the model's load time.
bool measure_chunks(const std::filesystem::path& model) {
  std::vector<double> load_ours, load_reference;
  for (int i = 0; i < 3; ++i) {
    auto started = Clock::now();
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
    return false;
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
    for (int run = 0; run < kChunkRuns; ++run) {
      auto started = Clock::now();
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
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == kPipelineFlag) return pipeline_child(argc, argv);

  kiv::bench::print_cpus();
  // As the application does at start, before any thread exists.
  prepare_whisper_runtime();
  silence_whisper_logs();
  kiv::testing::TempDir dir;
  const auto model = dir.path() / "bin" / "resources" / "models" / "ggml-base.en.bin";
  std::filesystem::create_directories(model.parent_path());
  const auto started = Clock::now();
  if (auto written = kiv::testing::write_whisper_test_model(model, kiv::testing::base_en_shape());
      !written) {
    std::cerr << written.error() << std::endl;
    return 1;
  }
  std::printf("model: base.en shape, f16, %.1f MB, generated in %.0f ms\n",
              static_cast<double>(std::filesystem::file_size(model)) / 1e6, ms_since(started));

  const bool full = std::getenv("KIV_BENCH_FULL") != nullptr;
  const int seconds = full ? kFullSecondsPerSource : kShortSecondsPerSource;
  const int rounds = full ? kFullRounds : kShortRounds;
  std::printf(
      "pipeline: %d s of audio per source, rounds: %d (%s; load: %d processes, each busy "
      "%lld of every %lld ms)\n",
      seconds, rounds, full ? "full run" : "short run; KIV_BENCH_FULL=1 for the full run",
      kLoadProcesses, static_cast<long long>(kLoadBusy.count()),
      static_cast<long long>(kLoadPeriod.count()));
  if (!measure_pipelines(dir.path().string(), seconds, rounds, full)) return 1;
  if (!measure_chunks(model)) return 1;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory (max RSS) of the per-chunk runs: %.1f MB\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
