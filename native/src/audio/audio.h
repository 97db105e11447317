#pragma once
// The audio subsystem's entry points for commands, the bridge and the ask.

#include <memory>
#include <string>

#include "base/result.h"
#include "core/app.h"

namespace kiv::audio {

class MicrophoneBackend;
class LoopbackBackend;
class Transcriber;

// Platform pieces the recorder uses. A null member means the real one (PulseAudio, whisper.cpp).
struct AudioBackends {
  std::shared_ptr<MicrophoneBackend> microphone;
  std::shared_ptr<LoopbackBackend> loopback;
  std::shared_ptr<Transcriber> transcriber;
};

// Recording (bodies of start_recording / stop_recording and the bridge's tasks).
Status start_recording_impl(const App& app, AppState& state);
Status stop_recording_impl(AppState& state);
bool is_recording_impl(AppState& state);

// Transcript (get_transcript, clear_transcript, open_transcript_debug, the ask's copy).
std::string get_transcript_impl(const App& app);
Status clear_transcript_impl(const App& app);
Result<std::string> open_transcript_debug_impl(const App& app);

// Speech model (check_model_status, download_model).
bool check_model_status_impl(const App& app);
Status download_model_impl(const App& app);

}  // namespace kiv::audio
