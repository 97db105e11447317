#pragma once
// The text form of config.json: a strict decoder and the fixed-layout encoder. Both work on the
// record as stored, so `groq_api_key` holds the key's stored form here, never the plain key.

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"

namespace kiv::config {

// Decodes `text` (already known to be valid UTF-8) by the file's rules: one object, or an array
// of exactly fourteen values, with the known keys at most once each and of their own kind.
Result<Config> decode_config_text(std::string_view text);

// The file's exact layout: "{", fourteen two-space-indented members in record order, "}", with no
// line break after the closing brace.
std::string encode_config_text(const Config& stored);

// A JSON string literal with the file's escapes: quotation mark and reverse solidus escaped,
// control characters as \b \t \n \f \r or lowercase \u00XX, everything else as its bytes.
std::string encode_json_string(std::string_view text);

}  // namespace kiv::config
