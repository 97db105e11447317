#include "support/soak.h"

#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "audio/audio.h"
#include "audio/capture.h"
#include "audio/model.h"
#include "audio/transcriber.h"
#include "audio/transcript.h"
#include "audio/whisper_engine.h"
#include "base/event_sink.h"
#include "core/config.h"
#include "groq/ask_pipeline.h"
#include "groq/chat_completions.h"
#include "rag/manager.h"
#include "rag/rag.h"
#include "support/test_support.h"
#include "support/whisper_test_model.h"

namespace kiv::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Shape of the soak's audio, pace of its side threads, and its texts
// ---------------------------
constexpr std::size_t kChunkSamples = audio::kChunkThresholdSamples;  // 3 s at 16 kHz
constexpr int kChunkSeconds = 3;
constexpr std::size_t kBlockSamples = 160;  // 10 ms at 16 kHz, as the capture paths send
constexpr std::size_t kBlocksPerChunk = kChunkSamples / kBlockSamples;
// The microphone is a common 48 kHz stereo device, so its blocks go through the recorder's
// mixing and resampling. Every third frame lands exactly on a 16 kHz sample and both channels
// carry the same value, so the chunk's first sample (its number) survives both steps unchanged.
constexpr std::uint32_t kMicRate = 48'000;
constexpr std::uint32_t kMicChannels = 2;
constexpr std::size_t kMicFramesPerBlock = kBlockSamples * (kMicRate / 16'000);
// A chunk's number n travels as (n + 1) / kMarkerScale: exact in a float, never near silence.
constexpr float kMarkerScale = 8192.0f;
constexpr std::uint64_t kMaxChunksPerSource = 8190;
constexpr float kToneAmplitude = 0.1f;
constexpr float kToneStep = 0.07f;  // radians per 16 kHz sample
// Chunks of one source that may be sent but not yet transcribed: a few seconds of audio, far
// inside the channel's own bound, so a chunk that goes missing is a fault and never a deliberate
// drop.
constexpr std::uint64_t kWindowChunks = 3;
constexpr auto kRoomPoll = 20ms;
constexpr auto kReadInterval = 20ms;
constexpr auto kSearchInterval = 20ms;
constexpr auto kAskInterval = 100ms;
constexpr auto kSetupPoll = 5ms;
constexpr auto kThreadsFinishWait = 120s;
constexpr std::size_t kMaxListedFailures = 20;
constexpr const char* kApiKey = "gsk_soak_stand_in";
constexpr const char* kStandInAnswer = "stand-in answer";
constexpr const char* kMicLabel = "[MIC]";
constexpr const char* kSystemLabel = "[SYSTEM]";
constexpr const char* kSourceNames[] = {"microphone", "system"};

enum Source { kMic = 0, kSystem = 1 };

// A knowledge base of a few short documents, and what the searches ask of it: a query that must
// find something and one that must not.
constexpr std::pair<const char*, const char*> kDocuments[] = {
    {"launch.md", "The launch plan moves the release to the second week of March."},
    {"budget.md", "The budget for the quarter covers two contractors and the new servers."},
    {"hiring.md", "Hiring: one backend engineer, one designer, interviews on Thursdays."},
    {"support.md", "Support answers tickets within one working day; weekends are covered."},
};
constexpr const char* kMatchingQuery = "budget contractors";
constexpr const char* kUnmatchedQuery = "zzzqqq";

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Live heap memory: it tells growth of what is held apart from a heap whose top stays high.
std::size_t heap_in_use_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

float marker(std::uint64_t chunk) { return static_cast<float>(chunk + 1) / kMarkerScale; }

// The chunk number a block of samples starts with, or -1.
long chunk_of(const std::vector<float>& samples) {
  if (samples.empty() || !std::isfinite(samples[0])) return -1;
  return std::lround(samples[0] * kMarkerScale) - 1;
}

// ---- The chunk ledger
// ------------------------------------------------------------------------------------

// Counts every chunk where the capture side sends it and where the engine runs on it, and lets a
// capture side send only while its source has room. Its mutex is a leaf: nothing else is locked
// or called while it is held.
class Ledger {
 public:
  explicit Ledger(std::uint64_t chunks_per_source) : m_chunks(chunks_per_source) {
    for (auto& runs : m_runs) runs.assign(chunks_per_source, 0);
  }

  std::uint64_t chunks_per_source() const { return m_chunks; }

  // Waits until `source` may send its next chunk, counting it as fed; false once `stop` says so.
  bool claim_chunk(Source source, const std::function<bool()>& stop) {
    while (true) {
      {
        std::unique_lock lock(m_mutex);
        const bool room = m_changed.wait_for(
            lock, kRoomPoll, [&] { return m_fed[source] < m_transcribed[source] + kWindowChunks; });
        if (room) {
          ++m_fed[source];
          return true;
        }
      }
      if (stop()) return false;
    }
  }

  // One engine run: the label it was given, the chunk number its first sample carries, its
  // length and the text it gave.
  void ran(const std::string& label, long chunk, std::size_t samples,
           const Result<std::string>& text) {
    std::string problem;
    int source = -1;
    if (label == audio::kLabelMicrophone) source = kMic;
    if (label == audio::kLabelSystem) source = kSystem;
    if (source < 0) {
      problem = "the engine ran with the unknown label " + label;
    } else if (samples != kChunkSamples) {
      problem = label + " chunk " + std::to_string(chunk) + " held " + std::to_string(samples) +
                " samples instead of " + std::to_string(kChunkSamples);
    } else if (chunk < 0 || static_cast<std::uint64_t>(chunk) >= m_chunks) {
      problem = label + " audio carried no valid chunk number (" + std::to_string(chunk) + ")";
    } else if (!text) {
      problem = label + " chunk " + std::to_string(chunk) + ": " + text.error();
    } else {
      const std::string number = std::to_string(chunk);
      // The soak's texts are ASCII, so blanks are all the white space there is.
      std::string_view trimmed = *text;
      while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
      if (trimmed.substr(0, number.size()) != number ||
          (trimmed.size() > number.size() && trimmed[number.size()] != ' ')) {
        problem = label + " chunk " + number + " was read as \"" +
                  std::string(trimmed.substr(0, 40)) + "...\"";
      }
    }
    {
      std::lock_guard lock(m_mutex);
      if (source >= 0 && chunk >= 0 && static_cast<std::uint64_t>(chunk) < m_chunks) {
        std::uint32_t& runs = m_runs[source][static_cast<std::size_t>(chunk)];
        if (++runs == 1) {
          ++m_transcribed[source];
        } else {
          ++m_doubled[source];
        }
      }
      if (!problem.empty()) add_failure_locked(std::move(problem));
    }
    m_changed.notify_all();
  }

  void fail(std::string problem) {
    std::lock_guard lock(m_mutex);
    add_failure_locked(std::move(problem));
  }

  std::uint64_t transcribed_total() {
    std::lock_guard lock(m_mutex);
    return m_transcribed[kMic] + m_transcribed[kSystem];
  }

  double progress() {
    return static_cast<double>(transcribed_total()) / static_cast<double>(2 * m_chunks);
  }

  // Waits until every chunk of both sources has been transcribed; false when no chunk was
  // transcribed for `stall_limit`.
  bool wait_until_done(std::chrono::seconds stall_limit) {
    std::unique_lock lock(m_mutex);
    std::uint64_t seen = m_transcribed[kMic] + m_transcribed[kSystem];
    while (seen < 2 * m_chunks) {
      const bool moved = m_changed.wait_for(
          lock, stall_limit, [&] { return m_transcribed[kMic] + m_transcribed[kSystem] != seen; });
      if (!moved) return false;
      seen = m_transcribed[kMic] + m_transcribed[kSystem];
    }
    return true;
  }

  SoakSourceCounts counts(Source source) {
    std::lock_guard lock(m_mutex);
    SoakSourceCounts counts;
    counts.fed = m_fed[source];
    counts.transcribed = m_transcribed[source];
    counts.doubled = m_doubled[source];
    counts.lost = counts.fed > counts.transcribed ? counts.fed - counts.transcribed : 0;
    return counts;
  }

  std::vector<std::string> failures() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out = m_failures;
    if (m_unlisted > 0) out.push_back("... and " + std::to_string(m_unlisted) + " more");
    return out;
  }

 private:
  void add_failure_locked(std::string problem) {
    if (m_failures.size() < kMaxListedFailures) {
      m_failures.push_back(std::move(problem));
    } else {
      ++m_unlisted;
    }
  }

  const std::uint64_t m_chunks;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::uint64_t m_fed[2] = {0, 0};
  std::uint64_t m_transcribed[2] = {0, 0};
  std::uint64_t m_doubled[2] = {0, 0};
  std::vector<std::uint32_t> m_runs[2];
  std::vector<std::string> m_failures;
  std::uint64_t m_unlisted = 0;
};

// ---- What every chunk says
// -------------------------------------------------------------------------------

// The forced tokens of one chunk: its number as the first word, then made-up words that differ
// from chunk to chunk (a run of repeated tokens would trip whisper.cpp's repetition check and send
// it into costly fallback runs), then the closing timestamp at the chunk's end.
class Script {
 public:
  explicit Script(int filler_words) : m_filler_words(filler_words) {
    m_space = whisper_test_token(" ");
    for (char digit = '0'; digit <= '9'; ++digit) m_digits.push_back(whisper_test_token({digit}));
    const auto vocabulary = whisper_test_vocabulary();
    for (std::size_t id = 0; id < vocabulary.size(); ++id) {
      const std::string& word = vocabulary[id];
      // The made-up words: " " + syllables + "x".
      if (word.size() > 2 && word[0] == ' ' && word.back() == 'x' &&
          word.find('<') == std::string::npos) {
        m_words.push_back(static_cast<whisper_token>(id));
      }
    }
  }

  bool usable() const {
    return m_space >= 0 &&
           std::none_of(m_digits.begin(), m_digits.end(), [](whisper_token t) { return t < 0; }) &&
           m_words.size() > static_cast<std::size_t>(m_filler_words) * 2;
  }

  // The most tokens a chunk's text takes, end of text excluded.
  int max_tokens() const { return 2 + 1 + 4 + m_filler_words; }

  void tokens_for(long chunk, ForcedTokens& out) const {
    out.tokens.clear();
    out.tokens.push_back(whisper_test_timestamp(0));
    out.tokens.push_back(m_space);
    for (const char digit : std::to_string(std::max(chunk, 0L))) {
      out.tokens.push_back(m_digits[static_cast<std::size_t>(digit - '0')]);
    }
    const std::size_t start = static_cast<std::size_t>(std::max(chunk, 0L)) * 7919;
    for (int i = 0; i < m_filler_words; ++i) {
      out.tokens.push_back(m_words[(start + static_cast<std::size_t>(i)) % m_words.size()]);
    }
    out.tokens.push_back(whisper_test_timestamp(150));
  }

 private:
  int m_filler_words;
  whisper_token m_space = -1;
  std::vector<whisper_token> m_digits;
  std::vector<whisper_token> m_words;
};

// ---- Engine, microphone and system audio for the recorder
// -----------------------------------------

// Memory samples of the whole run. The periodic ones land anywhere, also in the middle of a
// chunk, whose whisper state (the generated model's work buffers, a few hundred MB) exists only
// while the chunk runs; the memory check therefore compares only the samples the transcription
// thread takes as a chunk's run returns, when that state has been freed again.
class MemorySamples {
 public:
  MemorySamples() : m_started(Clock::now()) {}

  double seconds_since_start() const {
    return std::chrono::duration<double>(Clock::now() - m_started).count();
  }
  RssSample take(double progress) const {
    return {progress, seconds_since_start(), resident_bytes(), heap_in_use_bytes()};
  }

  void add_periodic(const RssSample& sample) {
    std::lock_guard lock(m_mutex);
    m_periodic.push_back(sample);
  }
  void add_between_chunks(const RssSample& sample) {
    std::lock_guard lock(m_mutex);
    m_between_chunks.push_back(sample);
  }
  std::vector<RssSample> periodic() const {
    std::lock_guard lock(m_mutex);
    return m_periodic;
  }
  std::vector<RssSample> between_chunks() const {
    std::lock_guard lock(m_mutex);
    return m_between_chunks;
  }

 private:
  const Clock::time_point m_started;
  mutable std::mutex m_mutex;  // a leaf, held only to copy a sample in or the lists out
  std::vector<RssSample> m_periodic;
  std::vector<RssSample> m_between_chunks;
};

// whisper.cpp on the generated model; a logits filter spells each chunk's script. Everything
// else (load, run parameters, a fresh state per chunk, segment joining) is the real path.
class SoakChunk final : public audio::ChunkTranscriber {
 public:
  SoakChunk(audio::WhisperContextPtr ctx, std::shared_ptr<Ledger> ledger,
            std::shared_ptr<const Script> script, std::shared_ptr<MemorySamples> memory,
            std::size_t leaked_bytes_per_chunk)
      : m_ctx(std::move(ctx)),
        m_ledger(std::move(ledger)),
        m_script(std::move(script)),
        m_memory(std::move(memory)),
        m_leaked_bytes_per_chunk(leaked_bytes_per_chunk),
        m_params(audio::whisper_run_settings()) {
    m_params.logits_filter_callback = forced_tokens_filter;
    m_params.logits_filter_callback_user_data = &m_tokens;
  }

  Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                       const std::string& label) override {
    const long chunk = chunk_of(samples);
    m_script->tokens_for(chunk, m_tokens);
    auto text =
        audio::transcribe_chunk(m_ctx.get(), m_params, samples.data(), samples.size(), label);
    m_ledger->ran(label, chunk, samples.size(), text);
    // Left untouched, so the held bytes count as heap in use without becoming resident.
    if (m_leaked_bytes_per_chunk > 0) m_leaked.emplace_back(new char[m_leaked_bytes_per_chunk]);
    m_memory->add_between_chunks(m_memory->take(m_ledger->progress()));
    return text;
  }

 private:
  audio::WhisperContextPtr m_ctx;
  std::shared_ptr<Ledger> m_ledger;
  std::shared_ptr<const Script> m_script;
  std::shared_ptr<MemorySamples> m_memory;
  const std::size_t m_leaked_bytes_per_chunk;
  std::vector<std::unique_ptr<char[]>> m_leaked;
  ForcedTokens m_tokens;  // read by the filter during a run, on this thread only
  whisper_full_params m_params;
};

class SoakTranscriber final : public audio::Transcriber {
 public:
  SoakTranscriber(std::shared_ptr<Ledger> ledger, std::shared_ptr<const Script> script,
                  std::shared_ptr<MemorySamples> memory, std::size_t leaked_bytes_per_chunk)
      : m_ledger(std::move(ledger)),
        m_script(std::move(script)),
        m_memory(std::move(memory)),
        m_leaked_bytes_per_chunk(leaked_bytes_per_chunk) {}

  Result<std::unique_ptr<audio::ChunkTranscriber>> load(const App& app) override {
    auto path = audio::model_path(app);
    if (!path) return Err(path.error());
    auto ctx = audio::load_whisper_model(*path);
    if (!ctx) return Err(ctx.error());
    return std::unique_ptr<audio::ChunkTranscriber>(std::make_unique<SoakChunk>(
        std::move(*ctx), m_ledger, m_script, m_memory, m_leaked_bytes_per_chunk));
  }

 private:
  std::shared_ptr<Ledger> m_ledger;
  std::shared_ptr<const Script> m_script;
  std::shared_ptr<MemorySamples> m_memory;
  const std::size_t m_leaked_bytes_per_chunk;
};

// One chunk of tone at 16 kHz; the microphone takes every sample three times (48 kHz).
std::vector<float> chunk_tone() {
  std::vector<float> tone(kChunkSamples);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = kToneAmplitude * std::sin(static_cast<float>(i) * kToneStep);
  }
  return tone;
}

class SoakStream final : public audio::InputStream {
 public:
  SoakStream(std::shared_ptr<Ledger> ledger, audio::InputDataCallback on_data)
      : m_ledger(std::move(ledger)), m_on_data(std::move(on_data)) {}
  ~SoakStream() override {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

  Status play() override {
    m_thread = std::thread([this] {
      try {
        feed();
      } catch (const std::exception& e) {
        m_ledger->fail(std::string("the microphone feed failed: ") + e.what());
      }
    });
    return {};
  }

 private:
  // Sends chunk after chunk, each as 10 ms blocks of interleaved stereo at 48 kHz, whenever the
  // source has room; held to the chunk count, then idle until the stream is destroyed.
  void feed() {
    const std::vector<float> tone = chunk_tone();
    std::vector<float> block(kMicFramesPerBlock * kMicChannels);
    for (std::uint64_t chunk = 0; chunk < m_ledger->chunks_per_source(); ++chunk) {
      if (!m_ledger->claim_chunk(kMic, [this] { return m_stop.load(); })) return;
      for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
        for (std::size_t frame = 0; frame < kMicFramesPerBlock; ++frame) {
          const std::size_t at = b * kMicFramesPerBlock + frame;  // 48 kHz frame in the chunk
          const float value = at == 0 ? marker(chunk) : tone[at / 3];
          for (std::uint32_t c = 0; c < kMicChannels; ++c) block[frame * kMicChannels + c] = value;
        }
        m_on_data(block.data(), block.size());
      }
    }
  }

  std::shared_ptr<Ledger> m_ledger;
  audio::InputDataCallback m_on_data;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class SoakMicrophone final : public audio::MicrophoneBackend {
 public:
  explicit SoakMicrophone(std::shared_ptr<Ledger> ledger) : m_ledger(std::move(ledger)) {}

  std::unique_ptr<audio::InputDevice> default_input_device() override {
    return std::make_unique<Device>(m_ledger);
  }

 private:
  class Device final : public audio::InputDevice {
   public:
    explicit Device(std::shared_ptr<Ledger> ledger) : m_ledger(std::move(ledger)) {}
    Result<std::string> name() override { return std::string("Soak Microphone"); }
    Result<audio::StreamConfig> default_input_config() override {
      return audio::StreamConfig{kMicChannels, kMicRate};
    }
    Result<std::unique_ptr<audio::InputStream>> build_input_stream(
        const audio::StreamConfig&, audio::InputDataCallback on_data,
        audio::InputErrorCallback) override {
      return std::unique_ptr<audio::InputStream>(
          std::make_unique<SoakStream>(m_ledger, std::move(on_data)));
    }

   private:
    std::shared_ptr<Ledger> m_ledger;
  };

  std::shared_ptr<Ledger> m_ledger;
};

// The system-audio path: 10 ms blocks of 16 kHz mono tagged "system", whenever the source has room.
class SoakLoopback final : public audio::LoopbackBackend {
 public:
  explicit SoakLoopback(std::shared_ptr<Ledger> ledger) : m_ledger(std::move(ledger)) {}

  void run(audio::AudioSender sender, App, std::shared_ptr<audio::RecordingFlag> flag,
           std::function<void(Status)> on_setup) override {
    on_setup({});
    const std::vector<float> tone = chunk_tone();
    const auto stopped = [&flag] { return !flag->get(); };
    for (std::uint64_t chunk = 0; chunk < m_ledger->chunks_per_source(); ++chunk) {
      if (!m_ledger->claim_chunk(kSystem, stopped)) return;
      for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
        const auto from = tone.begin() + static_cast<std::ptrdiff_t>(b * kBlockSamples);
        std::vector<float> block(from, from + static_cast<std::ptrdiff_t>(kBlockSamples));
        if (b == 0) block[0] = marker(chunk);
        if (!sender.send(audio::AudioMessage{std::move(block), audio::kSourceSystem})) {
          m_ledger->fail("the system audio's channel closed while recording");
          return;
        }
      }
    }
    while (!stopped()) std::this_thread::sleep_for(kSetupPoll);
  }

 private:
  std::shared_ptr<Ledger> m_ledger;
};

class CountingEventSink final : public EventSink {
 public:
  void emit(const std::string&, const Json&) override { ++count; }
  std::atomic<std::uint64_t> count{0};
};

// ---- The chat-completions stand-in
// -------------------------------------------------------------------------

// A bare loopback server with one fixed answer. (The tests' recording stand-in keeps every request
// body, and each ask here carries the whole transcript, so its memory would grow with the run.)
class ChatStandIn {
 public:
  ChatStandIn() {
    const std::string answer =
        std::string(R"({"choices":[{"message":{"role":"assistant","content":")") + kStandInAnswer +
        R"("}}]})";
    m_server.Post(groq::kChatCompletionsPath,
                  [answer](const httplib::Request&, httplib::Response& res) {
                    res.set_content(answer, "application/json");
                  });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port > 0) {
      m_thread = std::thread([this] { m_server.listen_after_bind(); });
      while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
    }
  }
  ~ChatStandIn() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  ChatStandIn(const ChatStandIn&) = delete;
  ChatStandIn& operator=(const ChatStandIn&) = delete;

  bool up() const { return m_port > 0; }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + groq::kChatCompletionsPath;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
};

// ---- Reading the transcript
// ------------------------------------------------------------------------------

struct TranscriptView {
  std::size_t words = 0;
  long last[2] = {-1, -1};  // the last chunk number of each source, -1 when none shows
  std::string problem;      // empty when every source's chunks follow one another
};

// Words are split at blanks (the soak's texts are ASCII). A chunk reads "[MIC] <number> words...";
// a chunk cut at the front by the cap has no label and is skipped.
TranscriptView read_transcript(std::string_view text) {
  TranscriptView view;
  int source = -1;
  bool number_next = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(' ', at);
    if (begin == std::string_view::npos) break;
    std::size_t end = text.find(' ', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(begin, end - begin);
    at = end;
    ++view.words;
    if (word == kMicLabel || word == kSystemLabel) {
      source = word == kMicLabel ? kMic : kSystem;
      number_next = true;
      continue;
    }
    if (!number_next) continue;
    number_next = false;
    long chunk = -1;
    const auto [ptr, error] = std::from_chars(word.data(), word.data() + word.size(), chunk);
    if (error != std::errc() || ptr != word.data() + word.size()) {
      if (view.problem.empty()) view.problem = "a chunk began with \"" + std::string(word) + "\"";
      continue;
    }
    long& last = view.last[source];
    if (last >= 0 && chunk != last + 1 && view.problem.empty()) {
      view.problem = std::string(kSourceNames[source]) + " chunk " + std::to_string(chunk) +
                     " follows chunk " + std::to_string(last) + " in the transcript";
    }
    last = chunk;
  }
  return view;
}

// Standard output to /dev/null for the lifetime of the object.
class QuietStdout {
 public:
  explicit QuietStdout(bool quiet) {
    if (!quiet) return;
    std::fflush(stdout);
    m_saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (m_saved >= 0 && null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    if (null_fd >= 0) close(null_fd);
  }
  ~QuietStdout() {
    if (m_saved < 0) return;
    std::fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int m_saved = -1;
};

// A side thread of the soak: `step` runs every `interval` until `done`; an exception is a failure.
std::thread side_thread(const char* name, std::atomic<bool>& done, Ledger& ledger,
                        std::chrono::milliseconds interval, std::function<void()> step) {
  return std::thread([name, &done, &ledger, interval, step = std::move(step)] {
    try {
      while (!done.load()) {
        step();
        std::this_thread::sleep_for(interval);
      }
    } catch (const std::exception& e) {
      ledger.fail(std::string(name) + " failed: " + e.what());
    }
  });
}

std::string megabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

std::string percent(double share) { return std::to_string(std::lround(share * 100)) + "%"; }

// The first sample that reached `progress`, else the last one; an empty sample when there is none.
RssSample first_sample_from(const std::vector<RssSample>& samples, double progress) {
  for (const RssSample& sample : samples) {
    if (sample.progress >= progress) return sample;
  }
  return samples.empty() ? RssSample{} : samples.back();
}

}  // namespace

std::size_t SoakReport::heap_in_use_at(double progress) const {
  return first_sample_from(rss, progress).heap_in_use;
}

std::size_t SoakReport::heap_between_chunks_at(double progress) const {
  return first_sample_from(between_chunks, progress).heap_in_use;
}

std::size_t SoakReport::rss_at(double progress) const {
  return first_sample_from(rss, progress).bytes;
}

SoakReport run_soak(const SoakOptions& options) {
  SoakReport report;
  const std::uint64_t chunks =
      static_cast<std::uint64_t>(std::max(options.audio_seconds_per_source, 0) / kChunkSeconds);
  report.audio_seconds_per_source = static_cast<int>(chunks) * kChunkSeconds;
  auto fail_early = [&report](std::string problem) {
    report.failures.push_back(std::move(problem));
    return report;
  };
  if (chunks == 0 || chunks > kMaxChunksPerSource) {
    return fail_early("the audio per source must be 3 s to " +
                      std::to_string(kMaxChunksPerSource * kChunkSeconds) + " s");
  }

  audio::silence_whisper_logs();
  TempDir root;
  App app = make_test_app(root.path());
  auto events = std::make_shared<CountingEventSink>();
  app.events = events;

  auto script = std::make_shared<const Script>(std::max(options.filler_words_per_chunk, 0));
  if (!script->usable()) return fail_early("the generated vocabulary lacks the soak's words");
  // Room for the longest chunk text: whisper.cpp decodes at most half the text context, less 4.
  WhisperTestModelShape shape;
  shape.n_text_ctx = std::max(shape.n_text_ctx, 2 * (script->max_tokens() + 1 + 4) + 8);
  const auto model = audio::model_path(app);
  if (!model) return fail_early(model.error());
  std::filesystem::create_directories(model->parent_path());
  if (auto written = write_whisper_test_model(*model, shape); !written) {
    return fail_early(written.error());
  }

  auto ledger = std::make_shared<Ledger>(chunks);
  auto memory = std::make_shared<MemorySamples>();
  app.audio_backends = std::make_shared<audio::AudioBackends>(audio::AudioBackends{
      std::make_shared<SoakMicrophone>(ledger), std::make_shared<SoakLoopback>(ledger),
      std::make_shared<SoakTranscriber>(ledger, script, memory, options.leaked_bytes_per_chunk)});

  auto manager = rag::RagManager::open(root.path() / "rag_store", [](std::string_view) {});
  if (!manager) return fail_early("knowledge base: " + manager.error());
  for (const auto& [name, content] : kDocuments) {
    if (auto added = (*manager)->add_content(name, content); !added) {
      return fail_early("knowledge base: " + added.error());
    }
  }
  rag::RagManager& knowledge = **manager;

  ChatStandIn stand_in;
  if (!stand_in.up()) return fail_early("the chat-completions stand-in could not bind 127.0.0.1");

  std::ostream discard(nullptr);  // the ask's own lines
  groq::AskSources sources;
  sources.load_config = [] {
    config::Config config = config::default_config();
    config.groq_api_key = kApiKey;
    config.enable_screenshots = false;
    return config;
  };
  sources.load_rag_enabled = [] { return true; };
  sources.capture_screenshot = []() -> Result<std::string> { return Err("no screen in the soak"); };
  sources.transcript = [app] { return audio::get_transcript_impl(app); };
  sources.knowledge_base = [&knowledge]() -> Result<groq::KnowledgeSearch> {
    return groq::KnowledgeSearch(
        [&knowledge](const std::string& query) { return rag::search(knowledge, query); });
  };
  sources.endpoint.url = stand_in.url();
  sources.out = &discard;

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> asks{0}, ask_failures{0}, reads{0}, clears{0}, searches{0},
      search_failures{0};
  std::atomic<std::size_t> words_peak{0};
  std::atomic<std::size_t> words_now{0};
  // Chunks transcribed just after the last clear.
  std::atomic<std::uint64_t> transcribed_at_last_clear{0};
  int next_tenth = 1;  // the sampler's alone: the next tenth of the run to report
  auto sample_rss = [&] {
    const RssSample sample = memory->take(ledger->progress());
    memory->add_periodic(sample);
    if (!options.progress_line || sample.progress * 10 < next_tenth) return;
    next_tenth = static_cast<int>(sample.progress * 10) + 1;
    char line[160];
    std::snprintf(line, sizeof line,
                  "%3.0f%% of the audio after %.0f s: RSS %s (heap in use %s), %zu words",
                  sample.progress * 100, sample.seconds, megabytes(sample.bytes).c_str(),
                  megabytes(sample.heap_in_use).c_str(), words_now.load());
    options.progress_line(line);
  };

  {
    QuietStdout quiet(options.quiet_stdout);
    sample_rss();
    if (auto started_recording = audio::start_recording_impl(app, *app.state); !started_recording) {
      ledger->fail("recording did not start: " + started_recording.error());
    } else {
      std::vector<std::thread> side;
      side.push_back(
          side_thread("the memory sampler", done, *ledger, options.rss_interval, sample_rss));
      side.push_back(side_thread("the transcript reader", done, *ledger, kReadInterval, [&] {
        const std::string text = audio::get_transcript_impl(app);
        ++reads;
        const TranscriptView view = read_transcript(text);
        words_now = view.words;
        std::size_t peak = words_peak.load();
        while (view.words > peak && !words_peak.compare_exchange_weak(peak, view.words)) {
        }
        if (view.words > audio::kTranscriptWordCap) {
          ledger->fail("a read saw " + std::to_string(view.words) + " words, over the cap of " +
                       std::to_string(audio::kTranscriptWordCap));
        }
        if (!view.problem.empty()) ledger->fail("a read: " + view.problem);
      }));
      side.push_back(side_thread("the transcript clearer", done, *ledger, kReadInterval, [&] {
        const std::uint64_t made = clears.load();
        if (static_cast<int>(made) >= options.clears) return;
        const double due = options.clear_until * static_cast<double>(made + 1) /
                           static_cast<double>(options.clears);
        if (ledger->progress() < due) return;
        if (auto cleared = audio::clear_transcript_impl(app); !cleared) {
          ledger->fail("clear: " + cleared.error());
        }
        // Read after the clear: every chunk counted later reaches the transcript after it.
        transcribed_at_last_clear = ledger->transcribed_total();
        ++clears;
      }));
      side.push_back(
          side_thread("the knowledge-base searcher", done, *ledger, kSearchInterval, [&] {
            const bool matching = searches.load() % 2 == 0;
            auto found = rag::search(knowledge, matching ? kMatchingQuery : kUnmatchedQuery);
            ++searches;
            if (!found || found->empty() != !matching) ++search_failures;
          }));
      side.push_back(side_thread("the asker", done, *ledger, kAskInterval, [&] {
        auto answer = groq::run_ask(sources);
        ++asks;
        if (!answer || *answer != kStandInAnswer) {
          if (ask_failures++ == 0)
            ledger->fail("an ask failed: " + (answer ? *answer : answer.error()));
        }
      }));

      if (!ledger->wait_until_done(options.stall_limit)) {
        ledger->fail("no chunk was transcribed for " + std::to_string(options.stall_limit.count()) +
                     " s");
      }
      done = true;
      for (std::thread& thread : side) thread.join();
      sample_rss();
    }
    (void)audio::stop_recording_impl(*app.state);
    if (!audio::wait_for_transcription_threads(kThreadsFinishWait)) {
      ledger->fail("the transcription thread did not finish after stop");
    }
  }
  report.wall_seconds = memory->seconds_since_start();

  // What the transcript holds at the end: both sources' last chunks, in order, within the cap.
  const TranscriptView final_view = read_transcript(audio::get_transcript_impl(app));
  report.transcript_words_final = final_view.words;
  report.transcript_words_peak = std::max(words_peak.load(), final_view.words);
  if (!final_view.problem.empty()) ledger->fail("the final transcript: " + final_view.problem);
  for (const Source source : {kMic, kSystem}) {
    if (final_view.last[source] != static_cast<long>(chunks) - 1) {
      ledger->fail(std::string("the final transcript ends its ") + kSourceNames[source] +
                   " audio with chunk " + std::to_string(final_view.last[source]) + ", not " +
                   std::to_string(chunks - 1));
    }
  }
  const std::uint64_t after_clear =
      2 * chunks - std::min<std::uint64_t>(2 * chunks, transcribed_at_last_clear);
  const std::uint64_t words_per_chunk =
      static_cast<std::uint64_t>(std::max(options.filler_words_per_chunk, 0)) + 2;
  report.cap_expected = after_clear * words_per_chunk >= audio::kTranscriptWordCap;
  if (final_view.words > audio::kTranscriptWordCap ||
      (report.cap_expected && final_view.words != audio::kTranscriptWordCap)) {
    ledger->fail("the final transcript holds " + std::to_string(final_view.words) +
                 " words; the cap is " + std::to_string(audio::kTranscriptWordCap));
  }

  report.microphone = ledger->counts(kMic);
  report.system = ledger->counts(kSystem);
  for (const Source source : {kMic, kSystem}) {
    const SoakSourceCounts& counts = source == kMic ? report.microphone : report.system;
    if (counts.fed != chunks || counts.transcribed != chunks || counts.doubled != 0) {
      ledger->fail(std::string(kSourceNames[source]) + ": " + std::to_string(counts.fed) + " of " +
                   std::to_string(chunks) + " chunks fed, " + std::to_string(counts.transcribed) +
                   " transcribed, " + std::to_string(counts.doubled) + " doubled");
    }
  }
  report.asks = asks;
  report.ask_failures = ask_failures;
  report.reads = reads;
  report.clears = clears;
  report.searches = searches;
  report.search_failures = search_failures;
  report.level_events = events->count;
  if (report.search_failures > 0) {
    ledger->fail(std::to_string(report.search_failures) + " searches answered wrongly");
  }
  if (report.asks == 0 || report.reads == 0 || report.searches == 0 ||
      static_cast<int>(report.clears) != options.clears) {
    ledger->fail("a side thread did not get its turns (asks " + std::to_string(report.asks) +
                 ", reads " + std::to_string(report.reads) + ", clears " +
                 std::to_string(report.clears) + ", searches " + std::to_string(report.searches) +
                 ")");
  }

  report.rss = memory->periodic();
  report.rss.push_back(memory->take(1.0));
  report.between_chunks = memory->between_chunks();
  for (const RssSample& sample : report.rss) {
    report.rss_peak_bytes = std::max(report.rss_peak_bytes, sample.bytes);
  }
  report.rss_final_bytes = report.rss.back().bytes;
  if (options.heap_growth_limit_bytes) {
    // The heap's pages become resident as they are first touched, so resident memory creeps up
    // to what the heap holds (see the report); what must stay flat is what is held. Like is
    // compared with like: the first sample between chunks after the warm-up with every later one.
    const auto& samples = report.between_chunks;
    const auto warm = std::find_if(samples.begin(), samples.end(), [&](const RssSample& sample) {
      return sample.progress >= options.rss_warm_up;
    });
    if (warm != samples.end()) {
      const auto peak = std::max_element(
          warm, samples.end(),
          [](const RssSample& a, const RssSample& b) { return a.heap_in_use < b.heap_in_use; });
      if (peak->heap_in_use > warm->heap_in_use + *options.heap_growth_limit_bytes) {
        ledger->fail("heap memory in use between chunks grew from " + megabytes(warm->heap_in_use) +
                     " at " + percent(warm->progress) + " to " + megabytes(peak->heap_in_use) +
                     " at " + percent(peak->progress) + ", more than " +
                     megabytes(*options.heap_growth_limit_bytes));
      }
    }
  }
  report.failures = ledger->failures();
  return report;
}

std::string format_soak_report(const SoakReport& report) {
  std::ostringstream out;
  char line[256];
  auto add = [&](const char* format, auto... values) {
    std::snprintf(line, sizeof line, format, values...);
    out << line << '\n';
  };
  add("audio: %d s per source (%.1f min), both sources", report.audio_seconds_per_source,
      report.audio_seconds_per_source / 60.0);
  add("wall time: %.1f s (%.1fx faster than real time)", report.wall_seconds,
      report.wall_seconds > 0 ? report.audio_seconds_per_source / report.wall_seconds : 0.0);
  for (const auto& [name, counts] :
       {std::pair{"microphone", report.microphone}, std::pair{"system", report.system}}) {
    add("%-10s chunks: %llu fed, %llu transcribed, %llu doubled, %llu lost", name,
        static_cast<unsigned long long>(counts.fed),
        static_cast<unsigned long long>(counts.transcribed),
        static_cast<unsigned long long>(counts.doubled),
        static_cast<unsigned long long>(counts.lost));
  }
  add("transcript: %zu words at the end, at most %zu seen, cap %zu (%s)",
      report.transcript_words_final, report.transcript_words_peak, audio::kTranscriptWordCap,
      report.cap_expected ? "enough words after the last clear to reach it"
                          : "too few words after the last clear to reach it");
  add("side threads: %llu asks (%llu failed), %llu reads, %llu clears, %llu searches (%llu wrong)",
      static_cast<unsigned long long>(report.asks),
      static_cast<unsigned long long>(report.ask_failures),
      static_cast<unsigned long long>(report.reads), static_cast<unsigned long long>(report.clears),
      static_cast<unsigned long long>(report.searches),
      static_cast<unsigned long long>(report.search_failures));
  add("microphone level events: %llu", static_cast<unsigned long long>(report.level_events));
  add("RSS: start %s, at 10%% %s, at 50%% %s, at 100%% %s; peak %s, final %s (%zu samples)",
      megabytes(report.rss.empty() ? 0 : report.rss.front().bytes).c_str(),
      megabytes(report.rss_at(0.1)).c_str(), megabytes(report.rss_at(0.5)).c_str(),
      megabytes(report.rss_at(1.0)).c_str(), megabytes(report.rss_peak_bytes).c_str(),
      megabytes(report.rss_final_bytes).c_str(), report.rss.size());
  const auto heap_peak = [](const std::vector<RssSample>& samples) {
    std::size_t peak = 0;
    for (const RssSample& sample : samples) peak = std::max(peak, sample.heap_in_use);
    return megabytes(peak);
  };
  if (!report.rss.empty()) {
    add("heap in use, a running chunk's state included: start %s, at 10%% %s, at 50%% %s, at "
        "100%% %s; peak %s",
        megabytes(report.rss.front().heap_in_use).c_str(),
        megabytes(report.heap_in_use_at(0.1)).c_str(),
        megabytes(report.heap_in_use_at(0.5)).c_str(),
        megabytes(report.heap_in_use_at(1.0)).c_str(), heap_peak(report.rss).c_str());
  }
  if (!report.between_chunks.empty()) {
    add("heap in use between chunks: at 10%% %s, at 50%% %s, at 100%% %s; peak %s (%zu samples)",
        megabytes(report.heap_between_chunks_at(0.1)).c_str(),
        megabytes(report.heap_between_chunks_at(0.5)).c_str(),
        megabytes(report.heap_between_chunks_at(1.0)).c_str(),
        heap_peak(report.between_chunks).c_str(), report.between_chunks.size());
  }
  if (report.passed()) {
    out << "checks: passed\n";
  } else {
    out << "checks: FAILED\n";
    for (const std::string& failure : report.failures) out << "  " << failure << '\n';
  }
  return out.str();
}

}  // namespace kiv::testing
