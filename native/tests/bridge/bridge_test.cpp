#include "main/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/refusal_log.h"
#include "main/bridge_order.h"
#include "support/loopback_client.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using testing::RawAnswer;
using testing::RecordingEventSink;
using testing::send_raw_request;
using testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Another account on the machine, for the tests that act as one (as root).
constexpr uid_t kNobody = 65534;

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
  std::atomic<int> stops_seen_by_ask{-1};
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
      stops_seen_by_ask = stops.load();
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
  const std::string host = "127.0.0.1:" + port;
  struct Case {
    const char* name;
    Headers headers;  // the Host header is among them when a case sends one
    int status;
    int health_status;  // "/health" may be opened as a navigation
  };
  const Case cases[] = {
      {"local program, no headers at all", {}, 200, 200},
      {"local program with Host", {{"Host", host}}, 200, 200},
      {"localhost Host", {{"Host", "localhost:" + port}}, 200, 200},
      {"the page",
       {{"Host", host}, {"Origin", "kiv://localhost"}, {"Sec-Fetch-Site", "cross-site"}},
       200,
       200},
      {"the page's fetch with its mode",
       {{"Host", host},
        {"Origin", "kiv://localhost"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Mode", "cors"}},
       200,
       200},
      {"same origin", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, 200, 200},
      {"link opened from a mail program",
       {{"Host", host},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Dest", "document"}},
       403,
       200},
      {"typed into the address bar", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, 403, 200},
      {"navigation without a site", {{"Host", host}, {"Sec-Fetch-Mode", "navigate"}}, 403, 200},
      {"same-origin navigation",
       {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"}},
       403,
       200},
      {"foreign origin", {{"Host", host}, {"Origin", "https://evil.example"}}, 403, 403},
      {"null origin", {{"Host", host}, {"Origin", "null"}}, 403, 403},
      {"look-alike origin", {{"Host", host}, {"Origin", "kiv://localhost.evil"}}, 403, 403},
      {"cross-site image", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, 403, 403},
      {"cross-site link",
       {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}},
       403,
       403},
      {"same-site page", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, 403, 403},
      {"rebound host name", {{"Host", "evil.example:" + port}}, 403, 403},
      {"other port", {{"Host", "127.0.0.1:1"}}, 403, 403},
      {"host without port", {{"Host", "127.0.0.1"}}, 403, 403},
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
    for (const char* target : {"/kiv/start", "/kiv/clear"}) {
      EXPECT_EQ(send_raw_request(bridge->port(), "GET", target, c.headers).status, c.status)
          << c.name << " " << target;
    }
    RawAnswer health = send_raw_request(bridge->port(), "GET", "/health", c.headers);
    EXPECT_EQ(health.status, c.health_status) << c.name << " /health";
    EXPECT_EQ(health.body, c.health_status == 200 ? "ok" : "forbidden") << c.name << " /health";
  }
  app.tasks->wait_idle();
  int allowed = 0;
  for (const Case& c : cases) allowed += c.status == 200;
  EXPECT_EQ(fake.starts.load(), allowed);
  EXPECT_EQ(fake.clears.load(), allowed);
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the other end sends until it closes (the bridge closes after each answer).
std::string read_all(int fd) { return testing::read_until_closed(fd); }

std::string body_of(const std::string& answer) { return testing::answer_body(answer); }

TEST_F(BridgeConcurrency, RequestsAreServedInTheOrderTheirConnectionsWereAccepted) {
  const std::string head =
      "Host: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\nConnection: close\r\n";
  const std::string ask_head = "GET /kiv/ask HTTP/1.1\r\n" + head;
  const std::string stop_request = "GET /kiv/stop HTTP/1.1\r\n" + head + "\r\n";
  enum class Ask { kWhole, kSplitAroundTheStop, kNeverFinished };
  for (Ask ask_kind : {Ask::kWhole, Ask::kSplitAroundTheStop, Ask::kNeverFinished}) {
    const std::string what = "case " + std::to_string(static_cast<int>(ask_kind));
    const int stops_before = fake.stops.load();
    const int asks_before = fake.asks.load();
    int ask = kiv::testing::connect_loopback(bridge->port());
    ASSERT_GE(ask, 0);
    // The ask's first bytes are on the wire before the stop's connection even exists.
    ASSERT_TRUE(send_all(ask, ask_kind == Ask::kWhole ? ask_head + "\r\n" : ask_head));
    int stop = kiv::testing::connect_loopback(bridge->port());
    ASSERT_GE(stop, 0);
    const auto stop_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(stop, stop_request));
    if (ask_kind == Ask::kSplitAroundTheStop) {
      // The stop is complete and the ask is not, yet the ask came first: the stop waits for it.
      ASSERT_TRUE(send_all(ask, "\r\n"));
    }
    const std::string stop_answer = read_all(stop);
    const auto stop_waited = std::chrono::steady_clock::now() - stop_sent;
    const std::string ask_answer = read_all(ask);
    ::close(ask);
    ::close(stop);
    app.tasks->wait_idle();

    EXPECT_EQ(body_of(stop_answer), "stopping") << what;
    EXPECT_EQ(fake.stops.load(), stops_before + 1) << what;
    if (ask_kind == Ask::kNeverFinished) {
      // A client that begins a request and stops sending loses its place almost at once, so it
      // holds up nobody for its read timeout; at that timeout it is told its request was
      // incomplete.
      EXPECT_EQ(ask_answer.rfind("HTTP/1.1 400 ", 0), 0u) << what << ": " << ask_answer;
      EXPECT_EQ(fake.asks.load(), asks_before) << what;
      EXPECT_LT(stop_waited, std::chrono::seconds(kBridgeReadTimeoutSeconds) / 2) << what;
    } else {
      EXPECT_EQ(body_of(ask_answer), "the answer") << what;
      // The ask ran before the stop's task had even been started.
      EXPECT_EQ(fake.stops_seen_by_ask.load(), stops_before) << what;
    }
  }
}

// Another account on the same machine reaches 127.0.0.1 as well. Runs a client in a child process
// under `uid` and answers what the bridge sent it; nullopt when the child could not become that
// user.
std::optional<std::string> request_as_user(std::uint16_t port, std::optional<uid_t> uid,
                                           const std::string& target) {
  return testing::exchange_as_user(testing::Loopback::kIpv4, port, uid,
                                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                       std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

TEST_F(BridgeTest, RefusesConnectionsFromAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  for (const char* target : {"/kiv/transcript", "/kiv/ask", "/kiv/start", "/health"}) {
    std::optional<std::string> answer = request_as_user(bridge->port(), kNobody, target);
    if (!answer) GTEST_SKIP() << "cannot become uid " << kNobody << " here";
    EXPECT_EQ(answer->rfind("HTTP/1.1 403 ", 0), 0u) << target << ": " << *answer;
    EXPECT_EQ(body_of(*answer), "forbidden") << target;
  }
  app.tasks->wait_idle();
  EXPECT_EQ(fake.asks.load(), 0);
  EXPECT_EQ(fake.starts.load(), 0);
  // The same client as this process's own user is served.
  std::optional<std::string> own = request_as_user(bridge->port(), std::nullopt, "/kiv/transcript");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->rfind("HTTP/1.1 200 ", 0), 0u) << *own;
  EXPECT_EQ(body_of(*own), "[MIC] hello\n");
}

// How many requests a client sent before leaving (nullopt: it could not become its user), and
// what the bridge printed on standard error meanwhile.
struct LeftRequests {
  std::optional<int> sent;
  std::string printed;
};

constexpr const char* kOwnerUnknownPrefix =
    "Bridge refused a connection whose owner could not be determined: ";

class BridgeRefusals : public BridgeTest {
 protected:
  std::string start_request() const {
    return "GET /kiv/start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
           "\r\n\r\n";
  }

  // Requests sent by clients that leave at once, which the bridge accepts only once their clients
  // have gone and the bridge's end has acknowledged that, as a busy bridge would be late to accept
  // them (this process holds its descriptors meanwhile): `rounds` connections from a child process
  // as `uid` (this process's user without one), then a request of this user's own. With `stop`,
  // the bridge is stopped at the end, which reports every refusal; without it, the test waits
  // `wait` for the lines the bridge prints on its own.
  LeftRequests send_and_leave(std::optional<uid_t> uid, int rounds, testing::Leaving leaving,
                              bool stop = true,
                              std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    ::testing::internal::CaptureStderr();
    LeftRequests left;
    left.sent = testing::send_and_leave_as_user(testing::Loopback::kIpv4, bridge->port(), uid,
                                                start_request(), rounds, leaving,
                                                /*hold_accepts=*/true);
    EXPECT_EQ(get("/health").body, "ok");
    if (stop) bridge->stop();
    std::this_thread::sleep_for(wait);
    left.printed = ::testing::internal::GetCapturedStderr();
    app.tasks->wait_idle();
    return left;
  }
};

// The bridge's lines about connections whose owner is unknown: at most `most_lines` of them, which
// together must account for `refused` connections.
void expect_owner_unknown_lines(const std::string& printed, int refused, std::size_t most_lines) {
  const testing::RefusalLines found = testing::refusal_lines(printed, kOwnerUnknownPrefix);
  EXPECT_LE(found.lines, most_lines) << printed;
  EXPECT_EQ(found.refusals, refused) << printed;
}

// A client of another account that sends its request and closes at once leaves a socket that
// the kernel keeps without an owner and lists as root's. When this user is root, its requests
// must still not be served.
TEST_F(BridgeRefusals, ClosedConnectionsOfAnotherUserAreNotServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr int kRounds = 40;
  const LeftRequests left = send_and_leave(kNobody, kRounds, testing::Leaving::kClose);
  if (!left.sent) GTEST_SKIP() << "cannot become uid " << kNobody << " here";
  ASSERT_EQ(left.sent, kRounds);
  EXPECT_EQ(fake.starts.load(), 0);
  // Each was refused as a connection of no known owner; a few lines tell of all of them.
  expect_owner_unknown_lines(left.printed, kRounds, 3);
}

// Each reset connection used to print a line of its own, so any account could fill the user's
// standard error. Now the first is printed, and the rest are counted.
TEST_F(BridgeRefusals, ManyResetConnectionsPrintAFewLines) {
  constexpr int kRounds = 100;  // all of them wait in the listen queue at once
  const LeftRequests left = send_and_leave(std::nullopt, kRounds, testing::Leaving::kReset);
  ASSERT_EQ(left.sent, kRounds);
  EXPECT_EQ(fake.starts.load(), 0);
  expect_owner_unknown_lines(left.printed, kRounds, 3);
}

// The count of a burst is printed about a second after the burst's first line, though no further
// refusal comes and the bridge goes on running (the application never stops its bridge).
TEST_F(BridgeRefusals, ABurstsCountIsPrintedWithoutAnotherRefusal) {
  constexpr int kRounds = 5;
  const LeftRequests left =
      send_and_leave(std::nullopt, kRounds, testing::Leaving::kReset, /*stop=*/false,
                     kRefusalLineInterval + std::chrono::milliseconds(700));
  ASSERT_EQ(left.sent, kRounds);
  const testing::RefusalLines found = testing::refusal_lines(left.printed, kOwnerUnknownPrefix);
  EXPECT_EQ(found.lines, 2u) << left.printed;
  EXPECT_EQ(found.refusals, kRounds) << left.printed;
  EXPECT_NE(left.printed.find(" (and 3 more since the last such line)\n"), std::string::npos)
      << left.printed;
}

// Another account's clients that send a complete request and leave at once, as fast as they can
// from 8 processes, must not keep a single request of the user's from being answered: their
// connections are refused as they are accepted and never wait for the serving thread among the
// user's.
TEST_F(BridgeRefusals, AnotherAccountsFloodKeepsNoRequestOfTheUsersUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr int kFloodProcesses = 8;
  constexpr int kAsked = 100;
  for (const testing::Leaving leaving : {testing::Leaving::kClose, testing::Leaving::kReset}) {
    SCOPED_TRACE(leaving == testing::Leaving::kClose ? "closed at once" : "reset at once");
    ::testing::internal::CaptureStderr();
    testing::Flood flood(testing::Loopback::kIpv4, bridge->port(), kNobody, start_request(),
                         kFloodProcesses, leaving);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is under way
    std::vector<std::string> unanswered;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kAsked; ++i) {
      // Spread over half a second, so that the requests meet the flood's bursts.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const RawAnswer answer = get("/health");
      if (answer.status != 200 || answer.body != "ok") {
        unanswered.push_back("request " + std::to_string(i) + ": status " +
                             std::to_string(answer.status) + ", body \"" + answer.body + "\"");
      }
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    const std::optional<long> made = flood.stop();
    ::testing::internal::GetCapturedStderr();
    if (!made) GTEST_SKIP() << "cannot become uid " << kNobody << " here";
    std::cout << "flood: " << *made << " connections; " << kAsked << " requests of the user's in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // The flood goes as fast as the bridge's listen queue lets it: when the queue is full, its
    // clients wait a second for their connects to be retried, so the count varies a lot.
    EXPECT_GE(*made, 100) << "the flood was no flood";
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " of " << kAsked
                                    << " not answered, the first: " << unanswered.front();
    app.tasks->wait_idle();
    EXPECT_EQ(fake.starts.load(), 0);
  }
}

// The order itself, with the times handed in.
class ConnectionOrderTest : public ::testing::Test {
 protected:
  using Clock = ConnectionOrder::Clock;
  static constexpr auto kStall = std::chrono::milliseconds(50);
  static constexpr auto kHold = std::chrono::milliseconds(250);
  static Clock::time_point at(int ms) {
    return Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
  }
  ConnectionOrder order{kStall, kHold};
};

TEST_F(ConnectionOrderTest, SilentConnectionsHoldNobodyAndCompleteOnesGoInAcceptOrder) {
  const auto silent = order.accepted();
  const auto first = order.accepted();
  const auto second = order.accepted();
  EXPECT_FALSE(order.any_complete());
  EXPECT_EQ(order.next(at(0)), std::nullopt);
  // The second completes before the first, yet the first came first.
  order.received(second, at(0));
  order.complete(second);
  order.received(first, at(1));
  order.complete(first);
  EXPECT_EQ(order.next(at(1)), first);
  EXPECT_EQ(order.next(at(1)), first) << "listed until finished";
  order.finished(first);
  order.finished(first);  // harmless twice
  EXPECT_EQ(order.next(at(1)), second);
  order.finished(second);
  EXPECT_EQ(order.next(at(1)), std::nullopt);
  order.finished(silent);
}

TEST_F(ConnectionOrderTest, ASenderHoldsLaterRequestsOnlyWhileItKeepsSending) {
  struct Case {
    const char* name;
    std::vector<int> sends;  // when the earlier connection's bytes arrive (ms)
    int held_at;             // the later request is still held back at this time
    int free_at;             // and no longer at this one
  };
  const Case cases[] = {
      {"one piece, then silence", {0}, 49, 50},
      {"bytes keep coming, then a pause", {0, 40, 80}, 129, 130},
      {"a byte every 10 ms (dripping)",
       {0,   10,  20,  30,  40,  50,  60,  70,  80,  90,  100, 110, 120,
        130, 140, 150, 160, 170, 180, 190, 200, 210, 220, 230, 240},
       249,
       250},
  };
  for (const Case& c : cases) {
    ConnectionOrder order(kStall, kHold);
    const auto earlier = order.accepted();
    const auto later = order.accepted();
    order.received(earlier, at(c.sends.front()));
    order.received(later, at(1));
    order.complete(later);
    for (int send : c.sends) {
      order.received(earlier, at(send));
      EXPECT_EQ(order.next(at(send)), std::nullopt) << c.name << " at " << send;
    }
    EXPECT_EQ(order.next(at(c.held_at)), std::nullopt) << c.name;
    EXPECT_EQ(order.recheck_at(), at(c.free_at)) << c.name;
    EXPECT_EQ(order.next(at(c.free_at)), later) << c.name;
    // The place is lost for good: bytes that come later win it back no more.
    order.received(earlier, at(c.free_at + 1));
    EXPECT_EQ(order.next(at(c.free_at + 1)), later) << c.name;
    order.finished(later);
    // When the earlier request completes after all, it is served next.
    order.complete(earlier);
    EXPECT_EQ(order.next(at(c.free_at + 2)), earlier) << c.name;
  }
}

TEST_F(ConnectionOrderTest, ARequestThatCompletesInTimeKeepsItsPlace) {
  const auto ask = order.accepted();
  const auto stop = order.accepted();
  order.received(ask, at(0));  // the ask's first piece
  order.received(stop, at(1));
  order.complete(stop);
  EXPECT_EQ(order.next(at(2)), std::nullopt);
  order.received(ask, at(20));  // and the rest of it
  order.complete(ask);
  EXPECT_EQ(order.next(at(20)), ask);
  order.finished(ask);
  EXPECT_EQ(order.next(at(21)), stop);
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
