/*
 * Loads the whisper model through the application's own functions and wraps it in a chunk
 * transcriber whose logits filter steers decoding to the token list kept in the loader.
 */
#include "support/forced_whisper_transcriber.h"

#include "audio/model.h"
#include "audio/whisper_engine.h"

namespace kiv::testing {
namespace {

class ForcedChunk final : public audio::ChunkTranscriber {
 public:
  ForcedChunk(audio::WhisperContextPtr ctx, ForcedTokens* tokens)
      : m_ctx(std::move(ctx)), m_params(audio::whisper_run_settings()) {
    m_params.logits_filter_callback = forced_tokens_filter;
    // Only the raw pointer is stored, so the ForcedWhisperTranscriber that owns the tokens must
    // outlive each ForcedChunk it loaded.
    m_params.logits_filter_callback_user_data = tokens;
  }
  Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                       const std::string& label) override {
    return audio::transcribe_chunk(m_ctx.get(), m_params, samples.data(), samples.size(), label);
  }

 private:
  audio::WhisperContextPtr m_ctx;
  whisper_full_params m_params;
};

}  // namespace

Result<std::unique_ptr<audio::ChunkTranscriber>> ForcedWhisperTranscriber::load(const App& app) {
  auto path = audio::model_path(app);
  if (!path) return Err(path.error());
  auto ctx = audio::load_whisper_model(*path);
  if (!ctx) return Err(ctx.error());
  // The chunk takes ownership of the context but borrows m_tokens, so repeated loads share one
  // token object.
  return std::unique_ptr<audio::ChunkTranscriber>(
      std::make_unique<ForcedChunk>(std::move(*ctx), &m_tokens));
}

}  // namespace kiv::testing
