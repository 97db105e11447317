#pragma once
// The whisper engine with a logits filter that spells out known tokens; everything else is the
// real path (model load, parameters, a fresh state per chunk, the segment joining). Random-weight
// test models decode gibberish, so tests and benchmarks that need known text use this.

#include <memory>
#include <utility>

#include "audio/transcriber.h"
#include "support/whisper_test_model.h"

namespace kiv::testing {

class ForcedWhisperTranscriber final : public audio::Transcriber {
 public:
  explicit ForcedWhisperTranscriber(ForcedTokens tokens) : m_tokens(std::move(tokens)) {}

  // Loads the model beside the executable; every chunk of every loaded transcriber then reads
  // the forced tokens.
  Result<std::unique_ptr<audio::ChunkTranscriber>> load(const App& app) override;

 private:
  ForcedTokens m_tokens;
};

}  // namespace kiv::testing
