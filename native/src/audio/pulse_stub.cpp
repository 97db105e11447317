// Placeholder until the PulseAudio capture lands: no microphone, and system-audio set-up fails.
#include "audio/pulse.h"

namespace kiv::audio {
namespace {

class NoMicrophone final : public MicrophoneBackend {
 public:
  std::unique_ptr<InputDevice> default_input_device() override { return nullptr; }
};

class NoLoopback final : public LoopbackBackend {
 public:
  void run(AudioSender, App, std::shared_ptr<RecordingFlag>,
           std::function<void(Status)> on_setup) override {
    on_setup(Err("system audio capture not available in this build"));
  }
};

}  // namespace

std::shared_ptr<MicrophoneBackend> make_pulse_microphone_backend() {
  return std::make_shared<NoMicrophone>();
}
std::shared_ptr<LoopbackBackend> make_pulse_loopback_backend() {
  return std::make_shared<NoLoopback>();
}

}  // namespace kiv::audio
