#pragma once
// Base64 in its two alphabets: standard (RFC 4648 section 4, "=" padding, no line breaks) and
// base64url without padding (section 5), as OAuth's PKCE and JWTs use it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// Strict: no white space, the length a multiple of four, padding only at the end and no stray
// bits in the last group. Anything else is nullopt.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Unpadded base64url; padding, the standard alphabet's "+" and "/" and white space are refused.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kiv
