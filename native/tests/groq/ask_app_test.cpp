// The ask as the application runs it: settings from the real store in a temporary home, the
// application's screen capturer, the stand-in service at KIV_GROQ_BASE_URL, and the bridge's
// "/kiv/ask" in front of it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture/screen/screenshot.h"
#include "capture/screen/x11_capturer.h"
#include "core/config.h"
#include "groq/ask.h"
#include "groq/ask_pipeline.h"
#include "groq/chat_completions.h"
#include "main/bridge.h"
#include "rag/rag.h"
#include "screen/jpeg_check.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv::groq {
namespace {

using ::kiv::testing::decode_base64_jpeg;
using ::kiv::testing::RecordingEventSink;
using ::kiv::testing::StandInServer;
using ::kiv::testing::TempDir;

// Returns one fixed picture in place of a real display and counts its calls, so a test can tell
// both what size was captured and whether a capture happened at all.
class SolidCapturer final : public screen::ScreenCapturer {
 public:
  Result<screen::RgbaImage> capture_primary() override {
    ++calls;
    screen::RgbaImage image{64, 32, {}};
    // Appends one opaque RGBA pixel per turn: 64 * 32 = 2048 pixels, so 8192 bytes, which is what
    // the declared width and height call for.
    for (int i = 0; i < 64 * 32; ++i) image.pixels.insert(image.pixels.end(), {10, 200, 30, 255});
    return image;
  }
  int calls = 0;
};

// Wires an App to a temporary home, a recording sink, a counting capturer and a local HTTP server.
// Nothing is stored as settings yet, so a test that needs a key has to call save_settings first.
class AskAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL goes into the app's own environment, which is how the unchanged ask code
    // reaches the local server.
    app.env.set(kGroqBaseUrlVariable, server.url());
    app.screen_capturer = capturer;
    server.serve("POST", kChatCompletionsPath, 200,
                 R"({"choices":[{"message":{"content":"stand-in answer"}}]})", "application/json");
  }

  // Starts from the defaults rather than from what is stored, so tests save a custom prompt or the
  // RAG switch after this call. The ASSERT leaves only this helper when saving fails; the calling
  // test runs on.
  void save_settings(const std::string& key, bool screenshots) {
    config::Config c = config::default_config();
    c.groq_api_key = key;
    c.enable_screenshots = screenshots;
    ASSERT_TRUE(config::save_config(app, c).ok());
  }

  // Fits only tests that send a single request, as the count check fails otherwise. It uses EXPECT
  // because gtest's ASSERT macros cannot be used in a function that returns a value.
  Json sent_content() {
    auto requests = server.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return Json::array();
    return Json::parse(requests.back().body).at("messages").at(0).at("content");
  }

  // The order of the members matters: app is built from dir and sink, so both come before it.
  // Members are destroyed in reverse, so the temporary home outlives the app.
  TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  App app = testing::make_test_app(dir.path(), sink);
  std::shared_ptr<SolidCapturer> capturer = std::make_shared<SolidCapturer>();
  StandInServer server;
};

TEST_F(AskAppTest, AsksWithTheSavedKeyAndTheApplicationsScreenshot) {
  save_settings("  gsk_saved\n", true);
  ::testing::internal::CaptureStdout();
  auto answer = ask_question_impl(app, *app.state);
  // The capture is ended before the first ASSERT, because an early return would leave stdout
  // redirected for the tests that follow.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "stand-in answer");
  EXPECT_EQ(capturer->calls, 1);

  const Json content = sent_content();
  ASSERT_EQ(content.size(), 2u);
  // No recording ever started: the transcript is empty where "{}" stood.
  EXPECT_EQ(content[0]["text"].get<std::string>().substr(0, 66),
            "Here is the recent audio transcript from the user's computer: \"\"\n\n");
  const std::string url = content[1]["image_url"]["url"];
  // rfind with position 0 is a prefix test. "/9j/" is the base64 form of the bytes FF D8 FF, with
  // which a JPEG begins.
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,/9j/", 0), 0u) << url.substr(0, 40);
  // 23 is the length of "data:image/jpeg;base64,", so only the base64 text is decoded.
  const auto jpeg = decode_base64_jpeg(url.substr(23));
  EXPECT_EQ(jpeg.width, 32);
  EXPECT_EQ(jpeg.height, 16);
  // The key was saved with leading blanks and a line feed; neither may reach the header.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer gsk_saved");

  EXPECT_NE(printed.find("Capturing screenshot...\nDownsampling from 64x32 to 32x16\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Ask Question: RAG enabled: false\n"
                         "Ask Question: RAG disabled, skipping knowledge base search\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("gsk_saved"), std::string::npos) << "the key was printed";
}

TEST_F(AskAppTest, WithoutASettingsFileTheKeyIsMissing) {
  auto answer = ask_question_impl(app, *app.state);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Groq API key not set.");
  EXPECT_EQ(capturer->calls, 0);
  EXPECT_TRUE(server.requests().empty());
}

// Three states are told apart: nothing saved gives the default, a saved empty text stays empty,
// and any other text comes back as saved.
TEST_F(AskAppTest, CustomPromptIsTheSavedTextOrTheDefault) {
  const std::string default_prompt = DEFAULT_PROMPT;
  EXPECT_EQ(default_prompt.size(), 170u);
  EXPECT_EQ(default_prompt.find("Here is the recent audio transcript from the user's computer: "),
            0u);
  EXPECT_EQ(default_prompt.substr(62, 6), "\"{}\"\n\n");
  // The default splits into 62 characters of lead-in, 6 for the quoted marker with its two line
  // feeds, and 102 of questions, which makes the 170 above.
  EXPECT_EQ(default_prompt.substr(68),
            "What is the user listening to? What is it about? What do you think about spending "
            "your time like this?");

  EXPECT_EQ(get_custom_prompt_impl(app), default_prompt);
  ASSERT_TRUE(config::save_custom_prompt(app, "").ok());
  EXPECT_EQ(get_custom_prompt_impl(app), "");
  ASSERT_TRUE(config::save_custom_prompt(app, "Only {} here").ok());
  EXPECT_EQ(get_custom_prompt_impl(app), "Only {} here");

  save_settings("gsk_x", false);
  // Saved again because save_settings has just written a whole configuration built from the
  // defaults.
  ASSERT_TRUE(config::save_custom_prompt(app, "Only {} here").ok());
  ASSERT_TRUE(ask_question_impl(app, *app.state).ok());
  const Json content = sent_content();
  ASSERT_EQ(content.size(), 1u);
  // No recording ran, so the marker is replaced by nothing and the blanks on both sides of it
  // remain.
  EXPECT_EQ(content[0]["text"], "Only  here");
}

// Treats an empty DISPLAY like an unset one, so callers need to check only for a missing value.
std::optional<std::string> process_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

TEST_F(AskAppTest, TheRealCapturerSendsAHalvedScreenshotOfTheDisplay) {
  const auto display = process_display();
  ASSERT_TRUE(display) << "DISPLAY is not set; run the tests through scripts/test";
  app.env.set("DISPLAY", *display);
  // Without an injected capturer the app falls back to its own, which takes the display name from
  // the environment set above.
  app.screen_capturer = nullptr;
  save_settings("gsk_x", true);
  auto answer = ask_question_impl(app, *app.state);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string url = sent_content()[1]["image_url"]["url"];
  const auto jpeg = decode_base64_jpeg(url.substr(std::string("data:image/jpeg;base64,").size()));
  // 960 by 540 is half of 1920 by 1080, so this test depends on a display of that size.
  EXPECT_EQ(jpeg.width, 960);
  EXPECT_EQ(jpeg.height, 540);
}

TEST_F(AskAppTest, ADisplayWithoutAnOutputAtTheOriginEndsTheAsk) {
  const auto display = process_display();
  ASSERT_TRUE(display) << "DISPLAY is not set; run the tests through scripts/test";
  screen::X11ScreenCapturer::Options options;
  options.display_name = *display;
  options.list_displays = [](std::uint32_t w,
                             std::uint32_t h) -> Result<std::vector<screen::DisplayRect>> {
    // The only rectangle ends where the origin begins: for w = 1920 it spans x from -1920 to -1.
    // The cast comes before the minus, since negating the unsigned value would wrap around.
    return std::vector<screen::DisplayRect>{{-static_cast<std::int32_t>(w), 0, w, h}};
  };
  app.screen_capturer = std::make_shared<screen::X11ScreenCapturer>(options);
  save_settings("gsk_x", true);
  auto answer = ask_question_impl(app, *app.state);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "Failed to capture screenshot: Error: Could not find a primary display.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(AskAppTest, TheBridgeAnswersWithTheAskAndEmitsItsEvent) {
  // Port 0 leaves the choice to the system, so the Host header below is built from the port the
  // bridge reports.
  auto started = Bridge::start(app, 0);
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<Bridge> bridge = std::move(started.value());
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:" + std::to_string(bridge->port())}};

  // Nothing is saved yet, so the ask fails and its error text becomes the body of a 500. The same
  // bridge succeeds after the save below without a restart.
  auto refused = testing::send_raw_request(bridge->port(), "GET", "/kiv/ask", headers);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Groq API key not set.");

  save_settings("gsk_x", true);
  auto answered = testing::send_raw_request(bridge->port(), "GET", "/kiv/ask", headers);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "stand-in answer");
  // The events are read only once the app's background tasks are done, so one that is still to be
  // emitted is not missed.
  app.tasks->wait_idle();

  const auto errors = sink->named("ai-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, "Groq API key not set.");
  const auto responses = sink->named("ai-response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].payload, "stand-in answer");
}

// The knowledge base that start-up installs feeds the ask: the matching stored texts follow the
// template, before the transcript goes in; a transcript that matches nothing adds no block.
TEST_F(AskAppTest, SnippetsOfTheInstalledKnowledgeBaseFollowTheTemplate) {
  save_settings("gsk_x", false);
  ASSERT_TRUE(config::save_custom_prompt(app, "Transcript: {}").ok());
  ASSERT_TRUE(config::save_rag_enabled(app, true).ok());
  ::testing::internal::CaptureStdout();
  auto installed = rag::init_rag_manager(app);
  auto added = rag::rag_add_files_with_content_impl(app, Json::parse(R"([
      {"name": "pricing.md", "content": "The basic plan costs 10 EUR a month."},
      {"name": "system.md", "content": "Ecosystem notes for later."},
      {"name": "support.md", "content": "Support answers within one day."}])"));
  AskSources sources = application_sources(app, *app.state);
  // "[SYSTEM]" is a tag, not a word: the text about an ecosystem stays out.
  const std::string matching =
      "[MIC] What does the basic plan cost?\n[SYSTEM] Let me ask support... ";
  const std::string unmatched = "[MIC] Nothing stored matches this";
  std::string transcript = matching;
  // Only the transcript is replaced; the other sources stay the application's. The lambda holds a
  // reference, so assigning to the string changes what the second ask sees.
  sources.transcript = [&transcript] { return transcript; };
  auto answer = run_ask(sources);
  transcript = unmatched;
  auto second = run_ask(sources);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  // Results are checked only after the stdout capture has ended, so a failed ASSERT cannot leave
  // it open.
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, 3u);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(second.ok()) << second.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Json::parse(requests[0].body)["messages"][0]["content"][0]["text"],
            "Transcript: " + matching +
                "\n\nRelevant knowledge from your documents:\n"
                "The basic plan costs 10 EUR a month.\n\nSupport answers within one day.");
  EXPECT_EQ(Json::parse(requests[1].body)["messages"][0]["content"][0]["text"],
            "Transcript: " + unmatched);
  EXPECT_NE(printed.find("Ask Question: RAG search found 0 contexts\n"), std::string::npos);
}

}  // namespace
}  // namespace kiv::groq
