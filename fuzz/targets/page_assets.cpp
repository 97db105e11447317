// The page's asset lookup and its Brotli decoder.
//
// Input layout: the first line (up to the first line feed) is the path of a kiv:// request, the
// rest is a Brotli stream handed to the decoder as if it were a stored asset.
#include <brotli/decode.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace {

// Stops a reference decode whose output outgrows anything the test is willing to hold.
constexpr std::size_t kReferenceOutputLimit = 256u << 20;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

enum class Reference { kDecoded, kRefused, kTooLarge };

// The whole stream at once, with an output buffer that grows as needed: the decoder's answer
// without any of the chunking that decompress_asset does.
Reference reference_decode(std::span<const std::uint8_t> stream, std::string& out) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) __builtin_trap();
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::uint8_t buffer[1 << 16];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (out.size() > kReferenceOutputLimit) return Reference::kTooLarge;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return Reference::kDecoded;
    return Reference::kRefused;
  }
}

// The request path as the window's scheme handler turns it into a key.
std::string key_for_path(const std::string& path) {
  char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
  std::string key = decoded ? decoded : "";
  g_free(decoded);
  if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string path(input.substr(0, line_end));
  const std::span<const std::uint8_t> stream =
      line_end == std::string_view::npos
          ? std::span<const std::uint8_t>()
          : std::span<const std::uint8_t>(data + line_end + 1, size - line_end - 1);

  const std::string key = key_for_path(path);
  const std::optional<std::string> body = kiv::shell::lookup_asset(key);
  if (body) {
    // Only an exact key of the table is ever served.
    bool listed = false;
    for (const auto& entry : kiv::shell::embedded_assets()) listed |= key == entry.key;
    if (!listed) __builtin_trap();
  }
  if (kiv::shell::content_type_for(key).empty()) __builtin_trap();

  const std::optional<std::string> decoded = kiv::shell::decompress_asset(stream);
  std::string expected;
  const Reference reference = reference_decode(stream, expected);
  if (reference == Reference::kTooLarge) return 0;
  if (decoded.has_value() != (reference == Reference::kDecoded)) __builtin_trap();
  if (decoded && *decoded != expected) __builtin_trap();
  return 0;
}
