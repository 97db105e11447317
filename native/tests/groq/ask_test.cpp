// The ask's steps against a stand-in chat-completions server, with the settings, screenshot,
// transcript and knowledge base supplied by each test.
#include "groq/ask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "crm/crm.h"
#include "groq/ask_pipeline.h"
#include "support/stand_in_server.h"

namespace kiv::groq {
namespace {

using ::kiv::testing::RecordedRequest;
using ::kiv::testing::StandInServer;

// The default template with its marker already replaced by "hi", the fixture's initial transcript.
const std::string kDefaultTemplateWithHi =
    "Here is the recent audio transcript from the user's computer: \"hi\"\n\n"
    "What is the user listening to? What is it about? What do you think about spending your "
    "time like this?";

// Takes the content as JSON text, not as a plain string, so a caller can also pass something of
// another type: ok_body("null") yields "content":null.
std::string ok_body(const std::string& content_json = R"("the answer")") {
  return R"({"choices":[{"message":{"role":"assistant","content":)" + content_json + "}}]}";
}

// Drives run_ask with sources that read the fixture's fields at the moment they are called. A test
// therefore changes a field, asks, and can change it again for the next ask; the server, its
// request list and the counters carry over between asks within one test.
class AskTest : public ::testing::Test {
 protected:
  AskTest() {
    config.groq_api_key = "gsk_test";
    config.groq_model = "test-model";
    answer(200, ok_body());
  }

  // The stand-in's answer to every chat request.
  void answer(int status, std::string body, std::string content_type = "application/json") {
    // Serving the same method and path again replaces the earlier answer, which tests rely on when
    // they override the constructor's 200.
    server.serve("POST", kChatCompletionsPath, status, std::move(body), std::move(content_type));
  }

  // Builds a fresh set of sources for each ask. The lambdas hold a pointer to the fixture, so they
  // must not be used after the test has ended.
  AskSources sources() {
    AskSources s;
    s.load_config = [this] {
      ++config_loads;
      return config;
    };
    s.load_rag_enabled = [this] { return rag_enabled; };
    s.capture_screenshot = [this]() -> Result<std::string> {
      ++captures;
      // Covers a capturer that throws instead of returning an error. The flag is looked at first,
      // so it wins over whatever screenshot holds.
      if (capture_throws) throw std::runtime_error("pool is gone");
      return screenshot;
    };
    s.transcript = [this] { return transcript; };
    // The knowledge base can fail at two points: when it is fetched, through knowledge_error, and
    // when it is searched, through search_error. The ask prints a different line for each.
    s.knowledge_base = [this]() -> Result<KnowledgeSearch> {
      if (!knowledge_error.empty()) return Err(knowledge_error);
      return KnowledgeSearch([this](const std::string& query) -> Result<std::vector<std::string>> {
        searched_for.push_back(query);
        if (!search_error.empty()) return Err(search_error);
        return snippets;
      });
    };
    // The endpoint is given whole, so these tests do not go through the environment variable for
    // the base URL.
    s.endpoint.url = server.url(kChatCompletionsPath);
    s.endpoint.connect_timeout_ms = 2000;
    s.endpoint.total_timeout_ms = 5000;
    // The progress lines go to a string stream, so their exact text can be compared without
    // capturing stdout.
    s.out = &out;
    return s;
  }

  Result<std::string> ask() { return run_ask(sources()); }

  // The one request the stand-in received, parsed.
  RecordedRequest only_request() {
    // Meant for tests with one request. An empty list fails the check and yields a blank record,
    // as front() on an empty vector is undefined.
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }
  Json sent_content() {
    const Json body = Json::parse(only_request().body);
    return body.at("messages").at(0).at("content");
  }
  std::string sent_prompt() { return sent_content().at(0).at("text").get<std::string>(); }

  StandInServer server;
  config::Config config;
  int config_loads = 0;
  bool rag_enabled = false;
  int captures = 0;
  bool capture_throws = false;
  Result<std::string> screenshot = std::string("/9j/AAAA");
  std::string transcript = "hi";
  std::string knowledge_error;
  std::string search_error;
  std::vector<std::string> snippets;
  std::vector<std::string> searched_for;
  std::ostringstream out;
};

TEST_F(AskTest, SendsOneRequestByteForByteAndAnswersTheFirstChoice) {
  // Quotes, a line feed, non-ASCII letters and a slash test the escaping: in the body below the
  // quotes and the line feed are escaped, while the letters and the slash appear as they are.
  transcript = "[MIC] say \"x\"\n[SYSTEM] ünï/";
  // The second choice must be ignored, and the blanks and line feed around the first must survive
  // into the result.
  answer(200, R"({"choices":[{"message":{"content":"  first\n "}},{"message":{"content":"2"}}]})");

  auto result = ask();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "  first\n ");

  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/openai/v1/chat/completions");
  EXPECT_EQ(request.header("Authorization"), "Bearer gsk_test");
  int content_types = 0;
  // The headers are walked by hand because a lookup by name would not reveal that the same header
  // was sent twice.
  for (const auto& [name, value] : request.headers) {
    if (name == "Content-Type") {
      ++content_types;
      EXPECT_EQ(value, "application/json");
    }
  }
  EXPECT_EQ(content_types, 1);
  // Compared as text rather than as parsed JSON, so the order of the keys and the absence of
  // blanks are part of the test.
  EXPECT_EQ(request.body,
            R"({"model":"test-model","messages":[{"role":"user","content":[{"type":"text","text":)"
            R"("Here is the recent audio transcript from the user's computer: \"[MIC] say \"x\"\n)"
            R"([SYSTEM] ünï/\"\n\nWhat is the user listening to? What is it about? What do you )"
            R"(think about spending your time like this?"},{"type":"image_url","image_url":)"
            R"({"url":"data:image/jpeg;base64,/9j/AAAA"}}]}],"max_completion_tokens":500})");
  EXPECT_EQ(out.str(),
            "Ask Question: RAG enabled: false\n"
            "Ask Question: RAG disabled, skipping knowledge base search\n");
  EXPECT_EQ(captures, 1);
}

TEST_F(AskTest, WithScreenshotsOffNothingIsCapturedAndOnlyTheTextPartIsSent) {
  // The switch has to be turned off explicitly: the test above leaves it alone and gets a capture.
  config.enable_screenshots = false;
  auto result = ask();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(captures, 0);
  const Json content = sent_content();
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[0]["text"], kDefaultTemplateWithHi);
}

TEST_F(AskTest, WithoutAKeyNothingElseHappens) {
  // Resetting the optional means that no key is stored, which differs from a stored empty key;
  // that one gets as far as the service.
  config.groq_api_key.reset();
  auto result = ask();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Groq API key not set.");
  EXPECT_EQ(captures, 0);
  // The key check precedes the knowledge base step, so not even its first progress line is
  // printed.
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AskTest, TheKeyIsCleanedOfLineBreaksAndOuterWhiteSpace) {
  // Line breaks go wherever they stand, white space only at the ends: "gsk_\nab\r" becomes
  // "gsk_ab", but the blank inside "gsk a" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"  gsk_a\r\n", "Bearer gsk_a"},
      {"gsk_\nab\r", "Bearer gsk_ab"},
      {"gsk a", "Bearer gsk a"},
      {"\xe2\x80\x83gsk_u\xc2\xa0", "Bearer gsk_u"},  // em space and no-break space
  };
  for (const auto& [stored, header] : cases) {
    config.groq_api_key = stored;
    ASSERT_TRUE(ask().ok());
    // Requests pile up on the server over the loop, so the latest one belongs to the current case.
    EXPECT_EQ(server.requests().back().header("Authorization"), header) << stored;
  }
  // A key saved as the empty text still passes the first step; the service then says 401.
  config.groq_api_key = "";
  answer(401, R"({"error":{"message":"Invalid API Key"}})");
  auto result = ask();
  ASSERT_FALSE(result.ok());
  const auto sent = server.requests().back().header("Authorization");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->substr(0, 6), "Bearer");
  // Allows "Bearer" with or without its trailing blank, 7 or 6 characters, as the blank may be
  // trimmed on the way.
  EXPECT_LE(sent->size(), 7u);
}

// Line breaks are stripped from a key, but other control characters make the ask fail with an
// error that does not repeat the key.
TEST_F(AskTest, AKeyWithAControlCharacterIsRefusedBeforeAnythingIsSent) {
  for (const std::string& key :
       std::vector<std::string>{"gsk_\x01x", "gsk_x\x7f", std::string("gsk_\0x", 6)}) {
    config.groq_api_key = key;
    auto result = ask();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("control character"), std::string::npos) << result.error();
    EXPECT_EQ(result.error().find("gsk_"), std::string::npos) << "the key leaked";
  }
  EXPECT_TRUE(server.requests().empty());
}

// A CRM flag that is on beats the custom prompt; off or unset, the custom prompt is used if one is
// stored, and the default otherwise. A missing provider and object type become SALESFORCE and
// Lead, while stored values, even empty ones, are passed on unchanged.
TEST_F(AskTest, ChoosesTheTemplateBySettings) {
  struct Case {
    const char* name;
    std::optional<std::string> custom_prompt;
    std::optional<bool> crm;
    std::optional<std::string> provider;
    std::optional<std::string> object_type;
    std::string expected;
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, std::nullopt, std::nullopt, kDefaultTemplateWithHi},
      {"custom", "Q: {}!", false, std::nullopt, std::nullopt, "Q: hi!"},
      {"empty custom", "", std::nullopt, std::nullopt, std::nullopt, ""},
      {"CRM defaults", "Q: {}!", true, std::nullopt, std::nullopt,
       fill_template(crm::crm_extraction_prompt("SALESFORCE", "Lead"), "hi")},
      {"CRM pair", "Q: {}!", true, "HUBSPOT", "Contact",
       fill_template(crm::crm_extraction_prompt("HUBSPOT", "Contact"), "hi")},
      {"CRM lower-case provider", std::nullopt, true, "salesforce", "Case",
       fill_template(crm::crm_extraction_prompt("salesforce", "Case"), "hi")},
      {"CRM stored empty", std::nullopt, true, "", "",
       fill_template(crm::crm_extraction_prompt("", ""), "hi")},
  };
  config.enable_screenshots = false;
  for (const auto& c : cases) {
    // All four fields are set in each round, so no case inherits a setting from the one before.
    config.custom_prompt = c.custom_prompt;
    config.crm_integration_enabled = c.crm;
    config.crm_provider = c.provider;
    config.crm_object_type = c.object_type;
    ASSERT_TRUE(ask().ok()) << c.name;
    const Json body = Json::parse(server.requests().back().body);
    EXPECT_EQ(body["messages"][0]["content"][0]["text"], c.expected) << c.name;
  }
}

TEST_F(AskTest, CrmModeStillTakesTheScreenshotAndTheModel) {
  config.crm_integration_enabled = true;
  // An empty model name is sent as it is; no default takes its place.
  config.groq_model = "";
  ASSERT_TRUE(ask().ok());
  EXPECT_EQ(captures, 1);
  const Json body = Json::parse(only_request().body);
  EXPECT_EQ(body["model"], "");
  EXPECT_EQ(body["messages"][0]["content"].size(), 2u);
}

TEST(FillTemplate, ReplacesEveryMarkerOnceLeftToRight) {
  struct Case {
    std::string prompt_template, transcript, expected;
  };
  // In "{{}}" the inner pair is the marker, so the outer braces stay and give "{T}". In "{}}" the
  // inserted "{" meets the remaining "}" and forms a new pair, which is left alone because the
  // scan has already moved past it.
  const Case cases[] = {
      {"a{}b{}c", "T", "aTbTc"}, {"no marker", "T", "no marker"},
      {"{}", "x{}y", "x{}y"},  // the inserted transcript is not scanned again
      {"{{}}", "T", "{T}"},      {"{}{}", "", ""},
      {"}{", "T", "}{"},         {"{}}", "{", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_template(c.prompt_template, c.transcript), c.expected) << c.prompt_template;
  }
}

TEST(StripLineBreaks, RemovesBreaksEverywhereAndWhiteSpaceAtTheEnds) {
  // Removing CR and LF joins "a" and "b"; after that the blanks and the tab at the ends are
  // trimmed, while the blank before "c" is inside the text and stays.
  EXPECT_EQ(strip_line_breaks(" \t a\r\nb c \n"), "ab c");
  EXPECT_EQ(strip_line_breaks("\xe3\x80\x80k\xe2\x80\xa8"), "k");  // ideographic space, LS
  EXPECT_EQ(strip_line_breaks("\r\n"), "");
  EXPECT_EQ(strip_line_breaks("a\x01"), "a\x01");  // control characters are not white space
}

// Runs one table through the ask and compares both the printed lines and the prompt that was sent.
// The lines show how far the knowledge base step got; the prompt shows that snippets are added
// only when a search returned some.
TEST_F(AskTest, KnowledgeBaseLinesAndContext) {
  const std::string heading = "\n\nRelevant knowledge from your documents:\n";
  struct Case {
    const char* name;
    bool enabled;
    std::string knowledge_error;
    std::string transcript;
    std::string search_error;
    std::vector<std::string> snippets;
    std::vector<std::string> lines;  // after "RAG enabled"
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {"disabled",
       false,
       "",
       "hi",
       "",
       {"unused"},
       {"Ask Question: RAG disabled, skipping knowledge base search"},
       "Q hi"},
      {"no manager",
       true,
       "RAG manager not initialized",
       "hi",
       "",
       {},
       {"Ask Question: RAG manager error: RAG manager not initialized"},
       "Q hi"},
      {"blank transcript",
       true,
       "",
       " \n\xe3\x80\x80",
       "",
       {"unused"},
       {"Ask Question: RAG manager found, transcript length: 5",
        "Ask Question: Empty transcript, skipping RAG search"},
       "Q  \n\xe3\x80\x80"},
      {"empty transcript",
       true,
       "",
       "",
       "",
       {},
       {"Ask Question: RAG manager found, transcript length: 0",
        "Ask Question: Empty transcript, skipping RAG search"},
       "Q "},
      {"search error",
       true,
       "",
       "hi",
       "index broken",
       {},
       {"Ask Question: RAG manager found, transcript length: 2",
        "Ask Question: RAG search error: index broken"},
       "Q hi"},
      {"nothing found",
       true,
       "",
       "hi",
       "",
       {},
       {"Ask Question: RAG manager found, transcript length: 2",
        "Ask Question: RAG search found 0 contexts", "Ask Question: No relevant contexts found"},
       "Q hi"},
      {"two snippets",
       true,
       "",
       " hi ",
       "",
       {"alpha {}", "beta"},
       {"Ask Question: RAG manager found, transcript length: 4",
        "Ask Question: RAG search found 2 contexts",
        "Ask Question: RAG context added: \\n\\nRelevant knowledge from your documents:\\nalpha "
        "{}\\n\\nbeta"},
       // The snippet's own marker receives the transcript too.
       "Q  hi " + heading + "alpha  hi \n\nbeta"},
      // Documents and errors are outside text: escaped, each stays on its one line, while the
      // prompt gets the snippets as they are.
      {"snippets with control characters",
       true,
       "",
       "hi",
       "",
       {"a\nAsk Question: forged\x1b[31m\r", "b\\"},
       {"Ask Question: RAG manager found, transcript length: 2",
        "Ask Question: RAG search found 2 contexts",
        "Ask Question: RAG context added: \\n\\nRelevant knowledge from your documents:\\na\\nAsk "
        "Question: forged\\u{1b}[31m\\r\\n\\nb\\\\"},
       "Q hi" + heading + "a\nAsk Question: forged\x1b[31m\r\n\nb\\"},
      {"a search error with control characters",
       true,
       "",
       "hi",
       "cannot read /tmp/x\n\x1b[31mforged\r",
       {},
       {"Ask Question: RAG manager found, transcript length: 2",
        "Ask Question: RAG search error: cannot read /tmp/x\\n\\u{1b}[31mforged\\r"},
       "Q hi"},
      {"a manager error with a line break",
       true,
       "RAG store at /tmp/y\nforged",
       "hi",
       "",
       {},
       {"Ask Question: RAG manager error: RAG store at /tmp/y\\nforged"},
       "Q hi"},
  };
  config.custom_prompt = "Q {}";
  config.enable_screenshots = false;
  for (const auto& c : cases) {
    // Adds the name of the case to a failure message, as the checks below would otherwise not say
    // which row failed.
    SCOPED_TRACE(c.name);
    rag_enabled = c.enabled;
    knowledge_error = c.knowledge_error;
    transcript = c.transcript;
    search_error = c.search_error;
    snippets = c.snippets;
    // The list of queries and the output stream live in the fixture and grow from ask to ask, so
    // both are emptied before each case.
    searched_for.clear();
    out.str("");
    // The ask has to succeed in all cases, also those with a failing knowledge base: such a
    // failure costs only the extra context, not the answer.
    ASSERT_TRUE(ask().ok());
    std::string expected =
        std::string("Ask Question: RAG enabled: ") + (c.enabled ? "true" : "false") + "\n";
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(Json::parse(server.requests().back().body)["messages"][0]["content"][0]["text"],
              c.prompt);
    if (std::string(c.name) == "two snippets") {
      // The query is the transcript with its outer blanks, " hi ", although the check for a blank
      // transcript ignores white space.
      EXPECT_EQ(searched_for, std::vector<std::string>{c.transcript});  // untrimmed
    }
  }
}

// A returned error and a thrown exception end the ask alike, with the same prefix before the
// message.
TEST_F(AskTest, AFailedScreenshotEndsTheAsk) {
  screenshot = Err("Error: Could not find a primary display.");
  auto result = ask();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "Failed to capture screenshot: Error: Could not find a primary display.");
  // No progress line has been printed, which shows that the screenshot is taken before the
  // knowledge base is consulted.
  EXPECT_EQ(out.str(), "");

  capture_throws = true;
  result = ask();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to capture screenshot: pool is gone");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AskTest, TheImageSizeCheckCountsTheBase64Text) {
  // 4 * 1024 * 1024 characters of base64 text. The "data:image/jpeg;base64," prefix is not
  // counted: a text of exactly this length still goes through.
  const std::size_t cap = 4'194'304;
  screenshot = std::string(cap, 'A');
  ASSERT_TRUE(ask().ok());
  EXPECT_EQ(sent_content()[1]["image_url"]["url"], "data:image/jpeg;base64," + *screenshot);

  screenshot = std::string(cap + 1, 'A');
  // Turns the knowledge base on with an error, so that there is a line to look for: the size is
  // checked only after that step has printed.
  rag_enabled = true;
  knowledge_error = "RAG manager not initialized";
  out.str("");
  auto refused = ask();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Image too large for base64 data URL (~4MB cap). Compress or host via https URL.");
  // The one request is the earlier ask's, so the refused ask added none.
  EXPECT_EQ(server.requests().size(), 1u) << "nothing may be sent";
  EXPECT_NE(out.str().find("RAG manager error"), std::string::npos) << "lines come first";

  // A text that is already a data URL is sent unchanged and is not measured against the limit,
  // although this one is longer.
  screenshot = "data:image/png;base64," + std::string(cap + 10, 'A');
  ASSERT_TRUE(ask().ok());
  EXPECT_EQ(
      Json::parse(server.requests().back().body)["messages"][0]["content"][1]["image_url"]["url"],
      *screenshot);
}

// A 401 whose body contains "invalid api key" in any letter case gets the fixed advice. Other
// error statuses yield the status, its phrase and the decoded body. A 200 can still fail when its
// JSON does not fit or its list of choices is empty.
TEST_F(AskTest, ServiceAnswersBecomeTheirErrorTexts) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string error;  // exact, or with a leading '~' a part of it
  };
  // The expected advice is written out here and its length is checked at the end of the test.
  const std::string fixed =
      "Groq 401 Invalid API Key. Double-check you used a Groq key (starts with gsk_), trimmed "
      "whitespace, and that the key belongs to the correct **Project** in Groq Console.";
  const std::vector<Case> cases = {
      {"401 invalid key", 401, R"({"error":{"message":"Invalid API Key"}})", "application/json",
       fixed},
      {"401 any case", 401, "iNVALID api kEY", "text/plain", fixed},
      {"401 other", 401, "Expired Key", "text/plain",
       "Groq API error (401 Unauthorized): Expired Key"},
      {"500 empty", 500, "", "text/plain", "Groq API error (500 Internal Server Error): "},
      {"429 body kept as sent", 429, "Slow Down \xe9", "text/plain; charset=latin1",
       "Groq API error (429 Too Many Requests): Slow Down \xc3\xa9"},
      {"503", 503, "busy", "text/plain", "Groq API error (503 Service Unavailable): busy"},
      {"empty choices", 200, R"({"choices":[]})", "application/json", "No response from Groq"},
      {"null content", 200, ok_body("null"), "application/json",
       "~invalid type: null, expected a string"},
      {"malformed", 200, "{\"choices\":", "application/json", "~parse error"},
      {"duplicate key", 200, R"({"choices":[],"choices":[]})", "application/json",
       "~duplicate field `choices`"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.content_type);
    auto result = ask();
    ASSERT_FALSE(result.ok()) << c.name;
    // Parser messages are matched only in part, so their surrounding wording may change. front()
    // needs a non-empty text, which all the rows have.
    if (c.error.front() == '~') {
      EXPECT_NE(result.error().find(c.error.substr(1)), std::string::npos)
          << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(fixed.size(), 167u);
}

TEST_F(AskTest, TheAnswerIsDecodedByItsCharset) {
  // One answer in two encodings. Under the ISO-8859-1 label byte E9 is "é" and byte 80 the euro
  // sign, as in windows-1252; the second body is UTF-8 behind a byte-order mark that has to go
  // before the JSON is parsed.
  const std::string latin1 = ok_body("\"caf\xe9 \x80\"");
  const std::string marked = "\xEF\xBB\xBF" + ok_body("\"caf\xc3\xa9 \xe2\x82\xac\"");
  const std::pair<std::string, std::string> cases[] = {
      {"application/json; charset=ISO-8859-1", latin1},
      {"application/json", marked},
  };
  for (const auto& [content_type, body] : cases) {
    answer(200, body, content_type);
    auto result = ask();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "caf\xc3\xa9 \xe2\x82\xac") << content_type;
  }
}

TEST_F(AskTest, TransportFailuresAreTheClientsTextsWithoutTheKey) {
  config.groq_api_key = "gsk_secret";
  {
    AskSources s = sources();
    // A port on which nothing listens makes the connection itself fail, so no HTTP status is
    // involved.
    s.endpoint.url =
        "http://127.0.0.1:" + std::to_string(StandInServer::closed_port()) + kChatCompletionsPath;
    auto result = run_ask(s);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    EXPECT_EQ(result.error().find("gsk_secret"), std::string::npos);
  }
  {
    // A service that never answers is given up after the total time-out.
    server.on("POST", kChatCompletionsPath, [](const httplib::Request&, httplib::Response& res) {
      // The answer comes after 1500 ms, five times the limit of 300 ms set below. Finishing in
      // under 1400 ms shows that the client gave up instead of waiting for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content(ok_body(), "application/json");
    });
    AskSources s = sources();
    s.endpoint.total_timeout_ms = 300;
    const auto started = std::chrono::steady_clock::now();
    auto result = run_ask(s);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("Timeout"), std::string::npos) << result.error();
    EXPECT_LT(waited, std::chrono::milliseconds(1400));
  }
  {
    AskSources s = sources();
    // The other tests may use plain http because the local server is on a loopback host; this host
    // is not, so the address is refused.
    s.endpoint.url = std::string("http://example.com") + kChatCompletionsPath;
    auto result = run_ask(s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "KIV_GROQ_BASE_URL must be an https address (plain http only for loopback hosts)");
  }
}

TEST_F(AskTest, EachStepReadsTheSettingsAnew) {
  // Key, CRM flag, custom prompt, model and screenshot switch each load the file; a setting
  // saved in between takes effect at the steps still to come.
  std::vector<config::Config> sequence(5, config);
  // This name would be sent if the ask kept the settings from its first load.
  sequence[0].groq_model = "old";
  sequence[3].groq_model = "new";  // the fourth load is the model's
  sequence[4].enable_screenshots = false;
  AskSources s = sources();
  int loads = 0;
  // at() throws past the fifth entry, so an additional load would break the test rather than pass
  // unseen. The references to the local variables hold because run_ask returns before they go out
  // of scope.
  s.load_config = [&] { return sequence.at(static_cast<std::size_t>(loads++)); };
  ASSERT_TRUE(run_ask(s).ok());
  EXPECT_EQ(loads, 5);
  const Json body = Json::parse(only_request().body);
  EXPECT_EQ(body["model"], "new");
  EXPECT_EQ(body["messages"][0]["content"].size(), 1u);
}

}  // namespace
}  // namespace kiv::groq
