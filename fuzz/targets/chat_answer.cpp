// The chat service's answer as the ask reads it: the body bytes turned into text by the charset
// of the Content-Type header, then decoded into the response records.
//
// Input layout: the first line (up to the first line feed) is the Content-Type value, the rest
// is the body. An input without a line feed is a body sent without a Content-Type header.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/body_text.h"
#include "base/json.h"
#include "base/utf8.h"
#include "groq/chat_completions.h"

namespace {

bool starts_with_bom(std::string_view body) {
  return body.substr(0, 3) == "\xEF\xBB\xBF" || body.substr(0, 2) == "\xFF\xFE" ||
         body.substr(0, 2) == "\xFE\xFF";
}

// The decoded records written back as an answer the service could have sent.
std::string answer_text(const kiv::groq::GroqResponse& response) {
  kiv::Json choices = kiv::Json::array();
  for (const auto& choice : response.choices) {
    choices.push_back({{"message", {{"content", choice.message.content}}}});
  }
  return kiv::Json({{"choices", choices}}).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> content_type;
  std::string_view body = input;
  if (const auto line_end = input.find('\n'); line_end != std::string_view::npos) {
    content_type = std::string(input.substr(0, line_end));
    body = input.substr(line_end + 1);
  }

  const std::string text = kiv::decode_body_text(body, content_type);
  if (!kiv::is_valid_utf8(text)) __builtin_trap();
  // UTF-8 is the encoding when nothing names another, and valid UTF-8 then passes unchanged.
  if (!content_type && kiv::is_valid_utf8(body) && !starts_with_bom(body) && text != body) {
    __builtin_trap();
  }

  try {
    auto decoded = kiv::groq::decode_groq_response(text);
    if (!decoded.ok()) {
      if (decoded.error().empty()) __builtin_trap();
      return 0;
    }
    // Exactly one JSON value and white space: a raw NUL byte can be neither.
    if (text.find('\0') != std::string::npos) __builtin_trap();
    auto again = kiv::groq::decode_groq_response(answer_text(decoded.value()));
    if (!again.ok() || again->choices.size() != decoded->choices.size()) __builtin_trap();
    for (std::size_t i = 0; i < again->choices.size(); ++i) {
      if (again->choices[i].message.content != decoded->choices[i].message.content) {
        __builtin_trap();
      }
    }
  } catch (const std::exception&) {
    // The decoder answers every fault as an error value; an exception here is a fault of its own.
    __builtin_trap();
  }
  return 0;
}
