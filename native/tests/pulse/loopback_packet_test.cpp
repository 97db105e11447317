// The system-audio thread's per-packet work, without a server.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/pulse_loopback.h"
#include "support/test_support.h"

namespace kiv::audio::pulse {
namespace {

struct Received {
  std::vector<AudioMessage> messages;
  std::vector<kiv::testing::RecordingEventSink::Event> levels;
};

// Feeds `packets` through a processor and collects what came out.
Received run_packets(const std::vector<std::vector<float>>& packets, std::uint32_t channels,
                     std::uint32_t rate) {
  auto sink = std::make_shared<kiv::testing::RecordingEventSink>();
  auto [sender, receiver] = make_audio_channel();
  {
    LoopbackPacketProcessor processor(std::move(sender), sink, channels, rate);
    for (const auto& p : packets) processor.process(p.data(), p.size());
  }
  Received out;
  while (auto m = receiver.receive()) out.messages.push_back(std::move(*m));
  out.levels = sink->named("system-audio-level");
  return out;
}

std::vector<float> tone(std::size_t count, float amplitude) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = amplitude * std::sin(0.05f * float(i));
  return v;
}

TEST(LoopbackPacket, ConvertsEachPacketToTaggedMonoAt16k) {
  struct Case {
    const char* what;
    std::uint32_t channels;
    std::uint32_t rate;
    std::size_t frames;
    std::size_t expected;  // samples at 16 kHz
  };
  const Case cases[] = {
      {"stereo 48 kHz", 2, 48000, 480, 160},
      {"stereo 48 kHz, frames not a multiple of 3", 2, 48000, 481, 161},
      {"mono 44.1 kHz", 1, 44100, 441, 160},
      {"six channels 48 kHz", 6, 48000, 960, 320},
      {"mono 16 kHz is passed through", 1, 16000, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = run_packets({tone(c.frames * c.channels, 0.5f)}, c.channels, c.rate);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].source, "system");
    EXPECT_EQ(out.messages[0].samples.size(), c.expected);
  }
}

TEST(LoopbackPacket, StereoFramesAreAveraged) {
  // Left and right cancel out except in the second frame.
  auto out = run_packets({{0.5f, -0.5f, 0.25f, 0.75f}}, 2, 16000);
  ASSERT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.messages[0].samples, (std::vector<float>{0.0f, 0.5f}));
}

TEST(LoopbackPacket, DigitalSilenceIsNoPacket) {
  // Twenty packets of which only every other one carries sound: the silent ones send nothing and
  // do not count towards the level interval, so levels come on the 5th and 10th audible packet.
  std::vector<std::vector<float>> packets;
  for (int i = 0; i < 20; ++i) {
    packets.push_back(i % 2 == 0 ? std::vector<float>(960, 0.0f) : tone(960, 1.0f));
  }
  packets.push_back({});
  packets.push_back(std::vector<float>(4, -0.0f));
  auto out = run_packets(packets, 2, 48000);
  EXPECT_EQ(out.messages.size(), 10u);
  ASSERT_EQ(out.levels.size(), 2u);
  for (const auto& level : out.levels) {
    ASSERT_TRUE(level.payload.is_number_float());
    EXPECT_GT(level.payload.get<double>(), -10.0);
    EXPECT_LE(level.payload.get<double>(), 0.0);
  }
}

TEST(LoopbackPacket, LevelOnEveryFifthPacketIsThatPacketsLevel) {
  // Four loud packets, then a quiet one: the fifth packet's own level is reported.
  std::vector<std::vector<float>> packets(4, std::vector<float>(96, 1.0f));
  packets.push_back(std::vector<float>(96, 0.5f));
  auto out = run_packets(packets, 2, 48000);
  ASSERT_EQ(out.levels.size(), 1u);
  EXPECT_NEAR(out.levels[0].payload.get<double>(), -6.02, 0.01);
  // A packet with only a little sound still counts as sound.
  std::vector<float> almost_silent(96, 0.0f);
  almost_silent[95] = 1e-6f;
  EXPECT_EQ(run_packets({almost_silent}, 2, 48000).messages.size(), 1u);
}

}  // namespace
}  // namespace kiv::audio::pulse
