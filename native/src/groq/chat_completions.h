#pragma once
// The chat-completions wire format: the request records and their JSON, the image data URL, the
// response body as text and its decoding into the response records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace kiv::groq {

// ---- Endpoint, limits and texts of the chat-completions client ----------------------------------
inline constexpr const char* kGroqDefaultBaseUrl = "https://api.groq.com";
inline constexpr const char* kGroqBaseUrlVariable = "KIV_GROQ_BASE_URL";
inline constexpr const char* kChatCompletionsPath = "/openai/v1/chat/completions";
// A request that cannot connect within this time, or is not answered whole within the total,
// fails like any transport error instead of holding its caller forever.
inline constexpr long kGroqConnectTimeoutMs = 10'000;
inline constexpr long kGroqTotalTimeoutMs = 120'000;
inline constexpr const char* kBearerPrefix = "Bearer ";

// ---- Request records (written in declaration order) ---------------------------------------------
struct TextPart {
  std::string text;
};
struct ImageUrl {
  std::string url;
};
struct ImageUrlPart {
  ImageUrl image_url;
};
using ContentPart = std::variant<TextPart, ImageUrlPart>;

struct RequestMessage {
  std::string role;
  std::vector<ContentPart> content;
};

struct GroqRequest {
  std::string model;
  std::vector<RequestMessage> messages;
  std::optional<std::uint32_t> max_completion_tokens;
};

OrderedJson to_json(const GroqRequest& request);
// Compact UTF-8 JSON, keys in declaration order, "/" and non-ASCII unescaped.
std::string serialize_request(const GroqRequest& request);

// ---- Response records
// ----------------------------------------------------------------------------
struct ResponseMessage {
  std::string content;
};
struct Choice {
  ResponseMessage message;
};
struct GroqResponse {
  std::vector<Choice> choices;
};

// The image part's URL: a data URL is kept, Base64 of a PNG gets the PNG prefix, anything else
// the JPEG prefix.
std::string to_image_data_url(const std::string& text);

// Exactly one JSON value (trailing whitespace allowed) holding the listed fields; unlisted keys
// are skipped, a listed key given twice in one object is an error.
Result<GroqResponse> decode_groq_response(std::string_view text);

// Where and how long: the full URL of the chat-completions endpoint and the request's limits.
struct ChatEndpoint {
  std::string url;
  long connect_timeout_ms = kGroqConnectTimeoutMs;
  long total_timeout_ms = kGroqTotalTimeoutMs;
};

// The endpoint URL from KIV_GROQ_BASE_URL (any trailing "/" dropped), else the built-in base.
std::string chat_completions_url(const std::optional<std::string>& base_override);

// Posts the request with "Authorization: Bearer <key>" and "Content-Type: application/json".
// A key with a control character in it is refused before anything is sent; the key never
// appears in an error text.
Result<HttpResponse> post_chat_completion(const ChatEndpoint& endpoint, const std::string& api_key,
                                          const GroqRequest& request);

// "401 Unauthorized": the status with its reason phrase as the ask's error texts show it.
std::string status_with_reason(int status);

}  // namespace kiv::groq
