/*
 * Converts bytes to standard base64 and back through OpenSSL's block functions, and builds the URL
 * form on top of that. Encoding cuts the input into chunks and joins their text; decoding checks
 * the length, the alphabet and the leftover bits itself before OpenSSL sees the text. The URL
 * functions swap two characters and drop or restore the padding around the standard ones, so the
 * strict decoding rules hold for both alphabets.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace kiv {
namespace {

// EVP_EncodeBlock and EVP_DecodeBlock take int lengths; whole groups of this size keep padding
// out of the middle of the text.
constexpr std::size_t kEncodeChunk = 3 * 1024 * 1024;
constexpr std::size_t kDecodeChunk = 4 * 1024 * 1024;

bool is_standard_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Expects a character that is_standard_char accepts: whatever is no letter, digit or '+' comes out
// as 63.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after its text, which the next chunk overwrites or which
  // lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < size; offset += kEncodeChunk) {
    const std::size_t n = std::min(kEncodeChunk, size - offset);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), data + offset,
                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::string_view body = text.substr(0, text.size() - pad);
  if (!std::all_of(body.begin(), body.end(), is_standard_char)) return std::nullopt;
  // The bits that padding leaves over must be zero, or two texts would decode to one value.
  if (pad == 2 && (sextet(body.back()) & 0x0F) != 0) return std::nullopt;
  // "QUI=" passes, as 'I' is 8; "QUJ=" is refused, as 'J' is 9 and leaves a bit set.
  if (pad == 1 && (sextet(body.back()) & 0x03) != 0) return std::nullopt;

  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < text.size(); offset += kDecodeChunk) {
    const std::size_t n = std::min(kDecodeChunk, text.size() - offset);
    const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                    reinterpret_cast<const unsigned char*>(text.data() + offset),
                                    static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<std::size_t>(got);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(written - pad);
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single character over a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
  }
  // Restores the padding base64_decode insists on: length 6 gets two '=', 7 gets one, 8 none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode(standard);
}

}  // namespace kiv
