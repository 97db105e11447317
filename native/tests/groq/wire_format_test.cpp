// The chat-completions wire format: the image URL, the request JSON byte for byte, the body as
// text under the charset rules, and the response decoding with its errors.
#include <gtest/gtest.h>

#include "base/body_text.h"
#include "groq/chat_completions.h"

namespace kiv::groq {
namespace {

// A text beginning with "data:" is kept, one beginning with "iVBOR" is labelled PNG, and anything
// else counts as JPEG. The four characters "iVBO" are one short of the PNG mark and so become
// JPEG, and an empty text yields just the JPEG prefix.
TEST(ToImageDataUrl, PrefixesByWhatTheTextAlreadyIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"iVBORw0KGgo", "data:image/png;base64,iVBORw0KGgo"},
      {"/9j/4AAQ", "data:image/jpeg;base64,/9j/4AAQ"},
      {"iVBO", "data:image/jpeg;base64,iVBO"},
      {"iVBOR", "data:image/png;base64,iVBOR"},
      {"data:", "data:"},  // five bytes, so longer than four
      {"", "data:image/jpeg;base64,"},
  };
  for (const auto& [text, url] : cases) EXPECT_EQ(to_image_data_url(text), url) << text;
}

// Builds a request with one user message around the given parts. The slash in the model name also
// shows that slashes are written without a backslash.
GroqRequest request_with(std::vector<ContentPart> parts) {
  GroqRequest request;
  request.model = "m/1";
  request.messages.push_back({"user", std::move(parts)});
  request.max_completion_tokens = 500;
  return request;
}

// The comparison is on the exact text, so reordering the keys or adding blanks breaks it even
// where the JSON would mean the same.
TEST(SerializeRequest, WritesFieldsInDeclarationOrderCompactly) {
  EXPECT_EQ(
      serialize_request(request_with({TextPart{"hi"}, ImageUrlPart{{"data:x/y"}}})),
      R"({"model":"m/1","messages":[{"role":"user","content":[{"type":"text","text":"hi"},)"
      R"({"type":"image_url","image_url":{"url":"data:x/y"}}]}],"max_completion_tokens":500})");
  // Without an image there is exactly one part; without a token limit the key is left out.
  GroqRequest plain = request_with({TextPart{"hi"}});
  // An absent limit must drop the key altogether, not write it as null.
  plain.max_completion_tokens.reset();
  EXPECT_EQ(
      serialize_request(plain),
      R"({"model":"m/1","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})");
}

TEST(SerializeRequest, EscapesOnlyWhatJsonRequires) {
  const std::string text = std::string("q\"b\\s/n\nt\tc\x01\x1f\x7f") + "é\b\f\r";
  const std::string body = serialize_request(request_with({TextPart{text}}));
  // The middle piece is an ordinary literal because a raw one would hold the four characters \x7f
  // instead of the single byte.
  EXPECT_NE(body.find(R"("text":"q\"b\\s/n\nt\tc\u0001\u001f)"
                      "\x7f"
                      R"(é\b\f\r")"),
            std::string::npos)
      << body;
}

// A byte-order mark decides first, then the first charset of the content type, and UTF-8 is the
// fallback for a missing, unknown or unreadable label. Bytes that do not decode turn into U+FFFD
// instead of causing an error.
TEST(DecodeBodyText, ChoosesTheEncodingByCharsetAndByteOrderMark) {
  struct Case {
    const char* name;
    std::string body;
    // No value stands for an answer without a Content-Type header.
    std::optional<std::string> content_type;
    std::string text;
  };
  // Bodies with NUL bytes are given an explicit length, or they would be cut short. In the
  // UTF-16BE row D8 3D DE 00 is a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four
  // bytes in UTF-8. In the malformed row the lone FF and the cut-off E2 82 each become one U+FFFD,
  // and under the replacement encoding the whole body becomes a single one.
  const Case cases[] = {
      {"no header", "h\xc3\xa9", std::nullopt, "h\xc3\xa9"},
      {"UTF-8 byte-order mark is dropped", "\xEF\xBB\xBF{}", "application/json", "{}"},
      {"latin1 label means windows-1252", "\x80\xe9\x81", "text/plain; charset=ISO-8859-1",
       "\xe2\x82\xac\xc3\xa9\xc2\x81"},
      {"label is case-blind and may be quoted", "\xe9", "Text/Plain;CHARSET=\"Latin1\"",
       "\xc3\xa9"},
      {"first charset counts", "\xe9", "text/plain; charset=latin1; charset=utf-8", "\xc3\xa9"},
      {"unknown label falls back to UTF-8", "\xc3\xa9", "text/plain; charset=klingon", "\xc3\xa9"},
      {"not a media type falls back to UTF-8", "\xc3\xa9", "latin1", "\xc3\xa9"},
      {"malformed UTF-8 becomes U+FFFD",
       "a\xff"
       "b\xe2\x82",
       "application/json",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"UTF-16LE mark overrides the charset",
       std::string("\xFF\xFE"
                   "A\0\xe9\0",
                   6),
       "text/plain; charset=latin1", "A\xc3\xa9"},
      {"UTF-16BE mark", std::string("\xFE\xFF\0A\xD8\x3D\xDE\x00", 8), std::nullopt,
       "A\xf0\x9f\x98\x80"},
      {"UTF-16 with an odd byte left over",
       std::string("\xFF\xFE"
                   "A\0B",
                   5),
       std::nullopt, "A\xef\xbf\xbd"},
      {"Shift_JIS", "\x82\xa0", "application/json; charset=shift_jis", "\xe3\x81\x82"},
      {"KOI8-R", "\xc1", "text/plain;charset=koi8-r", "\xd0\xb0"},
      {"the replacement encoding", "abc", "text/plain; charset=iso-2022-kr", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.name;
  }
}

// Repeated keys are harmless inside values that are skipped: "extra" holds "content" twice and
// "usage" holds "choices" twice, yet the body decodes. White space after the closing brace is
// accepted too.
TEST(DecodeGroqResponse, ReadsEveryChoiceAndSkipsUnlistedKeys) {
  auto response = decode_groq_response(
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":" one\n",)"
      R"("extra":{"content":null,"content":[1]}},"logprobs":null},)"
      R"({"message":{"content":""},"message_extra":[{"a":{}}]}],)"
      R"("usage":{"choices":5,"choices":6}}  )"
      "\n");
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_EQ(response->choices.size(), 2u);
  EXPECT_EQ(response->choices[0].message.content, " one\n");
  EXPECT_EQ(response->choices[1].message.content, "");

  // An empty list is a valid response at this level; it is the ask that turns it into "No response
  // from Groq".
  auto empty = decode_groq_response(R"({"choices":[]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->choices.empty());
}

// Wrong types, missing fields, repeated fields and broken JSON each have their own wording. The
// repeats are refused at all three levels: choices, message and content.
TEST(DecodeGroqResponse, RefusesWhatDoesNotFitTheRecords) {
  struct Case {
    const char* body;
    const char* error;  // a part the error text must hold
  };
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":null}}]})", "invalid type: null, expected a string"},
      {R"({"choices":[{"message":{"content":7}}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"choices":[{"message":{}}]})", "missing field `content`"},
      {R"({"choices":[{}]})", "missing field `message`"},
      {R"({})", "missing field `choices`"},
      {R"({"choices":{}})", "expected a sequence"},
      {R"({"choices":[1]})", "expected struct Choice"},
      {R"({"choices":[{"message":"hi"}]})", "expected struct ResponseMessage"},
      {R"([])", "expected struct GroqResponse"},
      {R"("text")", "expected struct GroqResponse"},
      {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {R"({"choices":[{"message":{"content":"a"},"message":{"content":"b"}}]})",
       "duplicate field `message`"},
      {R"({"choices":[{"message":{"content":"a","content":"b"}}]})", "duplicate field `content`"},
      {R"({"choices":[]} x)", "parse error"},
      {R"({"choices":[]}{})", "parse error"},
      {"", "parse error"},
      {R"({"choices":[)", "parse error"},
  };
  for (const auto& c : cases) {
    auto response = decode_groq_response(c.body);
    ASSERT_FALSE(response.ok()) << c.body;
    EXPECT_NE(response.error().find(c.error), std::string::npos)
        << c.body << " gave: " << response.error();
    // The JSON library's own exception prefix must not show up in the text that is passed on to
    // the user.
    EXPECT_EQ(response.error().find("[json.exception"), std::string::npos) << response.error();
  }
  // A NUL byte ends the text for the JSON reader; what follows it must not be ignored.
  for (const std::string& body : {std::string(R"({"choices":[]})"
                                              "\0 x",
                                              17),
                                  std::string(R"({"choices":[]})"
                                              "\0",
                                              15)}) {
    // The JSON itself takes 14 bytes. The length of 17 adds the NUL, a blank and an "x", the
    // length of 15 only the NUL, so even a NUL at the very end is an error.
    auto response = decode_groq_response(body);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find("parse error"), std::string::npos) << response.error();
  }
}

// These phrases end up in the ask's error texts, so the wording is fixed here, including "Non
// Authoritative" without a hyphen. Codes without a phrase, here 103 and 599, get a placeholder
// rather than an empty text.
TEST(StatusWithReason, UsesTheAnswersPhrases) {
  const std::pair<int, const char*> cases[] = {
      {401, "401 Unauthorized"},          {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},   {203, "203 Non Authoritative Information"},
      {413, "413 Payload Too Large"},     {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},  {103, "103 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_with_reason(status), text);
}

// An unset and an empty base both lead to the public service. A trailing slash on the base is
// dropped, since the path brings its own and the URL would otherwise contain two in a row.
TEST(ChatCompletionsUrl, AppendsThePathToTheBase) {
  EXPECT_EQ(chat_completions_url(std::nullopt), "https://api.groq.com/openai/v1/chat/completions");
  EXPECT_EQ(chat_completions_url(std::string("")),
            "https://api.groq.com/openai/v1/chat/completions");
  EXPECT_EQ(chat_completions_url(std::string("http://127.0.0.1:9/")),
            "http://127.0.0.1:9/openai/v1/chat/completions");
}

}  // namespace
}  // namespace kiv::groq
