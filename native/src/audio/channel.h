#pragma once
// The audio channel: a first-in first-out queue of AudioMessage values with any number of
// sending ends and one receiving end. Sending never blocks; the receiver sees the channel closed
// once every sender is gone and the queue is empty.
//
// The queue is bounded by audio duration per source: when transcription falls more than
// kMaxQueuedSecondsPerSource behind, the oldest blocks of that source are dropped (and counted on
// standard error by the receiver), so memory stays bounded on a machine that transcribes slower
// than real time, while capture still never waits.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::audio {

// ---- Limits of the audio channel ----------------------------------------------------------------
inline constexpr std::size_t kMaxQueuedSecondsPerSource = 10 * 60;
inline constexpr std::size_t kMaxQueuedSamplesPerSource = kMaxQueuedSecondsPerSource * 16'000;

struct AudioMessage {
  std::vector<float> samples;  // mono, 16,000 Hz, full scale +-1.0
  std::string source;          // "microphone" or "system"
};

struct ChannelCore;  // shared state, defined in channel.cpp
struct ChannelPair;
ChannelPair make_audio_channel();

class AudioSender {
 public:
  AudioSender() = default;
  AudioSender(const AudioSender& other);
  AudioSender& operator=(const AudioSender& other);
  AudioSender(AudioSender&& other) noexcept;
  AudioSender& operator=(AudioSender&& other) noexcept;
  ~AudioSender();

  // False when the receiving end is gone (the message is dropped).
  bool send(AudioMessage message) const;
  explicit operator bool() const { return m_core != nullptr; }
  void reset();

 private:
  friend struct ChannelPair;
  friend ChannelPair make_audio_channel();
  explicit AudioSender(std::shared_ptr<ChannelCore> core);
  std::shared_ptr<ChannelCore> m_core;
};

class AudioReceiver {
 public:
  AudioReceiver() = default;
  AudioReceiver(AudioReceiver&&) noexcept = default;
  AudioReceiver& operator=(AudioReceiver&&) noexcept = default;
  ~AudioReceiver();

  // Waits for the next message; nullopt once the channel is closed and drained.
  std::optional<AudioMessage> receive();

 private:
  friend struct ChannelPair;
  friend ChannelPair make_audio_channel();
  explicit AudioReceiver(std::shared_ptr<ChannelCore> core);
  std::shared_ptr<ChannelCore> m_core;
};

struct ChannelPair {
  AudioSender sender;
  AudioReceiver receiver;
};

ChannelPair make_audio_channel();

}  // namespace kiv::audio
