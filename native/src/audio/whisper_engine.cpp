#include "audio/whisper_engine.h"

#include <ggml-cpu.h>
#include <ggml.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "audio/console.h"
#include "audio/model.h"
#include "audio/transcriber.h"
#include "audio/transcript.h"
#include "base/debug_text.h"
#include "base/unicode_text.h"
#include "base/utf8.h"

namespace kiv::audio {
namespace fs = std::filesystem;

namespace {

// Freed memory the allocator keeps for the next chunk rather than give back to the system: more
// than the work buffers of one whisper state. The transcription thread gives the rest back when
// it ends.
constexpr int kKeptFreeBytes = 1 << 30;

void drop_log(ggml_log_level, const char*, void*) {}

class WhisperChunkTranscriber final : public ChunkTranscriber {
 public:
  explicit WhisperChunkTranscriber(WhisperContextPtr ctx)
      : m_ctx(std::move(ctx)), m_params(whisper_run_settings()) {}

  Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                       const std::string& label) override {
    return audio::transcribe_chunk(m_ctx.get(), m_params, samples.data(), samples.size(), label);
  }
  int threads() const { return m_params.n_threads; }

 private:
  WhisperContextPtr m_ctx;
  whisper_full_params m_params;
};

class WhisperTranscriber final : public Transcriber {
 public:
  Result<std::unique_ptr<ChunkTranscriber>> load(const App& app) override {
    const auto path = model_path(app);
    if (!path) return Err(path.error());
    auto ctx = load_whisper_model(*path);
    if (!ctx) return Err(ctx.error());
    auto engine = std::make_unique<WhisperChunkTranscriber>(std::move(*ctx));
    // Said once per recording, so a slow transcription can be told apart from a starved one.
    print_error_line(std::string(kTextWhisperThreads) + std::to_string(engine->threads()));
    return std::unique_ptr<ChunkTranscriber>(std::move(engine));
  }
};

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

// The first line of a small file, or nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<long long> parse_integer(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota in CPUs from a quota and a period in microseconds; none for "max", -1 or nonsense.
std::optional<double> quota_from(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cgroup v2: "max 100000" (no limit) or "200000 100000".
std::optional<double> read_cpu_max(const fs::path& folder) {
  const auto line = first_line(folder / "cpu.max");
  if (!line) return std::nullopt;
  const std::size_t blank = line->find(' ');
  if (blank == std::string::npos) return std::nullopt;
  const std::string_view text(*line);
  return quota_from(parse_integer(text.substr(0, blank)), parse_integer(text.substr(blank + 1)));
}

// cgroup v1: cpu.cfs_quota_us ("-1" for no limit) over cpu.cfs_period_us.
std::optional<double> read_cfs_quota(const fs::path& folder) {
  const auto quota = first_line(folder / "cpu.cfs_quota_us");
  const auto period = first_line(folder / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quota_from(parse_integer(*quota), parse_integer(*period));
}

std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Every folder from `mount` / `cgroup` up to `mount`. A process whose cgroup is not visible
// below the mount (a container without its own cgroup namespace sees its cgroup at the root)
// still meets the limit at the top.
template <class Read>
std::optional<double> quota_along(const fs::path& mount, std::string_view cgroup, Read read) {
  std::vector<fs::path> folders{mount};
  for (const fs::path& part : fs::path(cgroup).relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    folders.push_back(folders.back() / part);
  }
  std::optional<double> quota;
  for (const fs::path& folder : folders) quota = tighter(quota, read(folder));
  return quota;
}

int allowed_cpu_count() {
  // Sized for large machines: the fixed cpu_set_t covers 1024 CPUs only.
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0) return count;
    if (error != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

std::optional<double> own_cgroup_cpu_quota() {
  std::ifstream in("/proc/self/cgroup");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return cgroup_cpu_quota(kCgroupRoot, text.str());
}

}  // namespace

std::optional<double> cgroup_cpu_quota(const fs::path& cgroup_root,
                                       std::string_view proc_self_cgroup) {
  std::optional<double> quota;
  std::size_t at = 0;
  while (at < proc_self_cgroup.size()) {
    std::size_t end = proc_self_cgroup.find('\n', at);
    if (end == std::string_view::npos) end = proc_self_cgroup.size();
    const std::string_view line = proc_self_cgroup.substr(at, end - at);
    at = end + 1;
    // "hierarchy-id:controller,list:path"; the path itself may hold colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty()) {
      quota = tighter(quota, quota_along(cgroup_root, path, read_cpu_max));
      continue;
    }
    bool has_cpu = false;
    for (std::size_t from = 0; from <= controllers.size();) {
      std::size_t comma = controllers.find(',', from);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(from, comma - from) == "cpu") has_cpu = true;
      from = comma + 1;
    }
    if (!has_cpu) continue;
    // The v1 cpu controller is mounted under one of these names, alone or with cpuacct.
    for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
      std::error_code ec;
      const fs::path folder = cgroup_root / mount;
      if (!fs::is_directory(folder, ec)) continue;
      quota = tighter(quota, quota_along(folder, path, read_cfs_quota));
      break;
    }
  }
  return quota;
}

int whisper_thread_count_for(int allowed_cpus, std::optional<double> quota_cpus) {
  int count = std::max(allowed_cpus, 1);
  // Whole CPUs only: ggml's workers meet after every operation, so one that the quota keeps
  // waiting holds up all the others.
  if (quota_cpus && std::isfinite(*quota_cpus) && *quota_cpus < count) {
    count = static_cast<int>(std::floor(*quota_cpus));
  }
  return std::clamp(count, 1, kWhisperMaxThreads);
}

int whisper_thread_count() {
  const int count = whisper_thread_count_for(allowed_cpu_count(), own_cgroup_cpu_quota());
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer builds check our own threads; ggml's workers are not instrumented, and their
  // barrier waits run some thirty times slower under it, so such a build runs one worker.
  (void)count;
  return 1;
#else
  return count;
#endif
}

void prepare_whisper_runtime() {
  ggml_cpu_init();
  // Large blocks come from the heap instead of mappings of their own, the heap's top is not given
  // back after every chunk, and the transcription thread shares the main arena (a thread arena
  // would map blocks this large on its own whatever the settings).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
}

void silence_whisper_logs() {
  whisper_log_set(drop_log, nullptr);
  ggml_log_set(drop_log, nullptr);
}

whisper_context_params whisper_context_settings() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // Set explicitly: newer releases turn it on by default.
  params.flash_attn = false;
  params.dtw_token_timestamps = false;
  return params;
}

whisper_full_params whisper_run_settings() {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.suppress_blank = true;
  params.suppress_nst = true;
  // whisper.cpp prints to the console by default; the thread writes its own lines instead.
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  params.n_threads = whisper_thread_count();
  return params;
}

Result<WhisperContextPtr> load_whisper_model(const fs::path& path) {
  silence_whisper_logs();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return Err(std::string(kTextModelNotFound) + debug_quote(path.native()));
  }
  const std::string failed = std::string(kTextModelLoadFailed) + kTextContextFailed;
  // A truncated or foreign file can make whisper.cpp's loader throw or read past its buffers, so
  // only a file whose whole structure checks out is handed over.
  if (!check_model_file(path)) return Err(failed);
  try {
    whisper_context* ctx =
        whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_settings());
    if (ctx == nullptr) return Err(failed);
    return WhisperContextPtr(ctx);
  } catch (const std::exception&) {
    return Err(failed);
  }
}

Result<std::string> transcribe_chunk(whisper_context* ctx, const whisper_full_params& params,
                                     const float* samples, std::size_t count,
                                     std::string_view label) {
  if (count > static_cast<std::size_t>(INT_MAX)) return Err("chunk too long");
  try {
    std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx));
    if (!state) return Err("failed to create a whisper state");
    whisper_full_params run = params;
    if (whisper_full_with_state(ctx, state.get(), run, samples, static_cast<int>(count)) != 0) {
      return Err("whisper run failed");
    }
    std::string text;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
      const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
      // Byte-level tokens can split a character; such a segment cannot cross into JSON.
      if (segment == nullptr || !is_valid_utf8(segment)) continue;
      if (!text.empty()) text += ' ';
      text += segment;
    }
    if (!trim_white_space(text).empty()) {
      std::string line = "[";
      line += label;
      line += "] Transcribed: ";
      // Whatever the model heard, a line break or an escape code in it stays inside this line.
      append_debug_escaped(line, text);
      print_line(line);
    }
    return text;
  } catch (const std::exception& e) {
    return Err(std::string("whisper run failed: ") + e.what());
  }
}

std::shared_ptr<Transcriber> make_whisper_transcriber() {
  return std::make_shared<WhisperTranscriber>();
}

}  // namespace kiv::audio
