/*
 * Serves files from a table of Brotli-compressed entries. A key is found by binary search, its
 * entry is decompressed whole into a string, and the content type is chosen separately from the
 * key's ending. A missing key and an entry that fails to decompress both come back as an empty
 * optional.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace kiv::shell {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Content types by extension; anything else is served as bytes.
struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};
constexpr TypeByExtension kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};
constexpr std::string_view kDefaultContentType = "application/octet-stream";

}  // namespace

std::optional<std::string> decompress_asset(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  // Only a starting guess, since the decompressed size is not known; the string grows as needed.
  out.reserve(stream.size());
  std::array<std::uint8_t, kAssetInputChunk> input{};
  std::array<std::uint8_t, kAssetOutputChunk> output{};
  std::size_t consumed = 0;  // bytes of `stream` copied into `input` so far
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();

  for (;;) {
    // Refilled only once the decoder has used up the buffer, because a full output chunk can leave
    // unread input that the copy would overwrite.
    if (available_in == 0 && consumed < stream.size()) {
      std::size_t take = std::min(input.size(), stream.size() - consumed);
      std::memcpy(input.data(), stream.data() + consumed, take);
      consumed += take;
      available_in = take;
      next_in = input.data();
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the final call can deliver bytes too. With a
    // 1000-byte chunk and 300 bytes still available, 700 are appended.
    out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Trailing bytes mean the stored entry is not the one stream it should be.
        if (available_in != 0 || consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more although every byte was handed over. An empty stream also ends
        // here, on the first round.
        if (consumed == stream.size()) return std::nullopt;  // truncated
        continue;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::string> lookup_asset(std::span<const AssetEntry> table, std::string_view key) {
  // The table must be sorted by key in byte order. With keys "a.css" and "c.js", a search for
  // "b.html" stops at "c.js", so the equality test below is what rejects it.
  auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [](const AssetEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == table.end() || std::string_view(it->key) != key) return std::nullopt;
  return decompress_asset(std::span<const std::uint8_t>(it->data, it->size));
}

std::optional<std::string> lookup_asset(std::string_view key) {
  return lookup_asset(embedded_assets(), key);
}

std::string content_type_for(std::string_view key) {
  for (const auto& entry : kContentTypes) {
    // The size test comes first because the subtraction would wrap around for a key shorter than
    // the extension. The comparison is case-sensitive: "logo.PNG" gets the default type. "app.mjs"
    // does not match ".js", as its last three characters are "mjs".
    if (key.size() >= entry.extension.size() &&
        key.substr(key.size() - entry.extension.size()) == entry.extension) {
      return std::string(entry.type);
    }
  }
  return std::string(kDefaultContentType);
}

}  // namespace kiv::shell
