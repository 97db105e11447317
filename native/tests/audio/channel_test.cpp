/*
 * Exercises the audio channel through its sender and receiver: when receiving ends, when sending
 * fails, and which audio is given up once a source has too much queued. Every block carries a
 * recognisable first sample, so the values received show which blocks survived and in what order.
 */
#include "audio/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace kiv::audio {
namespace {

using Samples = std::vector<float>;

TEST(AudioChannel, ClosesOnlyWhenEverySenderIsGoneAndTheQueueIsDrained) {
  ChannelPair channel = make_audio_channel();
  AudioSender copy = channel.sender;
  AudioSender moved = std::move(channel.sender);
  EXPECT_FALSE(channel.sender);
  EXPECT_TRUE(copy.send({{1.0f}, "microphone"}));
  // Two senders exist here, since moving added none; dropping the copy leaves its queued block in
  // place.
  copy.reset();
  EXPECT_TRUE(moved.send({{2.0f}, "system"}));

  // One sender is left: the receiver waits for it rather than reporting the end.
  std::thread late([sender = std::move(moved)]() mutable {
    // The pause gives the receiver time to empty the queue and wait while a sender still exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(sender.send({{3.0f}, "system"}));
  });
  std::vector<float> seen;
  while (auto message = channel.receiver.receive()) seen.push_back(message->samples.at(0));
  late.join();
  EXPECT_EQ(seen, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(AudioChannel, SendFailsOnceTheReceiverIsGone) {
  ChannelPair channel = make_audio_channel();
  { AudioReceiver gone = std::move(channel.receiver); }
  EXPECT_FALSE(channel.sender.send({{1.0f}, "microphone"}));
  // A default-constructed sender belongs to no channel.
  EXPECT_FALSE(AudioSender().send({{1.0f}, "microphone"}));
}

TEST(AudioChannel, DropsTheOldestAudioOfASourceBeyondTheBound) {
  constexpr std::size_t kMinute = 60 * 16'000;
  static_assert(kMaxQueuedSamplesPerSource == 10 * kMinute);
  ChannelPair channel = make_audio_channel();
  EXPECT_TRUE(channel.sender.send({Samples(kMinute, -1.0f), "system"}));
  // Twelve one-minute blocks against a bound of ten: 0 and 1 go, 2 to 11 stay.
  for (int minute = 0; minute < 12; ++minute) {
    EXPECT_TRUE(channel.sender.send({Samples(kMinute, static_cast<float>(minute)), "microphone"}));
  }
  // Without this the receive loop below would never end.
  channel.sender.reset();

  ::testing::internal::CaptureStderr();
  std::vector<float> microphone;
  std::vector<float> system;
  while (auto message = channel.receiver.receive()) {
    (message->source == "system" ? system : microphone).push_back(message->samples.at(0));
  }
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "Transcription is falling behind: dropped 2 queued blocks (120 s) of microphone audio\n");
  EXPECT_EQ(system, std::vector<float>{-1.0f}) << "the other source keeps its audio";
  EXPECT_EQ(microphone, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
}  // namespace kiv::audio
