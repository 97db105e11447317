/*
 * Runs `http_request` against servers on the local machine and checks the answer, the error texts
 * and the callbacks. `StandInServer` answers by route and records what it received, so a test can
 * also prove that something was not sent. `ScriptedServer` plays back raw bytes, which allows
 * broken or unusual answers, and then closes or holds the connection. A test sets up its server,
 * adjusts the request made by `request_to`, makes the call, and asserts `ok()` before it reads
 * either the answer or the error. The last two tests check plain helper functions and need no
 * server.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/stand_in_server.h"

namespace kiv {
namespace {

using testing::ScriptedServer;
using testing::StandInServer;

// Sets the address and leaves the other fields at their defaults, so each test spells out just the
// settings it depends on. A change to a default in `HttpRequest` therefore reaches nearly every
// test here.
HttpRequest request_to(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

TEST(HttpClient, GetAnswersStatusBodyAndHeadersForAnyStatus) {
  StandInServer server;
  server.on("GET", "/thing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("X-Marker", "seen");
    res.set_content("busy", "text/plain");
  });

  auto answer = http_request(request_to(server.url("/thing?a=1&b=2")));

  // A 503 is still a success of the exchange: `ok()` says that an answer came back, and judging
  // the status is left to the caller. Errors are kept for exchanges that gave no usable answer.
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "busy");
  // The server sent `X-Marker`, so finding it under `x-marker` shows that the lookup ignores case.
  // A header that was not sent gives `nullopt`, which a caller can tell from an empty value.
  EXPECT_EQ(answer->header("x-marker"), "seen");
  EXPECT_EQ(answer->header("X-Absent"), std::nullopt);
  // Has to be an ASSERT, because the next check indexes the first recorded request. The recorded
  // target keeps the query, so `?a=1&b=2` must arrive unchanged.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/thing?a=1&b=2");
}

TEST(HttpClient, PostSendsBodyAndHeadersWithoutWaitingForContinue) {
  StandInServer server;
  server.serve("POST", "/upload", 200, "stored");
  // Large enough that libcurl would otherwise ask for "100 Continue" first.
  const std::string body(2 * 1024 * 1024, 'x');

  HttpRequest request = request_to(server.url("/upload"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc"}};
  request.body = body;
  auto answer = http_request(request);

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->body, "stored");
  // `at(0)` throws if nothing was recorded, which fails the test instead of reading past the end.
  // The size check then expects the whole 2 * 1024 * 1024 = 2,097,152 bytes on the server's side.
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body.size(), body.size());
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("X-Token"), "abc");
  // An `Expect` header would make the client pause for an interim answer before sending the body,
  // and that wait is pure delay with a server that does not give one.
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

TEST(HttpClient, BodyAboveTheCapFailsWhetherOrNotItsLengthIsAnnounced) {
  StandInServer server;
  server.serve("GET", "/sized", 200, std::string(5000, 'a'));
  server.on("GET", "/chunked", [](const httplib::Request&, httplib::Response& res) {
    // No length is sent ahead here, so the client can notice the excess only by counting: after
    // four pieces it has 4000 bytes, within the cap of 4096, and the fifth takes it to 5000. The
    // `/sized` route announces 5000 in its headers instead. Both must end in the same error text.
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      std::string piece(1000, 'b');
      for (int i = 0; i < 5; ++i) sink.write(piece.data(), piece.size());
      sink.done();
      return true;
    });
  });

  for (const char* path : {"/sized", "/chunked"}) {
    HttpRequest request = request_to(server.url(path));
    request.max_body_bytes = 4096;
    auto answer = http_request(request);
    ASSERT_FALSE(answer.ok()) << path;
    EXPECT_EQ(answer.error(), "Response body is larger than the limit of 4096 bytes") << path;
  }
  // The cap is inclusive: a body of exactly 5000 bytes under a cap of 5000 is accepted whole. A
  // comparison with `>=` in the client would break this case and leave the two above passing.
  HttpRequest exact_request = request_to(server.url("/sized"));
  exact_request.max_body_bytes = 5000;
  auto exact = http_request(exact_request);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->body.size(), 5000u);
}

// The final answer's status reaches `on_status` once, as soon as its header block has ended: also
// when its body then never arrives or could not be kept, and never for an interim answer or a
// redirect that is being followed. Callers rely on it to tell "the server answered" from "the
// exchange failed".
TEST(HttpClient, TheFinalStatusIsReportedWhenItsHeadersEnd) {
  using After = ScriptedServer::After;
  // The target is https so that it passes the rule on redirects, and its port is closed so that
  // the connection then fails. The resulting error thus belongs to the second hop, while the 302
  // itself must stay unreported.
  const std::string elsewhere =
      "https://127.0.0.1:" + std::to_string(StandInServer::closed_port()) + "/x";
  // `answer` holds the raw bytes the server writes and `after` says whether it then closes the
  // connection or keeps it open in silence. `reported` is the exact sequence expected from
  // `on_status`, so an empty list means that it must not be called.
  struct Case {
    const char* what;
    std::string answer;
    After after;
    std::vector<int> reported;
    const char* error_start;  // nullptr: the request succeeds with `body`
    std::string body;
    bool waits = false;  // only a silent server may hold the client until its limit
  };
  // Serves both as the client's body timeout and as the yardstick for the elapsed time. Raising it
  // makes the silent case slower, and lowering it leaves less room for the cases that have to
  // finish sooner.
  constexpr std::chrono::milliseconds kBodyLimit{1000};
  const std::vector<Case> cases = {
      {"no body, then closed",
       "HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n",
       After::kClose,
       {201},
       "Transferred a partial file",
       ""},
      {"no body, then silent",
       "HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\n",
       After::kHold,
       {201},
       "Timeout was reached: the rest of the answer",
       "",
       true},
      {"length above the cap",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 100000\r\n\r\nabc",
       After::kHold,
       {400},
       "Response body is larger than the limit of 4096 bytes",
       ""},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok",
       After::kClose,
       {202},
       nullptr,
       "ok"},
      {"a redirect being followed",
       "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nContent-Length: 0\r\n\r\n",
       After::kClose,
       {},
       "Couldn't connect to server",
       ""},
      {"a 3xx without a location is final",
       "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n",
       After::kClose,
       {300},
       nullptr,
       ""},
      {"trailers after the body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Digest: abc\r\n\r\n",
       After::kClose,
       {200},
       nullptr,
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.answer, c.after);
    std::vector<int> reported;
    HttpRequest request = request_to(server.url("/x"));
    request.max_body_bytes = 4096;
    request.body_timeout_ms = kBodyLimit.count();
    request.on_status = [&reported](int status) {
      reported.push_back(status);
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    auto answer = http_request(request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reported, c.reported);
    // Timing is what separates the two kinds of failure on a held connection. The silent server
    // must cost the full 1000 ms, while the answer announcing 100000 bytes must be refused from
    // its length alone, well before the limit, although that server also keeps the connection
    // open.
    if (c.waits) {
      EXPECT_GE(took, kBodyLimit);
    } else {
      EXPECT_LT(took, kBodyLimit);
    }
    if (c.error_start == nullptr) {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->status, c.reported.at(0));
      EXPECT_EQ(answer->body, c.body);
    } else {
      ASSERT_FALSE(answer.ok());
      // `rfind(text, 0)` can match only at position 0, so comparing with 0 is a test for "starts
      // with". The rest of the message is left open, since libcurl may add details of its own.
      EXPECT_EQ(answer.error().rfind(c.error_start, 0), 0u) << answer.error();
    }
  }
}

TEST(HttpClient, StreamingHandsOverEveryPieceAndReportsProgress) {
  StandInServer server;
  std::string content;
  // The repeating alphabet gives 200,000 bytes in which neighbouring bytes differ, so a lost,
  // doubled or swapped piece will normally show in the comparison. A run of one letter would hide
  // a swap.
  for (int i = 0; i < 200'000; ++i) content += static_cast<char>('a' + i % 26);
  server.serve("GET", "/file", 200, content, "application/octet-stream");

  std::string streamed;
  std::uint64_t last_received = 0;
  std::optional<std::uint64_t> last_total;
  bool monotonic = true;
  HttpRequest request = request_to(server.url("/file"));
  request.on_data = [&](std::string_view piece) {
    streamed.append(piece);
    return true;
  };
  // Remembers the last call and whether the count ever went backwards. Equal counts in a row are
  // accepted, because progress may be reported again without new data.
  request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    monotonic = monotonic && received >= last_received;
    last_received = received;
    last_total = total;
  };
  auto answer = http_request(request);

  ASSERT_TRUE(answer.ok()) << answer.error();
  // With `on_data` set, the bytes go to the receiver and are not kept a second time in the answer.
  // The last progress report must equal the full size, both as received and as total.
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(streamed, content);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last_received, content.size());
  EXPECT_EQ(last_total, content.size());

  HttpRequest refusing = request_to(server.url("/file"));
  // Returning false is how a receiver cancels. The transfer then ends as an error with its own
  // text, not as a short but successful download.
  refusing.on_data = [](std::string_view) { return false; };
  auto stopped = http_request(refusing);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Transfer stopped by the receiver");
}

TEST(HttpClient, FailuresSayWhatFailedWithoutHeaderValues) {
  StandInServer server;
  server.on("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/plain");
  });
  server.on("GET", "/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("a", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      sink.done();
      return true;
    });
  });
  const std::string secret = "Bearer sk-very-secret";

  struct Case {
    const char* name;
    HttpRequest request;
    const char* expected_start;
  };
  // The two timeouts are reached in different ways. `/slow` says nothing for 1500 ms against a
  // total limit of 300 ms. `/trickle` sends one byte and then pauses for 2500 ms, which falls
  // below the floor of 100 bytes over 1 second although no total limit is set here.
  HttpRequest slow = request_to(server.url("/slow"));
  slow.total_timeout_ms = 300;
  HttpRequest trickle = request_to(server.url("/trickle"));
  trickle.low_speed_bytes = 100;
  trickle.low_speed_seconds = 1;
  const Case cases[] = {
      {"refused",
       request_to("http://127.0.0.1:" + std::to_string(StandInServer::closed_port()) + "/x"),
       "Couldn't connect to server"},
      {"total timeout", slow, "Timeout was reached"},
      {"low speed", trickle, "Timeout was reached"},
  };
  // Taken by value because the array is const and each request still needs its `Authorization`
  // header. That header puts the secret into every failing request, so the last check below means
  // something.
  for (Case c : cases) {
    c.request.headers = {{"Authorization", secret}};
    auto answer = http_request(c.request);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().rfind(c.expected_start, 0), 0u) << c.name << ": " << answer.error();
    // The text must be longer than libcurl's general phrase, so the message has to add some
    // detail. The check after it makes sure that this detail does not include the header's value.
    EXPECT_GT(answer.error().size(), std::string(c.expected_start).size()) << c.name;
    EXPECT_EQ(answer.error().find("secret"), std::string::npos) << c.name;
  }
}

TEST(HttpClient, RefusesUnsafeRequestsBeforeSendingThem) {
  StandInServer server;
  server.serve("GET", "/x", 200, "ok");

  HttpRequest split_request = request_to(server.url("/x"));
  // The line break would end the `X-Key` line early and turn the rest into a header of its own,
  // `X-Evil: 1`. The expected error names the header but does not repeat its value.
  split_request.headers = {{"X-Key", "secret\r\nX-Evil: 1"}};
  auto split = http_request(split_request);
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error(), "Invalid value for HTTP header X-Key");
  HttpRequest bad_name_request = request_to(server.url("/x"));
  bad_name_request.headers = {{"X Key", "v"}};
  auto bad_name = http_request(bad_name_request);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error(), "Invalid HTTP header name");
  // The address carries a token in its query, and the exact text expected below shows that the
  // refusal does not quote the address.
  auto plain = http_request(request_to("http://example.com/version.json?token=secret"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Refused to send a request to an address that is not https");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RedirectsAreFollowedOnlyToHttps) {
  StandInServer server;
  server.serve("GET", "/target", 200, "reached");
  // Assembled from the same constants the client exports, because `is_redirect_failure` must
  // recognise these texts. Rewording the prefix in one place only would break that recognition.
  const std::string not_https =
      std::string(kHttpRedirectFailurePrefix) + std::string(kHttpRedirectNotHttpsReason);
  const std::string invalid =
      std::string(kHttpRedirectFailurePrefix) + std::string(kHttpRedirectInvalidReason);
  // The first target is plain http on loopback, which is fine for a direct request and still
  // refused as a redirect target. The last one has an IPv6 bracket that is not closed, so it fails
  // as an invalid address and not for its scheme.
  const std::pair<std::string, std::string> cases[] = {
      {server.url("/target"), not_https},
      {"/target", not_https},  // relative to the plain http address that answered
      {"http://crm.example.com/target", not_https},
      {"ftp://127.0.0.1/target", not_https},
      {"https://[::1", invalid},
  };
  for (const auto& [location, expected] : cases) {
    SCOPED_TRACE(location);
    // The handler captures `location` by value, since it runs on a server thread and stays
    // registered after this turn of the loop.
    server.on("GET", "/moved", [location](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(location);
    });
    auto answer = http_request(request_to(server.url("/moved")));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), expected);
    EXPECT_TRUE(is_redirect_failure(answer.error()));
  }
  // The first two cases point at a route that exists and would answer 200. Seeing `/moved` alone
  // in the record proves that the client stopped before sending the second request.
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.path, "/moved");
}

// A redirected POST would be repeated as a GET without its body (and, on another host, without
// its Authorization), and that GET's answer would pass for the POST's. Whatever has a body, or is
// not a GET or a HEAD, takes the 3xx as its final answer.
TEST(HttpClient, RequestsOtherThanGetTakeARedirectAsTheirAnswer) {
  StandInServer server;
  server.serve("GET", "/created", 200, "[]");
  for (const int status : {301, 302, 303, 307, 308}) {
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
      server.on(method, "/records",
                [&server, status](const httplib::Request&, httplib::Response& res) {
                  res.status = status;
                  res.set_header("Location", server.url("/created"));
                  res.set_content("moved", "text/plain");
                });
      HttpRequest request = request_to(server.url("/records"));
      request.method = method;
      // DELETE goes without a body on purpose: it shows that the method alone is enough to stop
      // the redirect from being followed, while POST and PUT have both reasons.
      if (std::string(method) != "DELETE") request.body = R"({"a":1})";
      std::vector<int> reported;
      request.on_status = [&reported](int seen) {
        reported.push_back(seen);
        return true;
      };
      auto answer = http_request(request);
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->status, status);
      EXPECT_EQ(answer->body, "moved");
      EXPECT_EQ(reported, std::vector<int>{status});
    }
  }
  // `/created` would have answered `[]` with status 200, so a followed redirect would show here as
  // well as in the status and body checks.
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.path, "/records");
}

// Two different lengths leave the end of the body unknown: the exchange fails as soon as the
// header block ends, before a byte of the body is handed over. One length named twice is one.
TEST(HttpClient, ConflictingLengthsFailTheExchange) {
  // One MiB directly behind the header block gives the client plenty of body data to read early.
  // If the conflict were noticed too late, `handed_over` would no longer be 0.
  const std::string tail(1024 * 1024, 'd');
  struct Case {
    const char* what;
    std::string answer;
    bool fails;
  };
  const Case cases[] = {
      {"two fields",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 70000000\r\n\r\n" + tail, true},
      {"a list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 7\r\n\r\nddddddd", true},
      {"an error status", "HTTP/1.1 500 Oops\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       true},
      {"the same twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-length: 5\r\n\r\nddddd",
       false},
      {"the same in a list", "HTTP/1.1 200 OK\r\nContent-Length: 5 , 5\r\n\r\nddddd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.answer, ScriptedServer::After::kClose);
    std::size_t handed_over = 0;
    std::vector<int> reported;
    HttpRequest request = request_to(server.url("/x"));
    request.on_data = [&handed_over](std::string_view piece) {
      handed_over += piece.size();
      return true;
    };
    request.on_status = [&reported](int status) {
      reported.push_back(status);
      return true;
    };
    auto answer = http_request(request);
    if (c.fails) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), kHttpConflictingLengthText);
      EXPECT_EQ(handed_over, 0u);
      EXPECT_TRUE(reported.empty());
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(handed_over, 5u);
      EXPECT_EQ(reported, std::vector<int>{200});
    }
  }
}

// `count` header lines of 100 bytes each, line ends included.
std::string header_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    // For `i` = 0 the name part `X-Line-0: ` has 10 characters, so 88 filler characters and the
    // line end bring it to 100. The name must stay below 98 characters, or the unsigned
    // subtraction would wrap around.
    const std::string name = "X-Line-" + std::to_string(i) + ": ";
    lines += name + std::string(100 - name.size() - 2, 'v') + "\r\n";
  }
  return lines;
}

// Answers that are not HTTP, or whose header block is larger than the client keeps, are named for
// what they are, not as a shortage of memory, a text of libcurl's or a redirect that never
// happened.

TEST(HttpClient, FaultsOfTheAnswerNameTheirCause) {
  const std::string big(200 * 1024, 'a');
  struct Case {
    const char* what;
    std::string answer;
    std::string expected_start;
  };
  // The sizes are chosen to go over the limit in different ways: one line of over 200,000 bytes,
  // 6000 lines making 600,000 bytes, and two blocks of 140,000 bytes that count together as
  // 280,000. The last two cases break the status line itself instead.
  const Case cases[] = {
      {"a 200 KB header line",
       "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok",
       kHttpHeaderBlockTooLargeText},
      {"a 200 KB status line", "HTTP/1.1 200 " + big + "\r\nContent-Length: 2\r\n\r\nok",
       kHttpHeaderBlockTooLargeText},
      // Over libcurl's own total of 300 KB, which it names in a text of its own.
      {"6,000 ordinary header lines",
       "HTTP/1.1 200 OK\r\n" + header_lines(6000) + "Content-Length: 2\r\n\r\nok",
       kHttpHeaderBlockTooLargeText},
      {"interim answers that add up with the final one",
       "HTTP/1.1 100 Continue\r\n" + header_lines(1400) + "\r\nHTTP/1.1 200 OK\r\n" +
           header_lines(1400) + "Content-Length: 2\r\n\r\nok",
       kHttpHeaderBlockTooLargeText},
      {"no status line", "hello, this is no status line\n", kHttpNotHttpText},
      {"a four-digit status", "HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\nok", kHttpNotHttpText},
  };
  for (const Case& c : cases) {
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + method);
      ScriptedServer server(c.answer, ScriptedServer::After::kClose);
      HttpRequest request = request_to(server.url("/x"));
      request.method = method;
      auto answer = http_request(request);
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error().rfind(c.expected_start, 0), 0u) << answer.error();
      EXPECT_FALSE(is_redirect_failure(answer.error()));
    }
  }
}

// A long header block that stays within the limit is an ordinary answer.
TEST(HttpClient, ManyHeaderLinesWithinTheLimitAreRead) {
  // Ten lines below the limit leave about 1000 bytes, while the status line, `Content-Length` and
  // the blank line need just 38. The count follows the constant, so the test stays near the edge
  // if the limit changes.
  const int lines = static_cast<int>(kHttpMaxHeaderBytes / 100) - 10;
  ScriptedServer server("HTTP/1.1 200 OK\r\n" + header_lines(lines) + "Content-Length: 2\r\n\r\nok",
                        ScriptedServer::After::kClose);
  auto answer = http_request(request_to(server.url("/x")));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
  // The one extra entry is `Content-Length`. The status line is not counted as a header.
  EXPECT_EQ(answer->headers.size(), static_cast<std::size_t>(lines) + 1);
}

// An https server on 127.0.0.1 whose certificate nobody trusts: it names the right host but is
// signed by itself.
class UntrustedHttpsServer {
 public:
  // Returns only once the server is accepting connections, so a test can use `url` at once. Apart
  // from its missing trust the certificate is kept valid, because another defect could cause the
  // refusal and hide what is being tested.
  UntrustedHttpsServer() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    // The stored version counts from zero, so 2 stands for X.509 version 3. The validity runs from
    // 60 seconds ago, which allows for small clock differences, to one hour ahead.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed. Signing comes last because the signature covers the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // The server puts both objects into its OpenSSL context, which takes references of its own.
    // The two frees below therefore give up only the local references.
    m_server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    m_server->Get("/secret", [this](const httplib::Request&, httplib::Response& res) {
      ++m_served;
      res.set_content("should not be read", "text/plain");
    });
    // Binding before the thread starts makes the port known on this thread, so `url` needs no
    // synchronisation for `m_port`.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // `stop` has to come first: it makes the listening call return, and without that `join` would
  // wait forever.
  ~UntrustedHttpsServer() {
    m_server->stop();
    m_thread.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
  }
  int served() const { return m_served; }

 private:
  std::unique_ptr<httplib::SSLServer> m_server;
  int m_port = 0;
  // Atomic because the handler increments it on a server thread while the test reads it from its
  // own.
  std::atomic<int> m_served{0};
  std::thread m_thread;
};

TEST(HttpClient, CertificatesAreVerifiedAlsoAfterARedirect) {
  // Declared before `server`, whose handler refers to it, so it is destroyed after that server has
  // gone.
  UntrustedHttpsServer https;
  StandInServer server;
  server.on("GET", "/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(https.url("/secret"));
  });

  for (const std::string& url : {https.url("/secret"), server.url("/moved")}) {
    auto answer = http_request(request_to(url));
    ASSERT_FALSE(answer.ok()) << url;
    // The redirect to https was followed, and then refused for the certificate.
    EXPECT_EQ(answer.error().rfind("SSL peer certificate or SSH remote key was not OK", 0), 0u)
        << url << ": " << answer.error();
  }
  // Verification fails during the TLS handshake, before a request is sent, so the handler must not
  // have run for either address.
  EXPECT_EQ(https.served(), 0);
}

TEST(HttpClient, PlainHttpIsAllowedOnlyForLoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"https://updates.tesmara.app/version.json", true},
      {"HTTPS://api.example.org", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.5.6.7/", true},
      {"http://localhost:1/", true},
      {"http://LOCALHOST/", true},
      {"http://[::1]:99/", true},
      {"http://example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://10.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(http_url_allowed(url), allowed) << url;
}

TEST(HttpClient, StatusTextUsesTheRegisteredReasonPhrase) {
  // 299 and 599 have no registered phrase and get a placeholder, so the text still begins with the
  // number.
  const std::pair<int, const char*> cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

}  // namespace
}  // namespace kiv
