#pragma once
// The audio channel: a first-in first-out queue of AudioMessage values with any number of
// sending ends and one receiving end. Sending never blocks; the receiver sees the channel closed
// once every sender is gone and the queue is empty.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv::audio {

struct AudioMessage {
  std::vector<float> samples;  // mono, 16,000 Hz, full scale +-1.0
  std::string source;          // "microphone" or "system"
};

struct ChannelCore;  // shared state, defined in channel.cpp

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
  explicit AudioReceiver(std::shared_ptr<ChannelCore> core);
  std::shared_ptr<ChannelCore> m_core;
};

struct ChannelPair {
  AudioSender sender;
  AudioReceiver receiver;
};

ChannelPair make_audio_channel();

}  // namespace kiv::audio
