#pragma once
// What the recorder needs of the two capture paths. The platform (PulseAudio) implements these
// interfaces; tests put fakes in their place through `AudioBackends`.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/channel.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv::audio {

struct StreamConfig {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Interleaved 32-bit float samples: `count` samples, `channels` per frame.
using InputDataCallback = std::function<void(const float* samples, std::size_t count)>;
// The stream's error, in the audio library's words.
using InputErrorCallback = std::function<void(const std::string& error)>;

// A microphone stream. Destroying it stops capture; once the destructor returns no callback
// runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual Result<std::string> name() = 0;
  virtual Result<StreamConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  InputDataCallback on_data,
                                                                  InputErrorCallback on_error) = 0;
};

class MicrophoneBackend {
 public:
  virtual ~MicrophoneBackend() = default;
  // The default input device, or null when there is no microphone.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The recording flag shared between the recorder and the system-audio thread.
struct RecordingFlag {
  std::mutex mutex;
  bool value = false;
  bool get() {
    std::lock_guard lock(mutex);
    return value;
  }
};

// The system-audio path: `run` is the body of the system-audio thread. It sets up capture of
// what the computer plays, calls `on_setup` exactly once with the set-up outcome, then polls
// until `flag` reads false, sending 16 kHz mono blocks tagged "system" through `sender` and
// emitting "system-audio-level" through `app`.
class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  virtual void run(AudioSender sender, App app, std::shared_ptr<RecordingFlag> flag,
                   std::function<void(Status)> on_setup) = 0;
};

}  // namespace kiv::audio
