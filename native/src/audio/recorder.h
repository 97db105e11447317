#pragma once
// The audio recorder: everything that exists while the system records. One recorder is created
// on the first start and stays in AppState for the rest of the process; later starts and stops
// reuse it.
//
// Lock order: AppState::recorder_mutex, then the recording flag, then at most one of the sender,
// capture-thread and streams cells at a time; the transcript's lock is always innermost. The
// lifecycle lock comes before the flag and is never taken with AppState::recorder_mutex held:
// start and stop hold it for their whole run, while the slot is held only to find the recorder
// and by the quick readers (is_recording, the transcript commands). Start holds the flag until
// the flag is true, then waits for the system-audio set-up with the lifecycle lock alone, so a
// slow audio server never holds up the window's thread. Stop holds the flag only while clearing
// it. The microphone callback takes none of these locks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/capture.h"
#include "audio/channel.h"
#include "audio/transcript.h"

namespace kiv::audio {

// ---- Limits and texts of the recorder ----------------------------------------------------------
// How long start waits for the system-audio thread to report its set-up. The thread goes on
// either way; only the success line depends on it.
inline constexpr std::chrono::milliseconds kLoopbackSetupWait{2000};
inline constexpr const char* kTextNoMicrophone = "No microphone found";
inline constexpr const char* kTextMicrophoneDevice = "Microphone device: ";
inline constexpr const char* kTextMicrophoneStarted = "✓ Microphone capture started";
inline constexpr const char* kTextSystemAudioStarted =
    "✓ System audio capture started (PulseAudio)";
inline constexpr const char* kTextRecordingStopped = "Recording stopped.";
inline constexpr const char* kTextStreamError = "Stream error: ";
inline constexpr const char* kEventMicLevel = "mic-audio-level";
// The microphone reports its level every (sample rate / this) blocks, at least every block.
inline constexpr std::uint32_t kMicLevelRateDivisor = 10'240;

// A value behind its own mutex, shared by reference.
template <class T>
struct Cell {
  std::mutex mutex;
  T value{};
};

// The microphone data callback's own state, built once per start.
struct MicCallbackState {
  App app_handle;
  AudioSender sender;
  std::string source;
  std::uint32_t channels = 0;
  std::uint32_t counter = 0;
  std::uint32_t sample_rate = 0;
};

// Every captured block: mono, level every few blocks ("mic-audio-level"), 16 kHz, into the channel.
void mic_data_callback(MicCallbackState& state, const float* samples, std::size_t count);
// Prints "Stream error: <error>" to standard error; nothing else happens.
void stream_error_callback(const std::string& error);

class AudioRecorder {
 public:
  // Starts nothing and cannot fail. Null backends mean the real ones.
  explicit AudioRecorder(App app_handle);
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;
  ~AudioRecorder();

  Status start();
  void stop();
  bool is_recording();
  std::string transcript_snapshot();
  void clear_transcript();

 private:
  using StreamList = std::vector<std::unique_ptr<InputStream>>;

  std::shared_ptr<MicrophoneBackend> microphone_backend() const;
  std::shared_ptr<LoopbackBackend> loopback_backend() const;
  std::shared_ptr<Transcriber> transcriber() const;

  App m_app_handle;
  std::mutex m_lifecycle;
  std::shared_ptr<Cell<std::optional<StreamList>>> m_streams;
  std::shared_ptr<Cell<std::optional<std::thread>>> m_capture_thread;
  std::shared_ptr<RecordingFlag> m_is_recording;
  std::shared_ptr<Transcript> m_transcript;
  std::shared_ptr<Cell<std::optional<AudioSender>>> m_sender;
};

}  // namespace kiv::audio
