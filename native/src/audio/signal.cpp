// Compiled with -ffp-contract=off (see CMakeLists.txt): every product and sum below must be
// rounded to 32 bits on its own, never fused, so levels and resampled blocks come out bit for bit
// the same on every processor.
#include "audio/signal.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kiv::audio {

std::vector<float> mix_to_mono(const float* samples, std::size_t count, std::uint32_t channels) {
  if (channels == 0) return {};
  const std::size_t frames = count / channels;
  std::vector<float> mono(frames);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t k = 0; k < frames; ++k) {
    const float* frame = samples + k * channels;
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
    mono[k] = sum / divisor;
  }
  return mono;
}

std::vector<float> mix_to_mono(const std::vector<float>& samples, std::uint32_t channels) {
  return mix_to_mono(samples.data(), samples.size(), channels);
}

float audio_level_db(const float* samples, std::size_t count) {
  if (count == 0) return kSilenceLevelDb;
  float sum = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const float square = samples[i] * samples[i];
    sum += square;
  }
  const float mean_square = sum / static_cast<float>(count);
  // A NaN mean square fails this test too and reads as silence.
  if (!(mean_square > 0.0f)) return kSilenceLevelDb;
  const float rms = std::sqrt(mean_square);
  const float level = 20.0f * std::log10(rms);
  if (level < kSilenceLevelDb) return kSilenceLevelDb;
  if (level > kFullScaleLevelDb) return kFullScaleLevelDb;
  return level;
}

float audio_level_db(const std::vector<float>& samples) {
  return audio_level_db(samples.data(), samples.size());
}

bool is_near_silence(std::span<const float> samples) {
  for (const float s : samples) {
    // Written so that a NaN sample fails the test and counts as sound.
    if (!(s >= -kNearSilencePeak && s <= kNearSilencePeak)) return false;
  }
  return true;
}

double level_payload(float level_db) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, level_db);
  if (written.ec != std::errc()) return static_cast<double>(level_db);
  // The double nearest to the float's shortest decimal prints back as that same decimal. Both
  // conversions ignore the locale, whose decimal comma would otherwise cut the number short.
  double value = 0.0;
  if (std::from_chars(text, written.ptr, value).ec != std::errc()) {
    return static_cast<double>(level_db);
  }
  return value;
}

std::vector<float> resample_to_16k(const float* samples, std::size_t count,
                                   std::uint32_t sample_rate) {
  if (sample_rate == kTranscriptionSampleRate) return std::vector<float>(samples, samples + count);
  if (count == 0 || sample_rate == 0) return {};
  const double ratio =
      static_cast<double>(sample_rate) / static_cast<double>(kTranscriptionSampleRate);
  const auto length = static_cast<std::size_t>(std::ceil(static_cast<double>(count) / ratio));
  std::vector<float> out(length);
  const float last = samples[count - 1];
  for (std::size_t i = 0; i < length; ++i) {
    const double position = static_cast<double>(i) * ratio;
    const double floor_position = std::floor(position);
    const auto k = static_cast<std::size_t>(floor_position);
    if (k + 1 < count) {
      const auto t = static_cast<float>(position - floor_position);
      const float difference = samples[k + 1] - samples[k];
      const float scaled = difference * t;
      out[i] = scaled + samples[k];
    } else {
      out[i] = last;
    }
  }
  return out;
}

std::vector<float> resample_to_16k(const std::vector<float>& samples, std::uint32_t sample_rate) {
  return resample_to_16k(samples.data(), samples.size(), sample_rate);
}

}  // namespace kiv::audio
