#pragma once
// Pure routines on blocks of 32-bit float samples, shared by both capture paths. Each call stands
// alone; nothing is remembered from one block to the next. The arithmetic is exact 32-bit float
// (the implementation file is compiled without contraction into fused multiply-adds), so results
// are the same on every machine.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kiv::audio {

// ---- Levels and rates
// ----------------------------------------------------------------------------
inline constexpr float kSilenceLevelDb = -60.0f;
inline constexpr float kFullScaleLevelDb = 0.0f;
inline constexpr std::uint32_t kTranscriptionSampleRate = 16'000;
// -60 dBFS as a sample magnitude: a muted microphone or a silent output with dither stays within
// it, while quiet speech (-40 dBFS peaks) lies well above it.
inline constexpr float kNearSilencePeak = 0.001f;

// Folds interleaved audio with `channels` (at least 2) per frame into one channel: each whole
// frame is summed in order and divided by the channel count; a trailing incomplete frame is
// dropped.
std::vector<float> mix_to_mono(const float* samples, std::size_t count, std::uint32_t channels);
std::vector<float> mix_to_mono(const std::vector<float>& samples, std::uint32_t channels);

// The block's level in dBFS, from -60 (also silence and an empty block) to 0.
float audio_level_db(const float* samples, std::size_t count);
float audio_level_db(const std::vector<float>& samples);

// True when every sample lies within +-kNearSilencePeak (an empty block too). Such a block holds
// nothing to transcribe, and a whisper run over it costs a full encoder pass and at worst makes
// up a phantom text. A NaN sample counts as sound.
bool is_near_silence(std::span<const float> samples);

// The level as the double whose shortest text is the float's own shortest text (-6.0206003, not
// the float's exact double expansion -6.020600318908691), for JSON payloads.
double level_payload(float level_db);

// Converts a mono block at `sample_rate` (never 0) to 16 kHz by linear interpolation, without
// filtering; the first output sample is always the first input sample.
std::vector<float> resample_to_16k(const float* samples, std::size_t count,
                                   std::uint32_t sample_rate);
std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t sample_rate);

}  // namespace kiv::audio
