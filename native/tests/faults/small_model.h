#pragma once
// The bytes of a whole, tiny speech model, for tests that download or install one.

#include <cstdint>
#include <string>

#include "support/test_support.h"
#include "support/whisper_test_model.h"

namespace kiv::testing {

// Models with different seeds differ in their weights.
inline std::string small_model_bytes(std::uint32_t seed) {
  TempDir dir;
  WhisperTestModelShape shape;
  shape.n_audio_state = shape.n_text_state = 8;
  shape.n_audio_head = shape.n_text_head = 1;
  shape.n_audio_ctx = 16;
  shape.n_text_ctx = 16;
  shape.seed = seed;
  if (!write_whisper_test_model(dir.path() / "m.bin", shape).ok()) return {};
  return read_file(dir.path() / "m.bin");
}

}  // namespace kiv::testing
