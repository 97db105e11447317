/*
 * Lets tests script each stage of audio capture and transcription, then observe the outcome
 * through logs and counters. A microphone hands out devices, which build streams that push blocks
 * into a callback; a loopback instead sends messages into the channel until the recording flag
 * clears. Devices and chunk transcribers keep a plain pointer to the fake that made them, so that
 * fake must outlive them. Feeds run away from the test's thread: a microphone feed on its stream's
 * own thread, a loopback feed on whichever thread called run.
 */
#pragma once
// Stand-ins for the microphone, the system-audio path and the speech engine, so the recorder and
// the transcription thread run without PulseAudio or a model.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/capture.h"
#include "audio/transcriber.h"
#include "support/test_support.h"

namespace kiv::audio::fakes {

// ---- Speech engine
// -----------------------------------------------------------------------------------

struct TranscriberLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::size_t>> runs;  // label, sample count
  // Returns a copy taken under the lock, so a test can inspect it while the transcription thread
  // keeps appending.
  std::vector<std::pair<std::string, std::size_t>> snapshot() {
    std::lock_guard lock(mutex);
    return runs;
  }
};

class FakeTranscriber final : public Transcriber {
 public:
  using Answer = std::function<Result<std::string>(const std::vector<float>&, const std::string&)>;

  explicit FakeTranscriber(Answer answer = nullptr) : m_answer(std::move(answer)) {}

  // Every run answers "<label> <first sample>" unless told otherwise, so tests can tell chunks
  // apart by the sample values they send.
  Result<std::unique_ptr<ChunkTranscriber>> load(const App&) override {
    // Read on each load, so it has to be set before the load that should fail.
    if (load_error) return Err(*load_error);
    return std::unique_ptr<ChunkTranscriber>(std::make_unique<Chunk>(this));
  }

  std::optional<std::string> load_error;
  TranscriberLog log;

 private:
  class Chunk final : public ChunkTranscriber {
   public:
    explicit Chunk(FakeTranscriber* owner) : m_owner(owner) {}
    Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                         const std::string& label) override {
      {
        // The lock covers only the log entry. It is released before the answer runs, so an answer
        // may block or take a snapshot without deadlocking.
        std::lock_guard lock(m_owner->log.mutex);
        m_owner->log.runs.emplace_back(label, samples.size());
      }
      if (m_owner->m_answer) return m_owner->m_answer(samples, label);
      // The label plays no part here: a first sample of 7.0 gives " chunk 7" and an empty chunk
      // gives " chunk 0". The fraction is cut off, so tests need whole numbers to tell chunks
      // apart.
      return " chunk " + std::to_string(samples.empty() ? 0 : static_cast<int>(samples[0]));
    }

   private:
    FakeTranscriber* m_owner;
  };

  Answer m_answer;
};

// ---- Microphone
// ---------------------------------------------------------------------------------------

struct MicScript {
  bool has_device = true;
  Result<std::string> name = std::string("Fake Mic");
  Result<StreamConfig> config = StreamConfig{1, 16'000};
  // A build error strikes before any stream exists, so the live count never rises. A play error
  // strikes on a stream already built, which stays counted until its owner destroys it.
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // When set, a running stream feeds blocks from a thread of its own until it is destroyed.
  std::function<std::vector<float>()> feed;
};

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(InputDataCallback on_data, std::optional<std::string> play_error,
                  std::function<std::vector<float>()> feed, std::shared_ptr<std::atomic<int>> live)
      : m_on_data(std::move(on_data)),
        m_play_error(std::move(play_error)),
        m_feed(std::move(feed)),
        m_live(std::move(live)) {
    // Counted from construction rather than from play, so a stream that was built but never played
    // still shows up as a leak.
    ++*m_live;
  }
  ~FakeInputStream() override {
    // Stop, join, then uncount. The thread uses this object's members, so it must end before they
    // are destroyed, and a count of zero therefore also means that no feed is still running. There
    // is nothing to join when play failed, was never called or had no feed.
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    --*m_live;
  }
  Status play() override {
    if (m_play_error) return Err(*m_play_error);
    if (m_feed) {
      m_thread = std::thread([this] {
        while (!m_stop) {
          const auto block = m_feed();
          // The callback gets a bare pointer into the block, valid only during the call.
          m_on_data(block.data(), block.size());
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    return {};
  }
  // Hands a block to the recorder as the audio library's stream thread would.
  void deliver(const std::vector<float>& block) { m_on_data(block.data(), block.size()); }

 private:
  InputDataCallback m_on_data;
  std::optional<std::string> m_play_error;
  std::function<std::vector<float>()> m_feed;
  std::shared_ptr<std::atomic<int>> m_live;
  // Atomic because the destructor sets it while the feed thread polls it.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

class FakeMicrophone final : public MicrophoneBackend {
 public:
  explicit FakeMicrophone(MicScript script = {}) : m_script(std::move(script)) {}

  std::unique_ptr<InputDevice> default_input_device() override {
    if (!m_script.has_device) return nullptr;
    return std::make_unique<Device>(this);
  }

  // The stream built by the latest start (null when none is alive).
  FakeInputStream* latest() {
    std::lock_guard lock(m_mutex);
    // Destroying a stream does not clear m_latest; the count reaching zero is what turns the
    // answer into null.
    return *m_live > 0 ? m_latest : nullptr;
  }
  int live_streams() const { return *m_live; }

  // Devices read this through their owner at each call, so changing it between starts affects the
  // next start. A stream already built keeps its own copies of the play error and the feed.
  MicScript m_script;

 private:
  class Device final : public InputDevice {
   public:
    explicit Device(FakeMicrophone* owner) : m_owner(owner) {}
    Result<std::string> name() override { return m_owner->m_script.name; }
    Result<StreamConfig> default_input_config() override { return m_owner->m_script.config; }
    Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig&,
                                                            InputDataCallback on_data,
                                                            InputErrorCallback) override {
      if (m_owner->m_script.build_error) return Err(*m_owner->m_script.build_error);
      auto stream =
          std::make_unique<FakeInputStream>(std::move(on_data), m_owner->m_script.play_error,
                                            m_owner->m_script.feed, m_owner->m_live);
      // The stream may be built on a different thread from the one calling latest().
      std::lock_guard lock(m_owner->m_mutex);
      m_owner->m_latest = stream.get();
      return std::unique_ptr<InputStream>(std::move(stream));
    }

   private:
    FakeMicrophone* m_owner;
  };

  std::mutex m_mutex;
  FakeInputStream* m_latest = nullptr;
  // Shared with every stream, so a stream that outlives the microphone can still lower the count.
  std::shared_ptr<std::atomic<int>> m_live = std::make_shared<std::atomic<int>>(0);
};

// ---- System audio
// -------------------------------------------------------------------------------------

class FakeLoopback final : public LoopbackBackend {
 public:
  explicit FakeLoopback(Status setup = {}) : m_setup(std::move(setup)) {}

  void run(AudioSender sender, App, std::shared_ptr<RecordingFlag> flag,
           std::function<void(Status)> on_setup) override {
    // Counts every attempt, including those whose set-up fails; finished counts only runs that got
    // past set-up and saw the flag clear.
    ++runs;
    on_setup(m_setup);
    if (!m_setup) return;
    while (flag->get()) {
      // The send result is ignored, so a closed channel does not end the run; only the flag does.
      if (feed) (void)sender.send(AudioMessage{feed(), "system"});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++finished;
  }

  std::function<std::vector<float>()> feed;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};

 private:
  Status m_setup;
};

// A system-audio path whose set-up hangs (a slow or stuck audio server) until `release`.
class HangingLoopback final : public LoopbackBackend {
 public:
  void run(AudioSender, App, std::shared_ptr<RecordingFlag> flag,
           std::function<void(Status)> on_setup) override {
    {
      std::unique_lock lock(m_mutex);
      m_entered = true;
      m_changed.notify_all();
      // Waits for release alone: clearing the recording flag does not end a hanging set-up. The
      // predicate also covers a release that came before the run.
      m_changed.wait(lock, [this] { return m_released; });
    }
    // Called after the lock is dropped, so the callback may call back into this object.
    on_setup({});
    while (flag->get()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // True once a set-up is under way (false when none began within `timeout`).
  bool wait_until_entered(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_entered; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    // Never reset, so after one release later runs pass straight through set-up.
    m_released = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_entered = false;
  bool m_released = false;
};

}  // namespace kiv::audio::fakes
