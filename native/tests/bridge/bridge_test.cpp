#include "main/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using testing::RawAnswer;
using testing::RecordingEventSink;
using testing::send_raw_request;
using testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(BridgePort, FollowsTheGrammarAndFallsBackTo5010) {
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {std::nullopt, 5010},   {"", 5010},       {"+", 5010},      {"-", 5010},
      {"-5011", 5010},        {" 5011", 5010},  {"5011 ", 5010},  {"50a1", 5010},
      {"++5011", 5010},       {"+-5011", 5010}, {"65536", 5010},  {"99999999999999999999", 5010},
      {"5011", 5011},         {"+5011", 5011},  {"005011", 5011}, {"+0005011", 5011},
      {"65535", 65535},       {"0", 0},         {"000", 0},       {"5011\n", 5010},
      {"\xef\xbc\x95", 5010},  // a full-width digit
  };
  for (const auto& [value, port] : cases) {
    EXPECT_EQ(bridge_port_from(value), port) << (value ? "\"" + *value + "\"" : "unset");
  }
}

// Fakes for the operations, with counters and outcomes the test sets.
struct FakeOperations {
  std::mutex mutex;
  Status start_outcome;
  Status clear_outcome;
  Result<std::string> ask_outcome = std::string("the answer");
  bool ask_throws = false;
  std::string transcript = "[MIC] hello\n";
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> asks{0};
  std::atomic<int> clears{0};
  // When set, an ask waits until `release_ask` is called.
  bool hold_ask = false;
  bool ask_entered = false;
  bool ask_released = false;
  std::condition_variable changed;

  void release_ask() {
    std::lock_guard lock(mutex);
    ask_released = true;
    changed.notify_all();
  }
  void wait_ask_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ask_entered; });
  }

  BridgeOperations operations() {
    BridgeOperations ops;
    ops.start_recording = [this](const App&) {
      ++starts;
      std::lock_guard lock(mutex);
      return start_outcome;
    };
    ops.stop_recording = [this](const App&) {
      ++stops;
      return Status{};
    };
    ops.ask = [this](const App&) -> Result<std::string> {
      ++asks;
      std::unique_lock lock(mutex);
      ask_entered = true;
      changed.notify_all();
      if (hold_ask) changed.wait(lock, [&] { return ask_released; });
      if (ask_throws) throw std::runtime_error("ask went wrong");
      return ask_outcome;
    };
    ops.clear_transcript = [this](const App&) {
      ++clears;
      std::lock_guard lock(mutex);
      return clear_outcome;
    };
    ops.transcript = [this](const App&) {
      std::lock_guard lock(mutex);
      return transcript;
    };
    return ops;
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(kBridgeAskWait); }
  void TearDown() override {
    fake.release_ask();
    app.tasks->wait_idle();
  }

  void start(std::chrono::milliseconds ask_wait) {
    bridge.reset();
    auto started = Bridge::start(app, 0, fake.operations(), ask_wait);
    ASSERT_TRUE(started.ok()) << started.error();
    bridge = std::move(started.value());
  }

  RawAnswer get(const std::string& target, const std::string& method = "GET", Headers extra = {}) {
    Headers headers = {{"Host", "127.0.0.1:" + std::to_string(bridge->port())}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return send_raw_request(bridge->port(), method, target, headers);
  }

  TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  App app = testing::make_test_app(dir.path(), sink);
  FakeOperations fake;
  std::unique_ptr<Bridge> bridge;
};

void expect_bridge_headers(const RawAnswer& answer, const std::string& what) {
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8") << what;
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "kiv://localhost") << what;
  EXPECT_EQ(answer.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS")
      << what;
  EXPECT_EQ(answer.header("Access-Control-Allow-Headers"), "Content-Type") << what;
  int content_types = 0;
  for (const auto& [name, value] : answer.headers) content_types += name == "Content-Type";
  EXPECT_EQ(content_types, 1) << what;
}

TEST_F(BridgeTest, RoutesOnTheRawTargetWithTheSameHeadersOnEveryAnswer) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "ok"},
      {"POST", "/health", 200, "ok"},
      {"PUT", "/health", 200, "ok"},
      {"DELETE", "/health", 200, "ok"},
      {"GET", "/health?verbose=1", 200, "ok"},
      {"GET", "/kiv/transcript", 200, "[MIC] hello\n"},
      {"GET", "/kiv/ask?x=1", 200, "the answer"},
      {"GET", "/kiv/%61sk", 404, "not found"},
      {"GET", "/KIV/ASK", 404, "not found"},
      {"GET", "/kiv/ask/", 404, "not found"},
      {"GET", "/kiv/", 404, "not found"},
      {"GET", "/kiv", 404, "not found"},
      {"GET", "/", 404, "not found"},
      {"GET", "/kiv/transcript%3Fx", 404, "not found"},
      {"OPTIONS", "/no/such/route", 200, ""},
      {"OPTIONS", "/kiv/start", 200, ""},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    RawAnswer answer = get(c.target, c.method);
    EXPECT_EQ(answer.status, c.status) << what;
    EXPECT_EQ(answer.body, c.body) << what;
    expect_bridge_headers(answer, what);
  }
  // Only "/kiv/ask?x=1" reached the ask; OPTIONS on "/kiv/start" started nothing.
  app.tasks->wait_idle();
  EXPECT_EQ(fake.asks.load(), 1);
  EXPECT_EQ(fake.starts.load(), 0);
}

TEST_F(BridgeTest, AskAnswersWithTheOutcomeAfterItsEvent) {
  RawAnswer answer = get("/kiv/ask");
  // The event is emitted before the answer is sent, so it is there by now.
  auto events = sink->events();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "the answer");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "ai-response");
  EXPECT_EQ(events[0].payload, "the answer");

  fake.ask_outcome = Err("Groq API key not configured");
  answer = get("/kiv/ask");
  events = sink->events();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Groq API key not configured");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "ai-error");
  EXPECT_EQ(events[1].payload, "Groq API key not configured");
}

TEST_F(BridgeTest, AskThatEndsWithoutAnOutcomeAnswersChannelError) {
  fake.ask_throws = true;
  RawAnswer answer = get("/kiv/ask");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Channel error");
  app.tasks->wait_idle();
  EXPECT_TRUE(sink->events().empty());
}

// The cases where the bridge thread, the ask task and later requests meet; they also run under
// ThreadSanitizer.
class BridgeConcurrency : public BridgeTest {};

TEST_F(BridgeConcurrency, AskThatNeverAnswersIsGivenUpAfterTheWait) {
  start(std::chrono::seconds(1));
  fake.hold_ask = true;
  RawAnswer answer = get("/kiv/ask");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "No answer from the ask within 1 seconds");
  // The bridge serves again, and the late outcome goes nowhere.
  EXPECT_EQ(get("/health").body, "ok");
  fake.release_ask();
  app.tasks->wait_idle();
  EXPECT_EQ(get("/health").body, "ok");
}

TEST_F(BridgeConcurrency, RequestsArrivingDuringAnAskAreAnsweredAfterIt) {
  fake.hold_ask = true;
  auto ask = std::async(std::launch::async, [&] { return get("/kiv/ask"); });
  fake.wait_ask_entered();
  // Each later request notes whether the ask's event (emitted just before the ask's answer is
  // sent) had happened by the time its own answer arrived.
  auto later = [&](const std::string& target) {
    return std::async(std::launch::async, [this, target] {
      RawAnswer answer = get(target);
      return std::make_pair(answer, sink->named("ai-response").size());
    });
  };
  auto health = later("/health");
  auto stop = later("/kiv/stop");
  EXPECT_EQ(health.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(fake.stops.load(), 0);
  fake.release_ask();

  EXPECT_EQ(ask.get().body, "the answer");
  auto [health_answer, asks_seen_by_health] = health.get();
  auto [stop_answer, asks_seen_by_stop] = stop.get();
  EXPECT_EQ(health_answer.body, "ok");
  EXPECT_EQ(stop_answer.body, "stopping");
  EXPECT_EQ(asks_seen_by_health, 1u);
  EXPECT_EQ(asks_seen_by_stop, 1u);
}

// A browser may open spare connections and send nothing on them; they must not hold up the
// requests that do arrive.
TEST_F(BridgeConcurrency, IdleConnectionsDelayNoRequest) {
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bridge->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    idle.push_back(fd);
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/health").body, "ok");
  EXPECT_EQ(get("/kiv/stop").body, "stopping");
  EXPECT_LT(std::chrono::steady_clock::now() - begin,
            std::chrono::seconds(kBridgeReadTimeoutSeconds));
  for (int fd : idle) ::close(fd);
}

TEST_F(BridgeTest, ClearEmitsItsEventBeforeAnswering) {
  RawAnswer answer = get("/kiv/clear");
  auto events = sink->events();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "transcript cleared");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "transcript-cleared");
  EXPECT_TRUE(events[0].payload.is_null());

  fake.clear_outcome = Err("Could not find Documents directory");
  answer = get("/kiv/clear");
  events = sink->events();
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Could not find Documents directory");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "transcript-clear-error");
  EXPECT_EQ(events[1].payload, "Could not find Documents directory");
}

TEST_F(BridgeTest, StartAndStopAnswerAtOnceAndReportFromTheirTasks) {
  EXPECT_EQ(get("/kiv/start").body, "starting");
  app.tasks->wait_idle();
  EXPECT_EQ(get("/kiv/stop").body, "stopping");
  app.tasks->wait_idle();
  // A failed start is reported as a stop with the reason, not as a started recording.
  fake.start_outcome = Err("Failed to start microphone stream (PulseAudio)");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get("/kiv/start").body, "starting");
  app.tasks->wait_idle();
  const std::string printed = ::testing::internal::GetCapturedStderr();

  auto events = sink->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "recording-started");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].name, "recording-stopped");
  EXPECT_TRUE(events[1].payload.is_null());
  EXPECT_EQ(events[2].name, "recording-stopped");
  EXPECT_EQ(events[2].payload, "Failed to start microphone stream (PulseAudio)");
  EXPECT_EQ(printed, "Failed to start recording: Failed to start microphone stream (PulseAudio)\n");
  EXPECT_EQ(fake.starts.load(), 2);
  EXPECT_EQ(fake.stops.load(), 1);
}

TEST_F(BridgeTest, AnswersOnlyThePageAndLocalPrograms) {
  const std::string port = std::to_string(bridge->port());
  struct Case {
    const char* name;
    Headers headers;  // the Host header is among them when a case sends one
    int status;
  };
  const Case cases[] = {
      {"local program, no headers at all", {}, 200},
      {"local program with Host", {{"Host", "127.0.0.1:" + port}}, 200},
      {"localhost Host", {{"Host", "localhost:" + port}}, 200},
      {"the page",
       {{"Host", "127.0.0.1:" + port},
        {"Origin", "kiv://localhost"},
        {"Sec-Fetch-Site", "cross-site"}},
       200},
      {"typed into the address bar",
       {{"Host", "127.0.0.1:" + port}, {"Sec-Fetch-Site", "none"}},
       200},
      {"same origin", {{"Host", "127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"foreign origin", {{"Host", "127.0.0.1:" + port}, {"Origin", "https://evil.example"}}, 403},
      {"null origin", {{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
      {"look-alike origin",
       {{"Host", "127.0.0.1:" + port}, {"Origin", "kiv://localhost.evil"}},
       403},
      {"cross-site image", {{"Host", "127.0.0.1:" + port}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site page", {{"Host", "127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"rebound host name", {{"Host", "evil.example:" + port}}, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403},
      {"host without port", {{"Host", "127.0.0.1"}}, 403},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "OPTIONS"}) {
      const std::string what = std::string(c.name) + " " + method;
      RawAnswer answer = send_raw_request(bridge->port(), method, "/kiv/transcript", c.headers);
      EXPECT_EQ(answer.status, c.status) << what;
      if (c.status == 403) {
        EXPECT_EQ(answer.body, "forbidden") << what;
      }
      expect_bridge_headers(answer, what);
    }
    RawAnswer start = send_raw_request(bridge->port(), "GET", "/kiv/start", c.headers);
    EXPECT_EQ(start.status, c.status) << c.name;
  }
  app.tasks->wait_idle();
  int allowed = 0;
  for (const Case& c : cases) allowed += c.status == 200;
  EXPECT_EQ(fake.starts.load(), allowed);
}

TEST(Bridge, SecondBridgeOnTheSamePortFails) {
  TempDir dir;
  App app = testing::make_test_app(dir.path());
  FakeOperations fake;
  auto first = Bridge::start(app, 0, fake.operations());
  ASSERT_TRUE(first.ok()) << first.error();
  const std::uint16_t port = first.value()->port();

  auto second = Bridge::start(app, port, fake.operations());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Bridge bind failed on 127.0.0.1:" + std::to_string(port) +
                                ": Address already in use (os error 98)");
  // The first one still serves every request alone.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send_raw_request(port, "GET", "/health", {}).body, "ok");
}

TEST(Bridge, ApplicationBridgeListensOnBridgePort) {
  TempDir dir;
  App app = testing::make_test_app(dir.path());
  const int port = testing::StandInServer::closed_port();
  app.env.set("BRIDGE_PORT", std::to_string(port));
  ASSERT_TRUE(start_bridge(app).ok());
  EXPECT_EQ(send_raw_request(port, "GET", "/health", {}).body, "ok");
  Status again = start_bridge(app);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(
      again.error().rfind("Bridge bind failed on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u);
}

}  // namespace
}  // namespace kiv
