#pragma once
// Generates whisper models with random weights in the ggml file format that whisper.cpp 1.9.1
// loads, for tests and benchmarks. Random weights transcribe gibberish; a test that checks text
// forces the tokens it wants with a logits filter (see `forced_tokens_filter`).

#include <whisper.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kiv::testing {

struct WhisperTestModelShape {
  std::int32_t n_vocab = 51864;  // English-only vocabulary size
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 64;  // keeps random-weight decoding short (at most ~28 tokens)
  std::int32_t n_text_state = 64;
  std::int32_t n_text_head = 2;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
  bool f16 = true;
  std::uint32_t seed = 1;
};

// The shape of the published base.en model.
WhisperTestModelShape base_en_shape();

// Writes a whole model file.
Status write_whisper_test_model(const std::filesystem::path& path,
                                const WhisperTestModelShape& shape = {});

// The generated vocabulary: readable strings, " " among them, special tokens in whisper's
// "<|...|>" form.
std::vector<std::string> whisper_test_vocabulary(std::int32_t n_vocab = 51864);

// The id of a vocabulary string, or -1.
std::int32_t whisper_test_token(const std::string& text);

// A logits filter that makes every decoding step choose the next token of `tokens`, then the
// end-of-text token. Pass a pointer to the ForcedTokens object as the user data.
struct ForcedTokens {
  std::vector<whisper_token> tokens;
};
void forced_tokens_filter(whisper_context* ctx, whisper_state* state,
                          const whisper_token_data* tokens, int n_tokens, float* logits,
                          void* user_data);

// Timestamp token for `centiseconds / 2` steps after the first timestamp (0.02 s each).
whisper_token whisper_test_timestamp(int step);

}  // namespace kiv::testing
