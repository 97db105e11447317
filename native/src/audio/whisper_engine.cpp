#include "audio/whisper_engine.h"

#include "base/debug_text.h"

#include <ggml.h>

#include <climits>
#include <cstdio>
#include <exception>

#include "audio/console.h"
#include "audio/model.h"
#include "audio/transcriber.h"
#include "audio/transcript.h"
#include "base/utf8.h"

namespace kiv::audio {
namespace fs = std::filesystem;

namespace {

void drop_log(ggml_log_level, const char*, void*) {}

class WhisperChunkTranscriber final : public ChunkTranscriber {
 public:
  explicit WhisperChunkTranscriber(WhisperContextPtr ctx)
      : m_ctx(std::move(ctx)), m_params(whisper_run_settings()) {}

  Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                       const std::string& label) override {
    return audio::transcribe_chunk(m_ctx.get(), m_params, samples.data(), samples.size(), label);
  }

 private:
  WhisperContextPtr m_ctx;
  whisper_full_params m_params;
};

class WhisperTranscriber final : public Transcriber {
 public:
  Result<std::unique_ptr<ChunkTranscriber>> load(const App& app) override {
    const auto path = model_path(app);
    if (!path) return Err(path.error());
    auto ctx = load_whisper_model(*path);
    if (!ctx) return Err(ctx.error());
    return std::unique_ptr<ChunkTranscriber>(
        std::make_unique<WhisperChunkTranscriber>(std::move(*ctx)));
  }
};

struct StateFree {
  void operator()(whisper_state* state) const { whisper_free_state(state); }
};

}  // namespace

void silence_whisper_logs() {
  whisper_log_set(drop_log, nullptr);
  ggml_log_set(drop_log, nullptr);
}

whisper_context_params whisper_context_settings() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  // Set explicitly: newer releases turn it on by default.
  params.flash_attn = false;
  params.dtw_token_timestamps = false;
  return params;
}

whisper_full_params whisper_run_settings() {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.suppress_blank = true;
  params.suppress_nst = true;
  // whisper.cpp prints to the console by default; the thread writes its own lines instead.
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  return params;
}


Result<WhisperContextPtr> load_whisper_model(const fs::path& path) {
  silence_whisper_logs();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    return Err(std::string(kTextModelNotFound) + debug_quote(path.native()));
  }
  const std::string failed = std::string(kTextModelLoadFailed) + kTextContextFailed;
  // A truncated or foreign file can make whisper.cpp's loader throw or read past its buffers, so
  // only a file whose whole structure checks out is handed over.
  if (!check_model_file(path)) return Err(failed);
  try {
    whisper_context* ctx =
        whisper_init_from_file_with_params_no_state(path.c_str(), whisper_context_settings());
    if (ctx == nullptr) return Err(failed);
    return WhisperContextPtr(ctx);
  } catch (const std::exception&) {
    return Err(failed);
  }
}

Result<std::string> transcribe_chunk(whisper_context* ctx, const whisper_full_params& params,
                                     const float* samples, std::size_t count,
                                     std::string_view label) {
  if (count > static_cast<std::size_t>(INT_MAX)) return Err("chunk too long");
  try {
    std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(ctx));
    if (!state) return Err("failed to create a whisper state");
    whisper_full_params run = params;
    if (whisper_full_with_state(ctx, state.get(), run, samples, static_cast<int>(count)) != 0) {
      return Err("whisper run failed");
    }
    std::string text;
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
      const char* segment = whisper_full_get_segment_text_from_state(state.get(), i);
      // Byte-level tokens can split a character; such a segment cannot cross into JSON.
      if (segment == nullptr || !is_valid_utf8(segment)) continue;
      if (!text.empty()) text += ' ';
      text += segment;
    }
    if (!trim_white_space(text).empty()) {
      std::string line = "[";
      line += label;
      line += "] Transcribed: ";
      line += text;
      print_line(line);
    }
    return text;
  } catch (const std::exception& e) {
    return Err(std::string("whisper run failed: ") + e.what());
  }
}

std::shared_ptr<Transcriber> make_whisper_transcriber() {
  return std::make_shared<WhisperTranscriber>();
}

}  // namespace kiv::audio
