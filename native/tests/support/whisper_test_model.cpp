/*
 * Writes a whisper model file in the ggml layout with random weights, and supplies the vocabulary
 * and the logits filter that let tests decide what such a model says. The writer emits magic,
 * sizes, mel filters, vocabulary and tensors strictly in sequence, with no index to find them by.
 * Weights come from one seeded generator shared by the whole file, so the same shape and seed
 * repeat the same values, while adding or moving a random tensor changes those after it. The token
 * ids used here are those of the English-only vocabulary.
 */
#include "support/whisper_test_model.h"

#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <unordered_map>

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
// Ids below this one are ordinary text; this one and those above it are special tokens.
constexpr std::int32_t kTokenEot = 50256;
constexpr std::int32_t kTokenBeg = 50363;  // first timestamp token of the English vocabulary
constexpr std::int32_t kMelFftBins = 201;

// Words at fixed ids right after the single characters, so tests can spell sentences.
const char* const kWords[] = {" ", " Hello", " world", " you", " You", " Thank", " there", ".", ",",
                              "?", " the", " and", " how", " are", " Hi", " re", "'re", " YOU",
                              " is", " it", " this", " that", " what", " we",
                              // Half of a character, as byte-level tokens can be.
                              "\xe2\x9c"};
// Exactly 20 distinct entries of two letters each: the vocabulary code divides by a literal 20 and
// relies on both properties for unique words.
const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "fa",
                                  "gu", "hi", "ze", "bo", "vi", "wa", "ja", "ku", "me", "si"};

class Random {
 public:
  // The + 1 gives seed 0 the state 1. A state of zero would stay zero through every shift and xor,
  // and every number drawn would be the same.
  explicit Random(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Uniform in [-scale, scale).
  float next(float scale) {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so unit lies in [0, 1)
    // and never rounds up to 1.
    const double unit = static_cast<double>(m_state >> 11) / static_cast<double>(1ull << 53);
    return static_cast<float>((unit * 2.0 - 1.0) * scale);
  }

 private:
  std::uint64_t m_state;
};

class ModelWriter {
 public:
  ModelWriter(const fs::path& path, const WhisperTestModelShape& shape)
      : m_out(path, std::ios::binary | std::ios::trunc), m_shape(shape), m_random(shape.seed) {}

  bool ok() const { return static_cast<bool>(m_out); }

  // Numbers are written in the byte order of the machine that runs this, with no conversion.
  void i32(std::int32_t value) { m_out.write(reinterpret_cast<const char*>(&value), 4); }
  void u32(std::uint32_t value) { m_out.write(reinterpret_cast<const char*>(&value), 4); }
  void f32(float value) { m_out.write(reinterpret_cast<const char*>(&value), 4); }
  void bytes(const std::string& text) {
    m_out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  // One tensor: header (dimensions, name length, type, extents, name) then its data. `fill`
  // values: random within `scale`, or the constant `constant` when scale is 0.
  void tensor(const std::string& name, std::vector<std::int32_t> extents, bool half, float scale,
              float constant = 0.0f) {
    // Extents go out with the fastest-varying dimension first, as ggml orders them. For {512,
    // 2048} this writes 2 dimensions and then 1,048,576 values.
    i32(static_cast<std::int32_t>(extents.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? GGML_TYPE_F16 : GGML_TYPE_F32);
    std::size_t count = 1;
    for (const std::int32_t e : extents) {
      i32(e);
      count *= static_cast<std::size_t>(e);
    }
    bytes(name);
    std::vector<float> values(count);
    // Constant tensors draw nothing from the generator. Values are made as floats even for a
    // half-precision file, so f16 and f32 files of one seed hold the same numbers apart from
    // rounding.
    for (float& v : values) v = scale == 0.0f ? constant : m_random.next(scale);
    if (half) {
      std::vector<ggml_fp16_t> packed(count);
      ggml_fp32_to_fp16_row(values.data(), packed.data(), static_cast<std::int64_t>(count));
      m_out.write(reinterpret_cast<const char*>(packed.data()),
                  static_cast<std::streamsize>(count * sizeof(ggml_fp16_t)));
    } else {
      m_out.write(reinterpret_cast<const char*>(values.data()),
                  static_cast<std::streamsize>(count * sizeof(float)));
    }
  }

  // The two sizes precede the values, so 80 mels means 80 * 201 = 16,080 floats. fabs keeps the
  // filters from being negative, as they weigh spectral power.
  void mel_filters() {
    i32(m_shape.n_mels);
    i32(kMelFftBins);
    for (std::int32_t i = 0; i < m_shape.n_mels * kMelFftBins; ++i)
      f32(std::fabs(m_random.next(0.02f)));
  }

  std::ofstream& stream() { return m_out; }
  Random& random() { return m_random; }

 private:
  std::ofstream m_out;
  WhisperTestModelShape m_shape;
  Random m_random;
};

// Writes the self-attention and feed-forward tensors that encoder and decoder blocks have in
// common. Layer norms get weight 1 and bias 0, which leaves the normalised values as they are. The
// key projection has no bias in whisper, so none is written. The feed-forward part widens to four
// times the state, 512 to 2048, and back.
void write_block(ModelWriter& w, const std::string& prefix, std::int32_t state, bool half,
                 float scale) {
  const std::int32_t wide = 4 * state;
  w.tensor(prefix + "attn_ln.weight", {state}, false, 0.0f, 1.0f);
  w.tensor(prefix + "attn_ln.bias", {state}, false, 0.0f, 0.0f);
  w.tensor(prefix + "attn.query.weight", {state, state}, half, scale);
  w.tensor(prefix + "attn.query.bias", {state}, false, scale);
  w.tensor(prefix + "attn.key.weight", {state, state}, half, scale);
  w.tensor(prefix + "attn.value.weight", {state, state}, half, scale);
  w.tensor(prefix + "attn.value.bias", {state}, false, scale);
  w.tensor(prefix + "attn.out.weight", {state, state}, half, scale);
  w.tensor(prefix + "attn.out.bias", {state}, false, scale);
  w.tensor(prefix + "mlp_ln.weight", {state}, false, 0.0f, 1.0f);
  w.tensor(prefix + "mlp_ln.bias", {state}, false, 0.0f, 0.0f);
  w.tensor(prefix + "mlp.0.weight", {state, wide}, half, scale);
  w.tensor(prefix + "mlp.0.bias", {wide}, false, scale);
  w.tensor(prefix + "mlp.2.weight", {wide, state}, half, scale);
  w.tensor(prefix + "mlp.2.bias", {state}, false, scale);
}

// The extra tensors of a decoder block, written under the same prefix as its write_block tensors;
// again the key has no bias.
void write_cross_attention(ModelWriter& w, const std::string& prefix, std::int32_t state, bool half,
                           float scale) {
  w.tensor(prefix + "cross_attn_ln.weight", {state}, false, 0.0f, 1.0f);
  w.tensor(prefix + "cross_attn_ln.bias", {state}, false, 0.0f, 0.0f);
  w.tensor(prefix + "cross_attn.query.weight", {state, state}, half, scale);
  w.tensor(prefix + "cross_attn.query.bias", {state}, false, scale);
  w.tensor(prefix + "cross_attn.key.weight", {state, state}, half, scale);
  w.tensor(prefix + "cross_attn.value.weight", {state, state}, half, scale);
  w.tensor(prefix + "cross_attn.value.bias", {state}, false, scale);
  w.tensor(prefix + "cross_attn.out.weight", {state, state}, half, scale);
  w.tensor(prefix + "cross_attn.out.bias", {state}, false, scale);
}

// One step is 0.02 seconds, so step 50 gives "<|1.00|>".
std::string timestamp_text(int step) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "<|%.2f|>", step * 0.02);
  return buffer;
}

}  // namespace

WhisperTestModelShape base_en_shape() {
  WhisperTestModelShape shape;
  // This leaves 51864 - 50363 = 1501 timestamp tokens, from 0.00 to 30.00 seconds.
  shape.n_vocab = 51864;
  shape.n_audio_ctx = 1500;
  shape.n_audio_state = 512;
  shape.n_audio_head = 8;
  shape.n_audio_layer = 6;
  shape.n_text_ctx = 448;
  shape.n_text_state = 512;
  shape.n_text_head = 8;
  shape.n_text_layer = 6;
  shape.n_mels = 80;
  shape.f16 = true;
  return shape;
}

std::vector<std::string> whisper_test_vocabulary(std::int32_t n_vocab) {
  std::vector<std::string> vocab;
  vocab.reserve(static_cast<std::size_t>(n_vocab));
  // The 94 printable characters take ids 0 to 93, so the fixed words start at 94 and " Hello" is
  // 95. Inserting a word before others shifts their ids.
  for (char c = '!'; c <= '~'; ++c) vocab.emplace_back(1, c);
  for (const char* word : kWords) {
    if (vocab.size() < static_cast<std::size_t>(kTokenEot)) vocab.emplace_back(word);
  }
  // Readable made-up words, unique by construction: the id written in base 20 with syllables.
  for (std::size_t n = 0; vocab.size() < static_cast<std::size_t>(std::min(kTokenEot, n_vocab));
       ++n) {
    // The lowest digit comes first: n = 0 gives " kax", n = 20 gives " kalox" and n = 21 gives "
    // lolox". The do-while makes sure that 0 still gets one syllable.
    std::string word = " ";
    std::size_t rest = n;
    do {
      word += kSyllables[rest % 20];
      rest /= 20;
    } while (rest > 0);
    // The trailing "x" keeps these apart from every fixed word above.
    vocab.push_back(word + "x");
  }
  const auto special = [&](std::int32_t id) -> std::string {
    if (id == kTokenEot) return "<|endoftext|>";
    if (id == kTokenEot + 1) return "<|startoftranscript|>";
    // Ids 50258 to 50356 become "<|lang0|>" to "<|lang98|>".
    if (id < 50357) return "<|lang" + std::to_string(id - kTokenEot - 2) + "|>";
    switch (id) {
      case 50357:
        return "<|translate|>";
      case 50358:
        return "<|transcribe|>";
      case 50359:
        return "<|startoflm|>";
      case 50360:
        return "<|startofprev|>";
      case 50361:
        return "<|nospeech|>";
      case 50362:
        return "<|notimestamps|>";
      default:
        return timestamp_text(id - kTokenBeg);
    }
  };
  // Starts where the text tokens ended, at the end-of-text id, so each special token lands on its
  // own id. A vocabulary no larger than that id gets none of them.
  for (std::int32_t id = static_cast<std::int32_t>(vocab.size()); id < n_vocab; ++id) {
    vocab.push_back(special(id));
  }
  return vocab;
}

std::int32_t whisper_test_token(const std::string& text) {
  // Built on the first call and kept, since making the whole vocabulary for each lookup would be
  // slow; initialising a local static is thread-safe. emplace keeps the first id of a repeated
  // text, so "." gives 13, the single character, and not 101, its place among the fixed words.
  static const std::unordered_map<std::string, std::int32_t> ids = [] {
    std::unordered_map<std::string, std::int32_t> map;
    const auto vocab = whisper_test_vocabulary();
    for (std::size_t i = 0; i < vocab.size(); ++i)
      map.emplace(vocab[i], static_cast<std::int32_t>(i));
    return map;
  }();
  const auto it = ids.find(text);
  // Text that is not exactly one token gives -1, which is no valid id: " Hello" is found with its
  // leading space, "Hello" is not.
  return it == ids.end() ? -1 : it->second;
}

// Step 50 is token 50413, which stands for 1.00 second.
whisper_token whisper_test_timestamp(int step) { return kTokenBeg + step; }

Status write_whisper_test_model(const fs::path& path, const WhisperTestModelShape& shape) {
  ModelWriter w(path, shape);
  if (!w.ok()) return Err("cannot create " + path.string());
  w.u32(kGgmlMagic);
  // The order of these sizes is part of the format: they are bare integers that a reader can tell
  // apart only by position.
  for (const std::int32_t value :
       {shape.n_vocab, shape.n_audio_ctx, shape.n_audio_state, shape.n_audio_head,
        shape.n_audio_layer, shape.n_text_ctx, shape.n_text_state, shape.n_text_head,
        shape.n_text_layer, shape.n_mels}) {
    w.i32(value);
  }
  w.i32(shape.f16 ? 1 : 0);  // ftype: whole model in f16 or f32
  w.mel_filters();
  const auto vocab = whisper_test_vocabulary(shape.n_vocab);
  w.i32(static_cast<std::int32_t>(vocab.size()));
  for (const std::string& token : vocab) {
    w.u32(static_cast<std::uint32_t>(token.size()));
    w.bytes(token);
  }

  const bool half = shape.f16;
  const std::int32_t a = shape.n_audio_state;
  const std::int32_t t = shape.n_text_state;
  // Shrinks as the state widens, so that sums over a row stay of similar size: for 512 it is about
  // 0.022. The decoder uses this value too, although it comes from the audio width.
  const float scale = 0.5f / std::sqrt(static_cast<float>(a));
  w.tensor("encoder.positional_embedding", {a, shape.n_audio_ctx}, false, 0.02f);
  w.tensor("encoder.conv1.weight", {3, shape.n_mels, a}, half, scale);
  // The leading extent of 1 lets ggml repeat the bias over all time frames.
  w.tensor("encoder.conv1.bias", {1, a}, false, scale);
  w.tensor("encoder.conv2.weight", {3, a, a}, half, scale);
  w.tensor("encoder.conv2.bias", {1, a}, false, scale);
  w.tensor("encoder.ln_post.weight", {a}, false, 0.0f, 1.0f);
  w.tensor("encoder.ln_post.bias", {a}, false, 0.0f, 0.0f);
  for (std::int32_t i = 0; i < shape.n_audio_layer; ++i) {
    write_block(w, "encoder.blocks." + std::to_string(i) + ".", a, half, scale);
  }
  w.tensor("decoder.positional_embedding", {t, shape.n_text_ctx}, false, 0.02f);
  w.tensor("decoder.token_embedding.weight", {t, shape.n_vocab}, half, 0.02f);
  w.tensor("decoder.ln.weight", {t}, false, 0.0f, 1.0f);
  w.tensor("decoder.ln.bias", {t}, false, 0.0f, 0.0f);
  for (std::int32_t i = 0; i < shape.n_text_layer; ++i) {
    const std::string prefix = "decoder.blocks." + std::to_string(i) + ".";
    write_block(w, prefix, t, half, scale);
    write_cross_attention(w, prefix, t, half, scale);
  }
  // The stream buffers its output, so a full disk may only show once the buffer is flushed;
  // checking before that could report success for a truncated file.
  w.stream().flush();
  if (!w.ok()) return Err("cannot write " + path.string());
  return {};
}

// Forces the transcript by leaving one possible token at each step. n_tokens, the number decoded
// so far, is the index into the list: with three forced tokens, 0 to 2 pick them in turn and 3
// onwards picks end of text. user_data must point to a ForcedTokens that outlives the decoding.
void forced_tokens_filter(whisper_context* ctx, whisper_state*, const whisper_token_data*,
                          int n_tokens, float* logits, void* user_data) {
  const auto* forced = static_cast<const ForcedTokens*>(user_data);
  const int n_vocab = whisper_n_vocab(ctx);
  const whisper_token next = static_cast<std::size_t>(n_tokens) < forced->tokens.size()
                                 ? forced->tokens[static_cast<std::size_t>(n_tokens)]
                                 : whisper_token_eot(ctx);
  for (int i = 0; i < n_vocab; ++i) logits[i] = -std::numeric_limits<float>::infinity();
  // With all others at minus infinity, this token has probability 1 after softmax, so the random
  // weights have no say. Its id indexes logits directly and must lie within 0 to n_vocab - 1.
  logits[next] = 0.0f;
}

}  // namespace kiv::testing
