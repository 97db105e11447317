#pragma once
// The PulseAudio capture paths (also served by PipeWire's pulse server).

#include <memory>

#include "audio/capture.h"

namespace kiv::audio {

std::shared_ptr<MicrophoneBackend> make_pulse_microphone_backend();
std::shared_ptr<LoopbackBackend> make_pulse_loopback_backend();

}  // namespace kiv::audio
