// Servers that go away in the middle of an answer or answer too slowly: the chat-completions
// request, the CRM token exchange and the CRM record creation each end within their own time
// limit (plus slack) with a text that says what happened. The stand-in works on raw sockets,
// because it must do what a well-behaved HTTP server library never does on purpose.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crm/crm.h"
#include "crm/providers.h"
#include "crm/records.h"
#include "crm/signin.h"
#include "groq/ask_pipeline.h"
#include "groq/chat_completions.h"

namespace kiv::testing {
namespace {

using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the stand-in's poll waits before it looks at its stop flag again.
constexpr int kPollStepMs = 50;
// What a call may take beyond its limit: curl's own timer granularity and a busy machine.
constexpr milliseconds kSlack{5000};
constexpr milliseconds kGroqLimit{1500};
// The record's limits are checked about once a second, from curl's progress callback.
constexpr milliseconds kProgressCheck{1000};

// One HTTP exchange per connection: the request is read whole, then the answer misbehaves.
class MisbehavingServer {
 public:
  enum class Mode {
    kCloseMidBody,  // status, headers and half the announced body, then the socket is closed
    kStallMidBody,  // status, headers and half the body, then silence with the socket open
    kSilent,        // the request is read and nothing at all is answered
  };

  MisbehavingServer(Mode mode, int status, std::string body)
      : m_mode(mode), m_status(status), m_body(std::move(body)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listen, 8) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "the stand-in could not listen on 127.0.0.1";
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }

  ~MisbehavingServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
  }
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }
  int requests() const { return m_requests; }

 private:
  // Waits for `events` on `fd`; false once the server stops.
  bool wait_for(int fd, short events) const {
    while (!m_stop) {
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, kPollStepMs);
      if (ready > 0) return true;
    }
    return false;
  }

  void serve() {
    while (wait_for(m_listen, POLLIN)) {
      const int connection = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      if (read_request(connection)) {
        ++m_requests;
        answer(connection);
      }
      ::close(connection);
    }
  }

  // The head up to its blank line and as many body bytes as Content-Length announces.
  bool read_request(int connection) const {
    std::string received;
    std::size_t head_end = std::string::npos;
    std::size_t wanted = 0;
    char buffer[4096];
    for (;;) {
      if (head_end != std::string::npos && received.size() >= head_end + 4 + wanted) return true;
      if (!wait_for(connection, POLLIN)) return false;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = received.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::istringstream head(received.substr(0, head_end));
        for (std::string line; std::getline(head, line);) {
          if (line.rfind("Content-Length:", 0) == 0 || line.rfind("content-length:", 0) == 0) {
            wanted = std::stoul(line.substr(line.find(':') + 1));
          }
        }
      }
    }
  }

  void send_all(int connection, const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  void answer(int connection) const {
    if (m_mode != Mode::kSilent) {
      send_all(connection, "HTTP/1.1 " + std::to_string(m_status) +
                               " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(m_body.size()) + "\r\n\r\n" +
                               m_body.substr(0, m_body.size() / 2));
    }
    if (m_mode == Mode::kCloseMidBody) return;
    // Silence with the socket open, until the client gives up (closes) or the test ends.
    char buffer[256];
    while (wait_for(connection, POLLIN)) {
      if (::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  Mode m_mode;
  int m_status;
  std::string m_body;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
};

using Mode = MisbehavingServer::Mode;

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

Outcome ask_groq(const MisbehavingServer& server, std::ostream& out) {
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

Outcome exchange_token(const MisbehavingServer& server) {
  return timed([&] {
    return crm::request_crm_token(server.url("/token"), "code-1", "client-1",
                                  "http://127.0.0.1:5000/callback", "verifier-1");
  });
}

std::string record_url(const MisbehavingServer& server) {
  auto provider = crm::find_crm_provider("HUBSPOT");
  return crm::crm_record_url(server.url(), crm::crm_record_path(provider.value(), "Contact"));
}

Outcome create_record(const MisbehavingServer& server) {
  crm::CreateRecordArgs args;
  args.provider_name = "HUBSPOT";
  args.access_token = "token-lost-server";
  args.base_url = server.url();
  args.object_type = "Contact";
  args.first_name = "Ada";
  args.last_name = "Lovelace";
  args.email = "ada@example.com";
  return timed([&] { return crm::crm_create_contact_impl(args); });
}

// ---- Closed half-way through the body
// ------------------------------------------------------------

TEST(LostServerTest, AnswersClosedHalfWayThroughTheBody) {
  std::ostringstream lines;
  {
    MisbehavingServer server(Mode::kCloseMidBody, 200, kGroqAnswer);
    const Outcome ask = ask_groq(server, lines);
    EXPECT_FALSE(ask.ok);
    EXPECT_THAT(ask.text, StartsWith("Transferred a partial file"));
    EXPECT_EQ(ask.text.find("gsk_test"), std::string::npos);
  }
  {
    // A 2xx whose body broke off is unreadable JSON; an error status still shows its status.
    MisbehavingServer ok_status(Mode::kCloseMidBody, 200, kTokenAnswer);
    const Outcome token = exchange_token(ok_status);
    EXPECT_FALSE(token.ok);
    EXPECT_THAT(token.text, StartsWith("Bad token JSON: Transferred a partial file"));
    EXPECT_EQ(token.text.find("never-whole"), std::string::npos);

    MisbehavingServer error_status(Mode::kCloseMidBody, 400, R"({"error":"invalid_grant"})");
    const Outcome refused = exchange_token(error_status);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "Token error 400 Bad Request: ");
  }
  {
    // The record exists once the CRM said 201, whatever became of the body; an error status
    // is an error with the part of the body that could not be read left out.
    MisbehavingServer created(Mode::kCloseMidBody, 201, kRecordAnswer);
    const Outcome record = create_record(created);
    EXPECT_TRUE(record.ok) << record.text;
    EXPECT_EQ(record.text, "");

    MisbehavingServer refused_server(Mode::kCloseMidBody, 400, R"({"message":"bad email"})");
    const Outcome refused = create_record(refused_server);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, record_url(refused_server) + " -> HTTP 400 Bad Request: ");
  }
}

// ---- Slower than the client's limit ------------------------------------------------------------

// Every slow case runs at once, so the longest (the record's 30 s limits) sets the test's length.
TEST(LostServerTest, SlowAnswersEndAtTheClientsOwnLimits) {
  struct Case {
    const char* what;
    Mode mode;
    int status;
    std::string body;
    std::function<Outcome(const MisbehavingServer&)> call;
    milliseconds limit;
    std::function<void(const Outcome&, const MisbehavingServer&)> check;
    milliseconds noticed_within{0};  // how late the client may notice the limit was reached
  };
  auto lines = std::make_shared<std::ostringstream>();
  const milliseconds token_limit{crm::kTokenRequestTimeoutMs};
  const milliseconds record_answer_limit{crm::kRecordAnswerTimeoutMs};
  const milliseconds record_body_limit{crm::kRecordBodyTimeoutMs};
  const auto timed_out = [](const std::string& prefix) {
    return [prefix](const Outcome& out, const MisbehavingServer&) {
      EXPECT_FALSE(out.ok);
      EXPECT_THAT(out.text, StartsWith(prefix + "Timeout was reached"));
    };
  };
  const std::vector<Case> cases = {
      {"chat completion, no answer at all", Mode::kSilent, 200, kGroqAnswer,
       [lines](const MisbehavingServer& s) { return ask_groq(s, *lines); }, kGroqLimit,
       timed_out("")},
      {"chat completion, body stalls half-way", Mode::kStallMidBody, 200, kGroqAnswer,
       [lines](const MisbehavingServer& s) { return ask_groq(s, *lines); }, kGroqLimit,
       timed_out("")},
      {"token exchange, no answer at all", Mode::kSilent, 200, kTokenAnswer, exchange_token,
       token_limit, timed_out("Token POST failed: ")},
      {"token exchange, body stalls half-way", Mode::kStallMidBody, 200, kTokenAnswer,
       exchange_token, token_limit, timed_out("Bad token JSON: ")},
      {"record creation, no answer at all", Mode::kSilent, 201, kRecordAnswer, create_record,
       record_answer_limit,
       [](const Outcome& out, const MisbehavingServer& s) {
         EXPECT_FALSE(out.ok);
         EXPECT_EQ(out.text, "error sending request for url (" + record_url(s) + ")");
       },
       kProgressCheck},
      {"record creation, body stalls half-way", Mode::kStallMidBody, 201, kRecordAnswer,
       create_record, record_body_limit,
       [](const Outcome& out, const MisbehavingServer&) {
         EXPECT_TRUE(out.ok) << out.text;
         EXPECT_EQ(out.text, "");
       },
       kProgressCheck},
  };

  std::vector<std::unique_ptr<MisbehavingServer>> servers;
  std::vector<std::future<Outcome>> running;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<MisbehavingServer>(c.mode, c.status, c.body));
    running.push_back(std::async(std::launch::async, c.call, std::cref(*servers.back())));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Outcome out = running[i].get();
    EXPECT_EQ(servers[i]->requests(), 1);
    EXPECT_GE(out.took, cases[i].limit - milliseconds(100));
    EXPECT_LE(out.took, cases[i].limit + cases[i].noticed_within + kSlack);
    cases[i].check(out, *servers[i]);
  }
}

}  // namespace
}  // namespace kiv::testing
