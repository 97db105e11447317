/*
 * Checks the sample arithmetic that turns captured audio into 16 kHz mono and into a level in
 * decibels, using tables of small inputs with known results. Mixing, level, silence test, payload
 * text and resampling are each called directly, with no shared state and no required order. Most
 * comparisons are exact, so a change in the order of float operations can fail a test.
 */
#include "audio/signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/json.h"

namespace kiv::audio {
namespace {

using Samples = std::vector<float>;

TEST(MixToMono, AveragesWholeFramesAndDropsTheIncompleteOne) {
  struct Case {
    Samples input;
    std::uint32_t channels;
    Samples expected;
  };
  // In the first case the frames (0.2, 0.4) and (1.0, 0.0) give 0.3 and 0.5, and the lone fifth
  // sample is dropped. Some results are spelled out as sums so that they round as the float
  // arithmetic does.
  const Case cases[] = {
      {{0.2f, 0.4f, 1.0f, 0.0f, 0.5f}, 2, {(0.2f + 0.4f) / 2.0f, 0.5f}},
      {{1.0f, -1.0f, 0.5f, 0.25f}, 2, {0.0f, 0.375f}},
      {{0.3f, 0.3f, 0.3f, 0.6f, 0.0f, 0.0f}, 3, {(0.3f + 0.3f + 0.3f) / 3.0f, 0.2f}},
      {{0.5f}, 2, {}},  // fewer samples than channels
      {{}, 2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mix_to_mono(c.input, c.channels), c.expected) << c.input.size() << " samples";
  }
}

TEST(AudioLevelDb, ClampsBetweenSilenceAndFullScale) {
  struct Case {
    Samples input;
    float expected;
  };
  const Case cases[] = {
      {{}, -60.0f},
      {{0.0f, 0.0f, 0.0f}, -60.0f},
      {{1.0f, -1.0f, 1.0f, -1.0f}, 0.0f},
      {Samples(100, 1.0f), 0.0f},
      {Samples(100, -1.0f), 0.0f},
      {Samples(4, 2.0f), 0.0f},        // above full scale is lowered to 0
      {Samples(64, 0.0005f), -60.0f},  // -66 dB is raised to the floor
      {{NAN, 0.5f}, -60.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio_level_db(c.input), c.expected) << c.input.size() << " samples";
  }
  EXPECT_NEAR(audio_level_db(Samples(4, 0.5f)), -6.0206f, 1e-4f);
  EXPECT_EQ(audio_level_db(Samples(4, 0.5f)), 20.0f * std::log10(0.5f));
}

// A quiet voice: a 200 Hz tone whose peaks reach -40 dBFS (0.01).
Samples quiet_speech() {
  // At 16 kHz this is three seconds with 80 samples to a cycle, so sample 20 sits on the first
  // peak of 0.01, ten times the silence threshold.
  Samples samples(48'000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.01f * std::sin(2.0f * 3.14159265f * 200.0f * static_cast<float>(i) / 16'000.0f);
  }
  return samples;
}

TEST(IsNearSilence, OnlyBlocksThatNeverLeaveMinus60DbfsAreSilent) {
  struct Case {
    const char* name;
    Samples block;
    bool silent;
  };
  Samples dither(48'000);
  for (std::size_t i = 0; i < dither.size(); ++i) dither[i] = i % 2 == 0 ? 0.0009f : -0.0009f;
  Samples one_loud(48'000, 0.0001f);
  // A single sample beyond the threshold must decide the result, even deep inside the block.
  one_loud[30'000] = 0.5f;
  const Case cases[] = {
      {"all zero", Samples(48'000, 0.0f), true},
      {"dither within 0.0009", dither, true},
      {"exactly at the threshold", {0.001f, -0.001f}, true},
      {"empty", {}, true},
      {"quiet speech at -40 dBFS", quiet_speech(), false},
      {"one loud sample in a quiet block", one_loud, false},
      {"just past the threshold", {0.0f, -0.0011f}, false},
      {"a NaN counts as sound", {0.0f, NAN}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_near_silence(c.block), c.silent) << c.name;
}

TEST(LevelPayload, CarriesTheFloatsShortestText) {
  struct Case {
    float level;
    const char* text;
  };
  const Case cases[] = {
      {audio_level_db(Samples(4, 0.5f)), "-6.0206003"},
      {-60.0f, "-60.0"},
      {0.0f, "0.0"},
      {-33.3f, "-33.3"},
  };
  for (const Case& c : cases) {
    // Widened directly, -33.3f would be about -33.2999992. The payload is a double that prints as
    // -33.3 and still rounds back to the same float.
    const double payload = level_payload(c.level);
    EXPECT_EQ(dump_json(Json(payload)), c.text);
    EXPECT_EQ(static_cast<float>(payload), c.level) << "the value itself is unchanged";
  }
}

TEST(ResampleTo16k, InterpolatesAndRepeatsTheLastSample) {
  struct Case {
    std::uint32_t rate;
    Samples input;
    Samples expected;
  };
  const Samples ramp = {0.0f, 1.0f, 2.0f, 3.0f};
  // Output i is read at input position i * rate / 16000. At 24 kHz the positions are 0, 1.5 and 3;
  // at 8 kHz the eighth is 3.5, past the last sample, so 3.0 is repeated.
  const Case cases[] = {
      {16'000, ramp, ramp},
      {32'000, ramp, {0.0f, 2.0f}},
      {24'000, ramp, {0.0f, 1.5f, 3.0f}},
      {8'000, ramp, {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.0f}},
      {48'000, {}, {}},
      {8'000, {}, {}},
      {44'100, {0.7f}, {0.7f}},
      {8'000, {0.7f}, {0.7f, 0.7f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample_to_16k(c.input, c.rate), c.expected) << c.rate << " Hz";
  }
}

TEST(ResampleTo16k, OutputLengthRoundsUp) {
  struct Case {
    std::uint32_t rate;
    std::size_t input;
    std::size_t output;
  };
  // The length is input * 16000 / rate, rounded up: 1000 samples at 22,050 Hz give 725.6, hence
  // 726.
  const Case cases[] = {
      {48'000, 480, 160}, {44'100, 441, 160},  {8'000, 80, 160},     {48'000, 481, 161},
      {96'000, 1, 1},     {22'050, 1000, 726}, {192'000, 1919, 160},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample_to_16k(Samples(c.input, 0.1f), c.rate).size(), c.output)
        << c.input << " samples at " << c.rate << " Hz";
  }
}

TEST(ResampleTo16k, FirstOutputIsFirstInputInEveryBlock) {
  Samples block(441);
  // Each value is its index times 0.001, so an output sample shows directly which input position
  // it was read from.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) * 0.001f;
  const Samples out = resample_to_16k(block, 44'100);
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out.front(), block.front());
  // Position 159 * 2.75625 = 438.24: between input 438 and 439.
  EXPECT_NEAR(out.back(), 0.43824f, 1e-5f);
}

}  // namespace
}  // namespace kiv::audio
