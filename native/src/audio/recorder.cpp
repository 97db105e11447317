#include "audio/recorder.h"

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <system_error>

#include "audio/console.h"
#include "audio/model.h"
#include "audio/pulse.h"
#include "audio/signal.h"
#include "audio/transcriber.h"
#include "base/debug_text.h"
#include "base/file_write.h"

namespace kiv::audio {
namespace fs = std::filesystem;

namespace {

// The system-audio thread's answer to "did your set-up work?", shared between start (which waits
// for it, bounded) and the thread (which may answer after start stopped waiting).
struct SetupHandshake {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Status> outcome;

  void answer(Status status) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome = std::move(status);
    }
    answered.notify_all();
  }
};

// How the name lookup's outcome shows in the "Microphone device: " line.
std::string debug_form(const Result<std::string>& name) {
  // The name and the error come from the sound server; escaped, they keep the line one line.
  if (!name) return "Err(" + debug_escape(name.error()) + ")";
  return "Ok(" + debug_quote(*name) + ")";
}

void system_audio_thread(std::shared_ptr<LoopbackBackend> backend, AudioSender sender, App app,
                         std::shared_ptr<RecordingFlag> flag,
                         std::shared_ptr<SetupHandshake> handshake) {
  // Every thread catches at its top: nothing that goes wrong here may end the process.
  try {
    backend->run(std::move(sender), std::move(app), std::move(flag),
                 [handshake](Status status) { handshake->answer(std::move(status)); });
  } catch (const std::exception& e) {
    print_error_line(std::string("System audio capture failed: ") + e.what());
  } catch (...) {
    print_error_line("System audio capture failed");
  }
  // A backend that ended without answering must not keep start waiting.
  handshake->answer(Err("system audio thread ended"));
}

}  // namespace

// ---- Microphone callbacks
// --------------------------------------------------------------------------

void mic_data_callback(MicCallbackState& state, const float* samples, std::size_t count) {
  std::vector<float> mono = state.channels <= 1 ? std::vector<float>(samples, samples + count)
                                                : mix_to_mono(samples, count, state.channels);
  ++state.counter;
  const std::uint32_t interval =
      std::max<std::uint32_t>(state.sample_rate / kMicLevelRateDivisor, 1);
  if (state.counter >= interval) {
    if (state.app_handle.events) {
      state.app_handle.events->emit(kEventMicLevel, Json(level_payload(audio_level_db(mono))));
    }
    state.counter = 0;
  }
  // A closed channel (no transcription thread) simply drops the block.
  (void)state.sender.send(AudioMessage{resample_to_16k(mono, state.sample_rate), state.source});
}

void stream_error_callback(const std::string& error) {
  print_error_line(std::string(kTextStreamError) + error);
}

// ---- Recorder
// --------------------------------------------------------------------------------------

AudioRecorder::AudioRecorder(App app_handle)
    : m_app_handle(std::move(app_handle)),
      m_streams(std::make_shared<Cell<std::optional<StreamList>>>()),
      m_capture_thread(std::make_shared<Cell<std::optional<std::thread>>>()),
      m_is_recording(std::make_shared<RecordingFlag>()),
      m_transcript(std::make_shared<Transcript>()),
      m_sender(std::make_shared<Cell<std::optional<AudioSender>>>()) {
  // The recorder lives in AppState; keeping a reference back to it would make a cycle, and
  // nothing the recorder hands its threads needs the state.
  m_app_handle.state.reset();
}

AudioRecorder::~AudioRecorder() {
  // The recorder normally lives until the process ends; should it go earlier, capture is ended
  // the way stop ends it (a joinable std::thread must never be destroyed).
  {
    std::lock_guard lock(m_is_recording->mutex);
    m_is_recording->value = false;
  }
  {
    std::lock_guard lock(m_sender->mutex);
    m_sender->value.reset();
  }
  {
    std::lock_guard lock(m_streams->mutex);
    m_streams->value.reset();
  }
  std::lock_guard lock(m_capture_thread->mutex);
  if (m_capture_thread->value && m_capture_thread->value->joinable())
    m_capture_thread->value->join();
}

std::shared_ptr<MicrophoneBackend> AudioRecorder::microphone_backend() const {
  const auto& backends = m_app_handle.audio_backends;
  if (backends && backends->microphone) return backends->microphone;
  return make_pulse_microphone_backend();
}

std::shared_ptr<LoopbackBackend> AudioRecorder::loopback_backend() const {
  const auto& backends = m_app_handle.audio_backends;
  if (backends && backends->loopback) return backends->loopback;
  return make_pulse_loopback_backend();
}

std::shared_ptr<Transcriber> AudioRecorder::transcriber() const {
  const auto& backends = m_app_handle.audio_backends;
  if (backends && backends->transcriber) return backends->transcriber;
  return make_whisper_transcriber();
}

Status AudioRecorder::start() {
  // Starts and stops take turns. This is the only lock held while start waits for the
  // system-audio set-up, and no reader of the transcript or the flag ever takes it.
  std::lock_guard lifecycle(m_lifecycle);
  auto handshake = std::make_shared<SetupHandshake>();
  {
    // Held until the flag is true, so the system-audio thread's first flag check waits for it.
    std::unique_lock recording(m_is_recording->mutex);
    if (m_is_recording->value) return {};

    ChannelPair channel = make_audio_channel();
    {
      std::lock_guard lock(m_sender->mutex);
      m_sender->value.reset();  // closes the channel of a half-started earlier start
      m_sender->value = channel.sender;
    }

    if (auto spawned = spawn_transcription_thread(m_app_handle, std::move(channel.receiver),
                                                  m_transcript, transcriber());
        !spawned) {
      return spawned;
    }

    StreamList streams;
    {
      std::unique_ptr<InputDevice> device = microphone_backend()->default_input_device();
      if (!device) {
        print_line(kTextNoMicrophone);
      } else {
        print_line(std::string(kTextMicrophoneDevice) + debug_form(device->name()));
        auto config = device->default_input_config();
        if (config) {
          auto state = std::make_shared<MicCallbackState>(
              MicCallbackState{m_app_handle, channel.sender, kSourceMicrophone, config->channels, 0,
                               config->sample_rate});
          // The stream calls back on its own thread, one block at a time; the state is its alone.
          auto stream = device->build_input_stream(
              StreamConfig{config->channels, config->sample_rate},
              [state](const float* samples, std::size_t count) {
                // The audio library's thread calls this; nothing may unwind into it.
                try {
                  mic_data_callback(*state, samples, count);
                } catch (const std::exception& e) {
                  print_error_line(std::string("Microphone block dropped: ") + e.what());
                }
              },
              [](const std::string& error) { stream_error_callback(error); });
          if (stream) {
            if (auto played = (*stream)->play(); !played) {
              // Half-started: the flag stays false, `sender` keeps this channel open until the
              // next start or stop closes it.
              return played;
            }
            streams.push_back(std::move(*stream));
            print_line(kTextMicrophoneStarted);
          }
        }
      }
    }

    std::thread capture;
    try {
      capture = std::thread(system_audio_thread, loopback_backend(), channel.sender, m_app_handle,
                            m_is_recording, handshake);
    } catch (const std::system_error& e) {
      return Err(std::string("Failed to start system audio capture: ") + e.what());
    }
    {
      std::lock_guard lock(m_capture_thread->mutex);
      // An earlier thread has ended by now (stop joined it, or it failed on its own); dropping
      // its handle must not end the process.
      if (m_capture_thread->value && m_capture_thread->value->joinable()) {
        m_capture_thread->value->detach();
      }
      m_capture_thread->value = std::move(capture);
    }
    {
      std::lock_guard lock(m_streams->mutex);
      m_streams->value = std::move(streams);
    }
    m_is_recording->value = true;
  }
  // The set-up talks to the audio server, which may be slow. Waiting here, after the flag lock
  // is released, keeps is_recording and the transcript commands answering meanwhile.
  std::unique_lock lock(handshake->mutex);
  handshake->answered.wait_for(lock, kLoopbackSetupWait,
                               [&] { return handshake->outcome.has_value(); });
  if (handshake->outcome && handshake->outcome->ok()) print_line(kTextSystemAudioStarted);
  return {};
}

void AudioRecorder::stop() {
  // Waits for a start in progress, so a stop issued during its set-up wait is never lost.
  std::lock_guard lifecycle(m_lifecycle);
  {
    std::lock_guard lock(m_is_recording->mutex);
    m_is_recording->value = false;
  }
  {
    std::optional<AudioSender> sender;
    std::lock_guard lock(m_sender->mutex);
    sender.swap(m_sender->value);
  }
  {
    // Dropping the streams ends the microphone capture and its copy of the sending end.
    std::optional<StreamList> streams;
    std::lock_guard lock(m_streams->mutex);
    streams.swap(m_streams->value);
  }
  {
    std::lock_guard lock(m_capture_thread->mutex);
    std::optional<std::thread> thread;
    thread.swap(m_capture_thread->value);
    // The thread notices the cleared flag at its next poll; it never waits on this thread.
    if (thread && thread->joinable()) thread->join();
  }
  print_line(kTextRecordingStopped);
  write_transcript_debug(m_app_handle.env, *m_transcript);
}

bool AudioRecorder::is_recording() { return m_is_recording->get(); }

std::string AudioRecorder::transcript_snapshot() { return m_transcript->snapshot(); }

void AudioRecorder::clear_transcript() {
  std::lock_guard lock(m_transcript->mutex);
  m_transcript->text.clear();
}

// ---- Entry points of the commands and the bridge
// -----------------------------------------------------

namespace {

// The slot is held only to find or create the recorder: start and stop then run without it, so
// the window's thread (get_transcript, clear_transcript) never waits for the audio server.
std::shared_ptr<AudioRecorder> recorder_of(AppState& state, const App* create_with) {
  std::lock_guard slot(state.recorder_mutex);
  if (!state.recorder && create_with)
    state.recorder = std::make_shared<AudioRecorder>(*create_with);
  return state.recorder;
}

}  // namespace

Status start_recording_impl(const App& app, AppState& state) {
  return recorder_of(state, &app)->start();
}

Status stop_recording_impl(AppState& state) {
  if (const auto recorder = recorder_of(state, nullptr)) recorder->stop();
  return {};
}

bool is_recording_impl(AppState& state) {
  const auto recorder = recorder_of(state, nullptr);
  return recorder && recorder->is_recording();
}

std::string get_transcript_impl(const App& app) {
  if (!app.state) return {};
  std::lock_guard slot(app.state->recorder_mutex);
  return app.state->recorder ? app.state->recorder->transcript_snapshot() : std::string();
}

Status clear_transcript_impl(const App& app) {
  std::optional<std::lock_guard<std::mutex>> slot;
  if (app.state) {
    slot.emplace(app.state->recorder_mutex);
    if (app.state->recorder) app.state->recorder->clear_transcript();
  }
  const auto path = transcript_debug_path(app.env);
  if (!path) return Err(path.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return {};
  return write_file_atomically(*path, "", kDebugFileMode);
}

Result<std::string> open_transcript_debug_impl(const App& app) {
  const auto path = transcript_debug_path(app.env);
  if (!path) return Err(path.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return std::string("no transcript recorded");
  if (!app.launcher) return Err("Failed to open file: no launcher");
  if (auto opened = app.launcher->open(path->string()); !opened) {
    return Err("Failed to open file: " + opened.error());
  }
  return std::string("opened");
}

}  // namespace kiv::audio
