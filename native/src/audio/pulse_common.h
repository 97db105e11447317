#pragma once
// What the microphone and the system-audio paths share on PulseAudio: a connection (main loop +
// context), bounded waits for the server's answers, source look-ups and the texts.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace kiv::audio::pulse {

// ---- Limits and timings of the PulseAudio capture paths -----------------------------------------
// How long any single set-up step (connecting, a look-up, a stream becoming ready) may take. The
// recorder waits at most 2 s for the whole loopback set-up, so a single step must stay below it.
inline constexpr std::chrono::milliseconds kSetupStepTimeout{1500};
// The system-audio thread's poll period; stop waits for at most about one of these.
inline constexpr std::chrono::milliseconds kLoopbackPollInterval{10};
// Record streams deliver fragments of about this length, which keeps the level meters lively and
// each block small.
inline constexpr std::uint32_t kFragmentMilliseconds = 10;
// The server keeps up to this much audio for a record stream that has not been read yet (the
// one-second buffer that absorbs gaps between polls).
inline constexpr std::uint32_t kRecordBufferMilliseconds = 1000;
// Every fifth non-empty system-audio packet reports its level.
inline constexpr std::uint32_t kLoopbackLevelEvery = 5;

// ---- Texts --------------------------------------------------------------------------------------
inline constexpr const char* kClientName = "Tesmara";
inline constexpr const char* kEventSystemLevel = "system-audio-level";
inline constexpr const char* kSourceTagSystem = "system";
inline constexpr const char* kMicStreamName = "Microphone";
inline constexpr const char* kLoopbackStreamName = "System audio";
inline constexpr const char* kTextCapturing = "Capturing system audio from default output device";
inline constexpr const char* kTextLoopbackReady =
    "PulseAudio loopback capture initialized successfully";
inline constexpr const char* kTextLoopbackStopped = "PulseAudio loopback capture stopped";
inline constexpr const char* kTextCaptureErrorPrefix = "PulseAudio capture error: ";
inline constexpr const char* kTextStreamSetupPrefix = "Failed to initialize record stream: ";
inline constexpr const char* kTextTimedOut = "Timed out waiting for the PulseAudio server";
inline constexpr const char* kTextNoOutputDevice = "No default output device";
inline constexpr const char* kTextNoMonitor = "The default output device has no monitor source";

// What a source looks like to us.
struct SourceInfo {
  std::string name;
  std::string description;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  pa_channel_map channel_map{};
  bool is_monitor = false;  // the monitor of a sink, i.e. what the computer plays
};

// One connection to the server. Every start makes a new one, so a server that went away and came
// back is simply connected to afresh. Two kinds exist:
//  - threaded: its own main-loop thread runs the callbacks (the microphone stream delivers from
//    there);
//  - polled: no thread of its own; the owner's thread moves it along with `pump`, never blocking
//    (the system-audio thread, which polls anyway, saves a thread and its wake-ups this way).
//
// Locking (threaded only): the main loop's lock guards the context and every stream on it; the
// loop thread holds it while it runs callbacks. Callers take it through `Lock`; nothing else is
// locked inside it. A polled connection is used by one thread only and `Lock` does nothing.
class Connection {
 public:
  enum class Kind { threaded, polled };

  // Connects to the server the environment names (PULSE_SERVER or the user's default), never
  // starting one.
  static Result<std::shared_ptr<Connection>> open(Kind kind = Kind::threaded);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_context* context() const { return m_context; }
  // Wakes whoever waits in `wait_locked` (threaded); a polled wait looks again by itself.
  void signal() const;

  class Lock {
   public:
    explicit Lock(const Connection& c) : m_loop(c.m_threaded) {
      if (m_loop != nullptr) pa_threaded_mainloop_lock(m_loop);
    }
    ~Lock() {
      if (m_loop != nullptr) pa_threaded_mainloop_unlock(m_loop);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_loop;
  };

  // With the lock held: waits until `done` answers true, for at most kSetupStepTimeout. Whoever
  // changes what `done` looks at calls `signal` (the callbacks here do). False on time-out.
  bool wait_locked(const std::function<bool()>& done);

  // Polled only: handles whatever the server has sent so far, without waiting for more.
  void pump();

  // With the lock held: the context's last error in the server library's words.
  std::string last_error_locked() const;

  // With the lock held: the source named `name` ("@DEFAULT_SOURCE@" works), or an error text.
  Result<SourceInfo> source_info_locked(const std::string& name);
  // With the lock held: the monitor source of the default sink, or an error text.
  Result<std::string> default_sink_monitor_locked();

 private:
  Connection() = default;
  pa_threaded_mainloop* m_threaded = nullptr;
  pa_mainloop* m_polled = nullptr;
  pa_context* m_context = nullptr;
  bool m_thread_started = false;
};

// Buffer attributes for a record stream of `spec`: fragments of kFragmentMilliseconds, at most
// kRecordBufferMilliseconds kept by the server.
pa_buffer_attr record_buffer_attr(const pa_sample_spec& spec);

// A float32 sample spec for `channels` × `rate`, or an error when the server would refuse it.
Result<pa_sample_spec> float_spec(std::uint32_t channels, std::uint32_t rate);

// With the lock held: creates a float32 record stream on `source` and waits until it is ready
// (started, or corked when `corked`). Answers the stream (one reference owned by the caller; its
// state callback only signals the loop until the caller installs its own) or an error text.
Result<pa_stream*> connect_record_stream_locked(Connection& connection, const std::string& source,
                                                const char* stream_name, const pa_sample_spec& spec,
                                                const pa_channel_map* channel_map, bool corked);

// With the lock held: disconnects and releases `stream` after clearing its callbacks, so that none
// of them runs once this returns.
void release_stream_locked(pa_stream* stream);

}  // namespace kiv::audio::pulse
