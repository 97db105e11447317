/*
 * Builds the JSON body of a chat-completions request, posts it, and turns the reply text into
 * response records or one error text. A GroqRequest passes through to_json and serialize_request
 * inside post_chat_completion, which returns the HTTP response without judging its status. The
 * caller decodes the body to text and hands it to decode_groq_response, where ResponseReader
 * checks the structure while the parser runs. Failures travel as Result values, and in the reader
 * the first one stops the parse.
 */
#include "groq/chat_completions.h"

#include <string>
#include <utility>

namespace kiv::groq {
namespace {

// std::get throws if the part holds neither alternative, so a new kind of ContentPart needs its
// own branch here.
OrderedJson part_to_json(const ContentPart& part) {
  OrderedJson j = OrderedJson::object();
  if (const auto* text = std::get_if<TextPart>(&part)) {
    j["type"] = "text";
    j["text"] = text->text;
  } else {
    const auto& image = std::get<ImageUrlPart>(part);
    j["type"] = "image_url";
    OrderedJson url = OrderedJson::object();
    url["url"] = image.image_url.url;
    j["image_url"] = std::move(url);
  }
  return j;
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Reads the response records straight from the parser's events. The generic JSON value keeps
// only the last of two equal keys, so duplicates have to be caught here, where each key is seen.
class ResponseReader {
 public:
  using Json = nlohmann::json;

  // A null is a type error wherever a listed value is due: "content": null fails the whole reply
  // with "invalid type: null, expected a string". Under an unlisted key it is ignored.
  bool null() { return scalar("null", nullptr); }
  bool boolean(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`", nullptr); }
  bool number_integer(Json::number_integer_t v) {
    return scalar("integer `" + std::to_string(v) + "`", nullptr);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar("integer `" + std::to_string(v) + "`", nullptr);
  }
  // The raw text is quoted instead of the parsed number, so 1.50 appears in the error as 1.50.
  bool number_float(Json::number_float_t, const Json::string_t& raw) {
    return scalar("floating point `" + raw + "`", nullptr);
  }
  // dump() quotes and escapes the text for a possible error message. The pointer lets scalar()
  // move the string out when it is the wanted content; the message holds its own copy by then.
  bool string(Json::string_t& v) { return scalar("string " + Json(v).dump(), &v); }
  bool binary(Json::binary_t&) { return scalar("bytes", nullptr); }

  // The choice is appended when its object opens, so the content found deeper down can be stored
  // in choices.back(). An object under an unlisted key gets no frame, only a skip depth.
  bool start_object(std::size_t) {
    if (skipping()) return ++m_skip_depth, true;
    switch (expected()) {
      case Want::Response:
        m_stack.push_back({Frame::Response});
        return true;
      case Want::Choice:
        m_response.choices.emplace_back();
        m_stack.push_back({Frame::Choice});
        return true;
      case Want::Message:
        m_stack.push_back({Frame::Message});
        return true;
      case Want::Choices:
        return fail("invalid type: map, expected a sequence");
      case Want::Content:
        return fail("invalid type: map, expected a string");
      case Want::Anything:
        m_skip_depth = 1;
        return true;
    }
    return true;
  }

  // Outside a skipped value a key belongs to the object on top of the stack, so back() is valid.
  // Each object kind has one listed key; a second occurrence is an error even if the first value
  // was fine, while unlisted keys may repeat.
  bool key(Json::string_t& name) {
    if (skipping()) return true;
    Top& top = m_stack.back();
    const char* listed = top.frame == Frame::Response ? "choices"
                         : top.frame == Frame::Choice ? "message"
                                                      : "content";
    if (name == listed) {
      if (top.seen) return fail(std::string("duplicate field `") + listed + "`");
      top.seen = true;
      top.pending = true;
    } else {
      top.pending = false;
    }
    return true;
  }

  // The frame is popped before value_done(), because the finished object is a value of its parent
  // and it is the parent's pending flag that must clear. Leaving a skipped value needs neither
  // step: skipping starts only when no listed key is pending.
  bool end_object() {
    if (skipping()) return --m_skip_depth, true;
    const Top top = m_stack.back();
    if (!top.seen) {
      return fail(top.frame == Frame::Response ? "missing field `choices`"
                  : top.frame == Frame::Choice ? "missing field `message`"
                                               : "missing field `content`");
    }
    m_stack.pop_back();
    value_done();
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) return ++m_skip_depth, true;
    switch (expected()) {
      case Want::Choices:
        m_stack.push_back({Frame::Choices});
        return true;
      case Want::Response:
        return fail("invalid type: sequence, expected struct GroqResponse");
      case Want::Choice:
        return fail("invalid type: sequence, expected struct Choice");
      case Want::Message:
        return fail("invalid type: sequence, expected struct ResponseMessage");
      case Want::Content:
        return fail("invalid type: sequence, expected a string");
      case Want::Anything:
        m_skip_depth = 1;
        return true;
    }
    return true;
  }

  // Outside a skipped value the only array that can be open is "choices", so the pop uncovers the
  // Response frame. An empty array is accepted here and leaves the choices empty.
  bool end_array() {
    if (skipping()) return --m_skip_depth, true;
    m_stack.pop_back();
    value_done();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text starts with its own "[json.exception.parse_error.101] " tag.
    std::string text = e.what();
    if (auto close = text.find("] ");
        !text.empty() && text[0] == '[' && close != std::string::npos) {
      text.erase(0, close + 2);
    }
    return fail(std::move(text));
  }

  // On an error the partly filled response is dropped and only the text is returned.
  Result<GroqResponse> take() && {
    if (!m_error.empty()) return Err(std::move(m_error));
    return std::move(m_response);
  }

 private:
  // Frame names a container that is open now; Want names what the next value has to be, worked out
  // from the top frame by expected().
  enum class Frame { Response, Choices, Choice, Message };
  enum class Want { Response, Choices, Choice, Message, Content, Anything };
  struct Top {
    Frame frame;
    bool seen = false;     // the frame's one listed key has appeared
    bool pending = false;  // the next value belongs to that key
  };

  bool skipping() const { return m_skip_depth > 0; }

  // With {"id":1,"choices":[...]}, the outer object is Response, 1 is Anything because "id" is not
  // listed, the array is Choices, and each element in it is Choice.
  Want expected() const {
    if (m_stack.empty()) return Want::Response;
    const Top& top = m_stack.back();
    if (top.frame == Frame::Choices) return Want::Choice;
    if (!top.pending) return Want::Anything;
    switch (top.frame) {
      case Frame::Response:
        return Want::Choices;
      case Frame::Choice:
        return Want::Message;
      case Frame::Message:
        return Want::Content;
      case Frame::Choices:
        break;
    }
    return Want::Anything;
  }

  // A value inside an object is complete: the key it belonged to is no longer pending.
  void value_done() {
    if (!m_stack.empty() && m_stack.back().frame != Frame::Choices) m_stack.back().pending = false;
  }

  // A scalar is accepted in two places: as the content, if it is a string, and under an unlisted
  // key, where it is dropped.
  bool scalar(const std::string& what, Json::string_t* text) {
    if (skipping()) return true;
    switch (expected()) {
      case Want::Response:
        return fail("invalid type: " + what + ", expected struct GroqResponse");
      case Want::Choices:
        return fail("invalid type: " + what + ", expected a sequence");
      case Want::Choice:
        return fail("invalid type: " + what + ", expected struct Choice");
      case Want::Message:
        return fail("invalid type: " + what + ", expected struct ResponseMessage");
      case Want::Content:
        if (text == nullptr) return fail("invalid type: " + what + ", expected a string");
        m_response.choices.back().message.content = std::move(*text);
        break;
      case Want::Anything:
        break;
    }
    value_done();
    return true;
  }

  // Returning false makes the parser stop. The first text is kept, and it must not be empty, since
  // take() recognises failure by a non-empty m_error.
  bool fail(std::string text) {
    if (m_error.empty()) m_error = std::move(text);
    return false;
  }

  GroqResponse m_response;
  // Open containers that are being read, outermost first; at the content it holds Response,
  // Choices, Choice, Message.
  std::vector<Top> m_stack;
  // Open containers inside an ignored value. For "usage":{"a":[1]} it goes 1, 2, 1, 0, and normal
  // reading resumes at 0.
  int m_skip_depth = 0;
  std::string m_error;
};

}  // namespace

// The content is an array even for a single text part, and an unset token limit leaves its key out
// instead of writing null.
OrderedJson to_json(const GroqRequest& request) {
  OrderedJson j = OrderedJson::object();
  j["model"] = request.model;
  OrderedJson messages = OrderedJson::array();
  for (const auto& message : request.messages) {
    OrderedJson m = OrderedJson::object();
    m["role"] = message.role;
    OrderedJson content = OrderedJson::array();
    for (const auto& part : message.content) content.push_back(part_to_json(part));
    m["content"] = std::move(content);
    messages.push_back(std::move(m));
  }
  j["messages"] = std::move(messages);
  if (request.max_completion_tokens) j["max_completion_tokens"] = *request.max_completion_tokens;
  return j;
}

std::string serialize_request(const GroqRequest& request) { return dump_json(to_json(request)); }

// Text that is already a data URL passes unchanged. "iVBOR" is how the PNG signature begins in
// Base64; anything else, empty text included, is labelled JPEG.
std::string to_image_data_url(const std::string& text) {
  if (text.size() > 4 && starts_with(text, "data:")) return text;
  if (text.size() > 4 && starts_with(text, "iVBOR")) return "data:image/png;base64," + text;
  return "data:image/jpeg;base64," + text;
}

Result<GroqResponse> decode_groq_response(std::string_view text) {
  // The parser takes a NUL byte as the end of input, so without this check whatever follows one
  // would be silently ignored.
  if (const auto nul = raw_nul_position(text)) {
    return Err("parse error at byte " + std::to_string(*nul) + ": unexpected NUL character");
  }
  ResponseReader reader;
  // Strict: after the one value only whitespace may follow.
  nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  // The parser's own return value is not needed, because each way of stopping early goes through
  // fail() and leaves a text for take().
  return std::move(reader).take();
}

// An unset or empty override selects the default base. Trailing slashes are dropped so the join
// does not double them: "host/v1//" becomes "host/v1" before the path is added.
std::string chat_completions_url(const std::optional<std::string>& base_override) {
  std::string base =
      base_override && !base_override->empty() ? *base_override : kGroqDefaultBaseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kChatCompletionsPath;
}

// Both checks run before the request is built, so a refused key or URL sends nothing. An empty key
// passes and leaves just the bearer prefix in the header.
Result<HttpResponse> post_chat_completion(const ChatEndpoint& endpoint, const std::string& api_key,
                                          const GroqRequest& request) {
  // A header value cannot hold control characters (tab aside); sending the key anyway would
  // either be refused by the server or split the header.
  for (unsigned char c : api_key) {
    // The byte must be unsigned here: as a signed char, bytes from 0x80 up would be negative and
    // count as control characters.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Err(
          "Invalid API key: it contains a control character and cannot be sent in the "
          "Authorization header");
    }
  }
  if (!http_url_allowed(endpoint.url)) {
    return Err(std::string(kGroqBaseUrlVariable) +
               " must be an https address (plain http only for loopback hosts)");
  }
  HttpRequest http;
  http.method = "POST";
  http.url = endpoint.url;
  http.headers = {{"Authorization", kBearerPrefix + api_key}, {"Content-Type", "application/json"}};
  http.body = serialize_request(request);
  http.connect_timeout_ms = endpoint.connect_timeout_ms;
  http.total_timeout_ms = endpoint.total_timeout_ms;
  return http_request(http);
}

// http_error_text puts this in parentheses, so a 103 reads "Groq API error (103 <unknown status
// code>): " followed by the body.
std::string status_with_reason(int status) {
  // The answer's error texts use the phrases of the original registry wording, which differ
  // from the shared table in two places.
  if (status == 103) return "103 <unknown status code>";
  if (status == 203) return "203 Non Authoritative Information";
  return http_status_text(status);
}

}  // namespace kiv::groq
