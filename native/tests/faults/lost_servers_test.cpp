// Servers that go away in the middle of an answer or answer too slowly: the chat-completions
// request, the CRM token exchange and the CRM record creation each end within their own time
// limit (plus slack) with a text that says what happened, and an answer whose status arrived
// is judged by that status. The stand-in works on raw sockets, because it must do what a
// well-behaved HTTP server library never does on purpose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "crm/crm.h"
#include "crm/providers.h"
#include "crm/records.h"
#include "crm/signin.h"
#include "groq/ask_pipeline.h"
#include "groq/chat_completions.h"
#include "support/stand_in_server.h"

namespace kiv::testing {
namespace {

using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a call may take beyond its limit: curl's own timer granularity and a busy machine.
constexpr milliseconds kSlack{5000};
// The limits of each call, shortened from the application's 30 seconds so that a stall costs
// about a second here; the calls take them as parameters.
constexpr milliseconds kGroqLimit{1500};
constexpr milliseconds kTokenLimit{1500};
constexpr crm::RecordLimits kRecordLimits{1500, 1500};
// The record's limits are checked about once a second, from curl's progress callback.
constexpr milliseconds kProgressCheck{1000};

// How the stand-in misbehaves once it has read the request whole.
enum class Mode {
  kCloseMidBody,     // status, headers and half the announced body, then the socket is closed
  kStallMidBody,     // status, headers and half the body, then silence with the socket open
  kSilent,           // nothing at all is answered
  kCloseAfterHead,   // status and headers announcing the body, then the socket is closed
  kStallAfterHead,   // status and headers announcing the body, then silence
  kOversizedLength,  // headers announcing more than any body cap, half the body, then silence
};

std::unique_ptr<ScriptedServer> misbehaving(Mode mode, int status, const std::string& body) {
  const auto head = [status](std::uint64_t length) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  const std::string half = body.substr(0, body.size() / 2);
  using After = ScriptedServer::After;
  switch (mode) {
    case Mode::kCloseMidBody:
      return std::make_unique<ScriptedServer>(head(body.size()) + half, After::kClose);
    case Mode::kStallMidBody:
      return std::make_unique<ScriptedServer>(head(body.size()) + half, After::kHold);
    case Mode::kSilent:
      return std::make_unique<ScriptedServer>("", After::kHold);
    case Mode::kCloseAfterHead:
      return std::make_unique<ScriptedServer>(head(body.size()), After::kClose);
    case Mode::kStallAfterHead:
      return std::make_unique<ScriptedServer>(head(body.size()), After::kHold);
    case Mode::kOversizedLength:
      return std::make_unique<ScriptedServer>(head(kHttpMaxBodyBytes + 1) + half, After::kHold);
  }
  return nullptr;
}

// What a call answered and how long it took.
struct Outcome {
  bool ok = false;
  std::string text;  // the answer or the error text
  milliseconds took{0};
};

template <class Call>
Outcome timed(Call call) {
  const auto start = Clock::now();
  auto result = call();
  Outcome out;
  out.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  out.ok = result.ok();
  if (result.ok()) {
    if constexpr (std::is_same_v<std::decay_t<decltype(result.value())>, std::string>) {
      out.text = result.value();
    }
  } else {
    out.text = result.error();
  }
  return out;
}

constexpr const char* kGroqAnswer =
    R"({"choices":[{"message":{"role":"assistant","content":"An answer that never arrives whole"}}]})";
constexpr const char* kTokenAnswer =
    R"({"access_token":"at-never-whole","refresh_token":"rt-never-whole","token_type":"Bearer"})";
constexpr const char* kRecordAnswer = R"({"id":"rec-1","success":true,"errors":[]})";

Outcome ask_groq(const ScriptedServer& server, std::ostream& out) {
  groq::AskSources sources;
  sources.load_config = [] {
    config::Config config = config::default_config();
    config.groq_api_key = "gsk_test_lost_server";
    config.enable_screenshots = false;
    return config;
  };
  sources.load_rag_enabled = [] { return false; };
  sources.capture_screenshot = []() -> Result<std::string> { return std::string(); };
  sources.transcript = [] { return std::string("[MIC] Hello. "); };
  sources.knowledge_base = []() -> Result<groq::KnowledgeSearch> { return Err("none"); };
  sources.endpoint.url = server.url(groq::kChatCompletionsPath);
  sources.endpoint.connect_timeout_ms = kGroqLimit.count();
  sources.endpoint.total_timeout_ms = kGroqLimit.count();
  sources.out = &out;
  return timed([&] { return groq::run_ask(sources); });
}

Outcome exchange_token(const ScriptedServer& server) {
  return timed([&] {
    return crm::request_crm_token(server.url("/token"), "code-1", "client-1",
                                  "http://127.0.0.1:5000/callback", "verifier-1",
                                  kTokenLimit.count());
  });
}

std::string record_url(const ScriptedServer& server) {
  auto provider = crm::find_crm_provider("HUBSPOT");
  return crm::crm_record_url(server.url(), crm::crm_record_path(provider.value(), "Contact"));
}

Outcome create_record(const ScriptedServer& server) {
  crm::CreateRecordArgs args;
  args.provider_name = "HUBSPOT";
  args.access_token = "token-lost-server";
  args.base_url = server.url();
  args.object_type = "Contact";
  args.first_name = "Ada";
  args.last_name = "Lovelace";
  args.email = "ada@example.com";
  return timed([&] { return crm::crm_create_contact_impl(args, kRecordLimits); });
}

// One misbehaving exchange and what the call must make of it.
struct Case {
  const char* what;
  Mode mode;
  int status;
  std::string body;
  std::function<Outcome(const ScriptedServer&)> call;
  bool ok;
  // The answer or the error text; "{url}" stands for the record's URL. Compared whole, or only
  // as the text's beginning where the rest is curl's own wording.
  std::string expected;
  bool whole = true;
  // The limit the call must wait for before it gives up; zero when it must end at once.
  milliseconds limit{0};
  milliseconds noticed_within{0};  // how late the client may notice the limit was reached
};

// Runs every case at once, each against its own stand-in, so the longest limit sets the time.
void run_cases(const std::vector<Case>& cases) {
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  std::vector<std::future<Outcome>> running;
  for (const auto& c : cases) {
    servers.push_back(misbehaving(c.mode, c.status, c.body));
    running.push_back(std::async(std::launch::async, c.call, std::cref(*servers.back())));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const Outcome out = running[i].get();
    EXPECT_EQ(servers[i]->requests(), 1);
    EXPECT_GE(out.took, c.limit - milliseconds(100));
    EXPECT_LE(out.took, c.limit + c.noticed_within + kSlack);
    EXPECT_EQ(out.ok, c.ok) << out.text;
    std::string expected = c.expected;
    if (const auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, record_url(*servers[i]));
    }
    if (c.whole) {
      EXPECT_EQ(out.text, expected);
    } else {
      EXPECT_THAT(out.text, StartsWith(expected));
    }
  }
}

// ---- Closed half-way through the body
// ------------------------------------------------------------

TEST(LostServerTest, AnswersClosedHalfWayThroughTheBody) {
  std::ostringstream lines;
  {
    auto server = misbehaving(Mode::kCloseMidBody, 200, kGroqAnswer);
    const Outcome ask = ask_groq(*server, lines);
    EXPECT_FALSE(ask.ok);
    EXPECT_THAT(ask.text, StartsWith("Transferred a partial file"));
    EXPECT_EQ(ask.text.find("gsk_test"), std::string::npos);
  }
  {
    // A 2xx whose body broke off is unreadable JSON; an error status still shows its status.
    auto ok_status = misbehaving(Mode::kCloseMidBody, 200, kTokenAnswer);
    const Outcome token = exchange_token(*ok_status);
    EXPECT_FALSE(token.ok);
    EXPECT_THAT(token.text, StartsWith("Bad token JSON: Transferred a partial file"));
    EXPECT_EQ(token.text.find("never-whole"), std::string::npos);

    auto error_status = misbehaving(Mode::kCloseMidBody, 400, R"({"error":"invalid_grant"})");
    const Outcome refused = exchange_token(*error_status);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Token error 400 Bad Request: ");
  }
  {
    // The record exists once the CRM said 201, whatever became of the body; an error status
    // is an error with the part of the body that could not be read left out.
    auto created = misbehaving(Mode::kCloseMidBody, 201, kRecordAnswer);
    const Outcome record = create_record(*created);
    EXPECT_TRUE(record.ok) << record.text;
    EXPECT_EQ(record.text, "");

    auto refused_server = misbehaving(Mode::kCloseMidBody, 400, R"({"message":"bad email"})");
    const Outcome refused = create_record(*refused_server);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, record_url(*refused_server) + " -> HTTP 400 Bad Request: ");
  }
}

// ---- A status whose body never arrives ---------------------------------------------------------

// Once the status has arrived the exchange did not fail: the status decides, and the body is
// what could be read of it. A record the CRM created must never be reported as not sent, or the
// user sends it again and the CRM holds it twice.
TEST(LostServerTest, AStatusWhoseBodyNeverArrivesStillDecides) {
  const milliseconds record_body_limit{kRecordLimits.body_ms};
  const std::string too_large = "Bad token JSON: Response body is larger than the limit of " +
                                std::to_string(kHttpMaxBodyBytes) + " bytes";
  run_cases({
      {"record created, then closed", Mode::kCloseAfterHead, 201, kRecordAnswer, create_record,
       true, ""},
      {"record created, then silent", Mode::kStallAfterHead, 201, kRecordAnswer, create_record,
       true, "", true, record_body_limit, kProgressCheck},
      {"record created, length above the cap", Mode::kOversizedLength, 201, kRecordAnswer,
       create_record, true, ""},
      {"record refused, then closed", Mode::kCloseAfterHead, 400, R"({"message":"bad email"})",
       create_record, false, "{url} -> HTTP 400 Bad Request: "},
      {"record refused, length above the cap", Mode::kOversizedLength, 400,
       R"({"message":"bad email"})", create_record, false, "{url} -> HTTP 400 Bad Request: "},
      {"token refused, then closed", Mode::kCloseAfterHead, 400, R"({"error":"invalid_grant"})",
       exchange_token, false, "Token error 400 Bad Request: "},
      {"token refused, then silent", Mode::kStallAfterHead, 400, R"({"error":"invalid_grant"})",
       exchange_token, false, "Token error 400 Bad Request: ", true, kTokenLimit},
      {"token refused, length above the cap", Mode::kOversizedLength, 400,
       R"({"error":"invalid_grant"})", exchange_token, false, "Token error 400 Bad Request: "},
      {"token granted, then closed", Mode::kCloseAfterHead, 200, kTokenAnswer, exchange_token,
       false, "Bad token JSON: Transferred a partial file", false},
      {"token granted, then silent", Mode::kStallAfterHead, 200, kTokenAnswer, exchange_token,
       false, "Bad token JSON: Timeout was reached", false, kTokenLimit},
      {"token granted, length above the cap", Mode::kOversizedLength, 200, kTokenAnswer,
       exchange_token, false, too_large},
  });
}

// ---- Slower than the client's limit ------------------------------------------------------------

TEST(LostServerTest, SlowAnswersEndAtTheClientsOwnLimits) {
  // The cases run side by side, so each ask writes its lines to a stream of its own.
  const auto ask = [](const ScriptedServer& s) {
    std::ostringstream lines;
    return ask_groq(s, lines);
  };
  run_cases({
      {"chat completion, no answer at all", Mode::kSilent, 200, kGroqAnswer, ask, false,
       "Timeout was reached", false, kGroqLimit},
      {"chat completion, body stalls half-way", Mode::kStallMidBody, 200, kGroqAnswer, ask, false,
       "Timeout was reached", false, kGroqLimit},
      {"token exchange, no answer at all", Mode::kSilent, 200, kTokenAnswer, exchange_token, false,
       "Token POST failed: Timeout was reached", false, kTokenLimit},
      {"token exchange, body stalls half-way", Mode::kStallMidBody, 200, kTokenAnswer,
       exchange_token, false, "Bad token JSON: Timeout was reached", false, kTokenLimit},
      {"record creation, no answer at all", Mode::kSilent, 201, kRecordAnswer, create_record, false,
       "error sending request for url ({url})", true, milliseconds(kRecordLimits.answer_ms),
       kProgressCheck},
      {"record creation, body stalls half-way", Mode::kStallMidBody, 201, kRecordAnswer,
       create_record, true, "", true, milliseconds(kRecordLimits.body_ms), kProgressCheck},
  });
}

}  // namespace
}  // namespace kiv::testing
