#pragma once
// Pure routines on blocks of 32-bit float samples, shared by both capture paths. Each call stands
// alone; nothing is remembered from one block to the next. The arithmetic is exact 32-bit float
// (the implementation file is compiled without contraction into fused multiply-adds), so results
// are the same on every machine.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiv::audio {

// ---- Levels and rates
// ----------------------------------------------------------------------------
inline constexpr float kSilenceLevelDb = -60.0f;
inline constexpr float kFullScaleLevelDb = 0.0f;
inline constexpr std::uint32_t kTranscriptionSampleRate = 16'000;

// Folds interleaved audio with `channels` (at least 2) per frame into one channel: each whole
// frame is summed in order and divided by the channel count; a trailing incomplete frame is
// dropped.
std::vector<float> mix_to_mono(const float* samples, std::size_t count, std::uint32_t channels);
std::vector<float> mix_to_mono(const std::vector<float>& samples, std::uint32_t channels);

// The block's level in dBFS, from -60 (also silence and an empty block) to 0.
float audio_level_db(const float* samples, std::size_t count);
float audio_level_db(const std::vector<float>& samples);

// Converts a mono block at `sample_rate` (never 0) to 16 kHz by linear interpolation, without
// filtering; the first output sample is always the first input sample.
std::vector<float> resample_to_16k(const float* samples, std::size_t count,
                                   std::uint32_t sample_rate);
std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t sample_rate);

}  // namespace kiv::audio
