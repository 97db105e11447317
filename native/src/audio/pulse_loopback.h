#pragma once
// The per-packet work of the system-audio thread, separate from the server so that it can be
// measured and checked on its own.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/channel.h"
#include "base/event_sink.h"

namespace kiv::audio::pulse {

// Turns captured packets (interleaved float32 at the monitor's rate and channel count) into
// 16 kHz mono messages tagged "system", and reports the level of every fifth non-empty packet as
// "system-audio-level". Used by one thread only.
class LoopbackPacketProcessor {
 public:
  LoopbackPacketProcessor(AudioSender sender, std::shared_ptr<EventSink> events,
                          std::uint32_t channels, std::uint32_t sample_rate);

  // A packet with no samples, or whose samples are all exactly zero (the monitor delivers those
  // while nothing plays), counts as no packet: no level, nothing sent.
  void process(const float* samples, std::size_t count);

 private:
  AudioSender m_sender;
  std::shared_ptr<EventSink> m_events;
  std::uint32_t m_channels;
  std::uint32_t m_sample_rate;
  std::uint32_t m_packet_counter = 0;
};

}  // namespace kiv::audio::pulse
