// The CRM sign-in: PKCE, the authorization URL, the redirect's query, and whole sign-ins against
// a local token stand-in with a fake browser that calls the loopback listener from its own thread.
#include "crm/signin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/refusal_log.h"
#include "core/config.h"
#include "support/loopback_client.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv::crm {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Loopback;
using testing::RawAnswer;
using testing::StandInServer;

constexpr const char* kCallback = "/oauth/callback";
// RFC 7636, appendix B.
constexpr const char* kRfcVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kRfcChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// The value of `key` in a URL's query, taken as it stands (the values checked here need no
// decoding).
std::string url_param(const std::string& url, const std::string& key) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return "";
  const std::string marker = key + "=";
  std::size_t at = query + 1;
  while (at < url.size()) {
    const std::size_t end = std::min(url.find('&', at), url.size());
    if (url.compare(at, marker.size(), marker) == 0) {
      return url.substr(at + marker.size(), end - at - marker.size());
    }
    at = end + 1;
  }
  return "";
}

// A stand-in for the default browser: instead of showing the page it runs `visit` with the
// authorization URL on a thread of its own, as the real browser would call back later.
class FakeBrowser final : public Launcher {
 public:
  using Visit = std::function<void(const std::string& url)>;
  explicit FakeBrowser(Visit visit) : m_visit(std::move(visit)) {}
  ~FakeBrowser() override { join(); }

  Status open(const std::string& url) override {
    std::lock_guard lock(m_mutex);
    m_urls.push_back(url);
    m_threads.emplace_back(m_visit, url);
    return {};
  }
  void join() {
    for (auto& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(m_mutex);
    return m_urls;
  }

 private:
  Visit m_visit;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_urls;
  std::vector<std::thread> m_threads;
};

// Sends the browser's request for each target (made from the authorization URL's state) and
// keeps the listener's answers.
struct Redirects {
  using Targets = std::function<std::vector<std::string>(const std::string& state)>;
  Redirects(int port_, Targets targets_) : port(port_), targets(std::move(targets_)) {}

  int port = 0;
  Targets targets;
  std::mutex mutex;
  std::vector<RawAnswer> answers;

  FakeBrowser::Visit visit() {
    return [this](const std::string& url) {
      for (const std::string& target : targets(url_param(url, "state"))) {
        RawAnswer answer = testing::send_raw_request(port, "GET", target, {{"Host", "localhost"}});
        std::lock_guard lock(mutex);
        answers.push_back(std::move(answer));
      }
    };
  }
};

// One sign-in's surroundings: a temporary folder as executable, settings and working folder, a
// token stand-in, a free loopback port and the environment of all four providers.
class SignInTest : public ::testing::Test {
 public:
  SignInTest() {
    fs::create_directories(m_dir.path() / "bin");
    fs::create_directories(m_dir.path() / "work");
    vars = {
        {"LOOPBACK_PORT", std::to_string(port)},
        {"SF_SCOPES", "api refresh_token"},
        {"SF_AUTH_URL", "https://login.example.test/services/oauth2/authorize"},
        {"SF_TOKEN_URL", token.url("/token")},
        {"HS_SCOPES", "crm.objects.contacts.write oauth"},
        {"HS_AUTH_URL", "https://app.example.test/oauth/authorize"},
        {"HS_TOKEN_URL", token.url("/token")},
        {"HS_API_BASE_URL", "https://api.hs.example.test"},
        {"ZOHO_SCOPES", "ZohoCRM.modules.ALL"},
        {"ZOHO_AUTH_URL", "https://accounts.zoho.example.test/oauth/v2/auth?access_type=offline"},
        {"ZOHO_TOKEN_URL", token.url("/token")},
        {"ZOHO_API_BASE_URL", "https://www.zohoapis.example.test"},
        {"DYN_SCOPES", "  https://org.example.test/.default\u3000offline_access  "},
        {"DYN_AUTH_URL", "https://login.example.test/common/oauth2/v2.0/authorize"},
        {"DYN_TOKEN_URL", token.url("/token")},
        {"DYN_API_BASE_URL", "https://org.example.test/"},
    };
    client_ids = {{"SALESFORCE", "sf-client"},
                  {"HUBSPOT", "hs client"},
                  {"ZOHO", ""},
                  {"DYNAMICS", "dyn-client"}};
  }

  Result<CrmToken> sign_in(const std::string& provider, Launcher& browser,
                           milliseconds wait = std::chrono::seconds(20)) {
    CrmEnvironment env{Env(vars)};
    return sign_in_with(env, provider, browser, wait);
  }

  Result<CrmToken> sign_in_with(CrmEnvironment& env, const std::string& provider, Launcher& browser,
                                milliseconds wait) {
    SignInContext context{env,
                          m_dir.path() / "bin",
                          m_dir.path() / "config",
                          m_dir.path() / "work",
                          [this](const std::string& name) -> std::optional<std::string> {
                            auto found = client_ids.find(name);
                            if (found == client_ids.end()) return std::nullopt;
                            return found->second;
                          },
                          browser,
                          wait};
    return run_crm_sign_in(provider, context);
  }

  std::string redirect_uri() const {
    return "http%3A%2F%2Flocalhost%3A" + std::to_string(port) + "%2Foauth%2Fcallback";
  }

  // The sign-in completed with the user's own redirect, the only one its browser sent: the browser
  // was told so, and the code in it ("users-code") went to the token endpoint.
  void expect_signed_in_with_users_code(const Result<CrmToken>& result, Redirects& redirects) {
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_EQ(redirects.answers.size(), 1u);
    EXPECT_EQ(redirects.answers[0].status, 200);
    ASSERT_EQ(token.requests().size(), 1u);
    EXPECT_NE(token.requests()[0].body.find("&code=users-code&"), std::string::npos)
        << token.requests()[0].body;
  }

  testing::TempDir m_dir;
  StandInServer token;
  int port = StandInServer::closed_port();
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> client_ids;
};

TEST(CrmPkce, MatchesRfc7636AppendixB) {
  const std::string octets = {116, 24,  -33, -76, -105, -103, -32, 37,   79,   -6,  96,
                              125, -40, -83, -69, -70,  22,   -44, 37,   77,   105, -42,
                              -65, -16, 91,  88,  5,    88,   83,  -124, -115, 121};
  EXPECT_EQ(base64url_encode(octets), kRfcVerifier);
  EXPECT_EQ(pkce_challenge(kRfcVerifier), kRfcChallenge);

  // Fresh values are unpadded base64url of the right length and never repeat.
  auto first = random_base64url(kPkceVerifierBytes);
  auto second = random_base64url(kPkceVerifierBytes);
  auto state = random_base64url(kStateBytes);
  ASSERT_TRUE(first.ok() && second.ok() && state.ok());
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(state->size(), 22u);
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(base64url_decode(*first).has_value());
}

TEST(CrmAuthorizationUrl, AppendsTheParametersAfterAnyExistingQuery) {
  struct Case {
    const char* auth_url;
    const char* client_id;
    const char* scopes;
    std::string expected;
  };
  const std::string tail = "state=st%2F1&code_challenge=" + std::string(kRfcChallenge) +
                           "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A5000"
                           "%2Foauth%2Fcallback";
  const std::vector<Case> cases = {
      {"https://login.example.test/authorize", "my client~*", " api  refresh_token\toffline ",
       "https://login.example.test/authorize?response_type=code&client_id=my+client%7E*&" + tail +
           "&scope=api+refresh_token+offline"},
      // The configured query stays in front; the parameters follow after "&".
      {"https://login.example.test/authorize?prompt=login", "c", "a\u00A0b\u2003c",
       "https://login.example.test/authorize?prompt=login&response_type=code&client_id=c&" + tail +
           "&scope=a+b+c"},
      // The configured query keeps its escapes, and a fragment stays at the end.
      {"https://login.example.test/authorize?tenant=a%2Fb#top", "c", "x",
       "https://login.example.test/authorize?tenant=a%2Fb&response_type=code&client_id=c&" + tail +
           "&scope=x#top"},
      // No scope at all when the scopes text holds nothing but white space.
      {"https://login.example.test/authorize", "", " \u3000\n",
       "https://login.example.test/authorize?response_type=code&client_id=&" + tail},
      {"https://login.example.test/authorize", "c", "",
       "https://login.example.test/authorize?response_type=code&client_id=c&" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth_url + std::string(" / ") + c.scopes);
    auto url =
        authorization_url_with(c.client_id, c.auth_url, "http://localhost:5000/oauth/callback",
                               c.scopes, "st/1", kRfcVerifier);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(*url, c.expected);
  }

  // The random parts are new for every request, and the URL carries the verifier's challenge.
  auto made = build_authorization_url("c", "https://login.example.test/authorize",
                                      "http://localhost:5000/oauth/callback", "api");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->state.size(), 22u);
  EXPECT_EQ(made->verifier.size(), 43u);
  EXPECT_EQ(url_param(made->url, "state"), made->state);
  EXPECT_EQ(url_param(made->url, "code_challenge"), pkce_challenge(made->verifier));

  EXPECT_FALSE(build_authorization_url("c", "login.example.test/authorize", "x", "").ok());
  EXPECT_FALSE(parse_absolute_url("/oauth/callback").ok());
  EXPECT_TRUE(parse_absolute_url("http://localhost:5000/oauth/callback").ok());
}

TEST(CrmRedirectQuery, CodeIsTheFirstUsablePieceNamedCode) {
  struct Case {
    const char* query;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"code=abc&state=s", "abc"},
      {"state=s&code=a%2Fb", "a/b"},
      {"code=a+b", "a+b"},
      {"code=%zz", "%zz"},
      {"code=%4", "%4"},
      {"code=x=y", "x=y"},
      {"code=", ""},
      {"Code=abc", std::nullopt},
      {"code", std::nullopt},
      {"codes=1&code=2", "2"},
      {"code=%FF&code=ok", "ok"},
      {"code=%C3%A9", "\u00e9"},
      {"&&code=1&", "1"},
      {"error=access_denied&state=s", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_code_from_query(c.query), c.code);
  }

  // The query runs from the first "?" to the next one.
  EXPECT_EQ(redirect_query("/cb?code=abc?x=1"), "code=abc");
  EXPECT_EQ(redirect_query("/cb?"), "");
  EXPECT_EQ(redirect_query("/favicon.ico"), std::nullopt);
  EXPECT_EQ(query_value("state=a%2Bb&state=c", "state"), "a+b");
}

// A successful sign-in for each provider: the browser's page, the token request's form, PKCE
// across the two requests, and the token with its base URL.
TEST_F(SignInTest, EachProviderSignsInThroughTheListener) {
  struct Case {
    const char* provider;
    std::function<std::string(const std::string& state)> target;
    std::string code;  // as the listener must decode it
    std::string token_answer;
    std::string auth_prefix;  // the configured URL up to the added parameters
    std::string scope;        // the scope parameter as it must appear
    CrmToken expected;
  };
  const std::vector<Case> cases = {
      {"SALESFORCE",
       [](const std::string& s) { return std::string(kCallback) + "?code=c%2Fsf&state=" + s; },
       "c/sf",
       R"({"access_token":"at-sf","refresh_token":"rt-sf","instance_url":"https://na1.example.test","id":"x"})",
       "https://login.example.test/services/oauth2/authorize?",
       "&scope=api+refresh_token",
       {"at-sf", "rt-sf", "https://na1.example.test"}},
      // Any path will do, and the query ends at a second "?".
      {"HUBSPOT",
       [](const std::string& s) { return "/anything?code=abc&state=" + s + "?x=1"; },
       "abc",
       R"({"access_token":"at-hs","refresh_token":"rt-hs","expires_in":1800})",
       "https://app.example.test/oauth/authorize?",
       "&scope=crm.objects.contacts.write+oauth",
       {"at-hs", "rt-hs", "https://api.hs.example.test"}},
      // An empty stored client id is sent as it is.
      {"ZOHO",
       [](const std::string& s) { return std::string(kCallback) + "?state=" + s + "&code=z+1"; },
       "z+1",
       R"({"access_token":"","refresh_token":"rt-z","api_domain":"ignored"})",
       "https://accounts.zoho.example.test/oauth/v2/auth?access_type=offline&",
       "&scope=ZohoCRM.modules.ALL",
       {"", "rt-z", "https://www.zohoapis.example.test"}},
      {"DYNAMICS",
       [](const std::string& s) {
         return std::string(kCallback) + "?codes=1&code=d%20x&state=" + s;
       },
       "d x",
       R"({"access_token":"at-d","refresh_token":"rt-d"})",
       "https://login.example.test/common/oauth2/v2.0/authorize?",
       "&scope=https%3A%2F%2Forg.example.test%2F.default+offline_access",
       {"at-d", "rt-d", "https://org.example.test/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    StandInServer tokens;
    tokens.serve("POST", "/token", 200, c.token_answer, "application/json");
    for (const char* prefix : {"SF", "HS", "ZOHO", "DYN"}) {
      vars[std::string(prefix) + "_TOKEN_URL"] = tokens.url("/token");
    }
    Redirects redirects{
        port, [&](const std::string& state) { return std::vector<std::string>{c.target(state)}; }};
    FakeBrowser browser(redirects.visit());

    ::testing::internal::CaptureStderr();
    auto result = sign_in(c.provider, browser);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    browser.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(dump_json(to_json(*result)), dump_json(to_json(c.expected)));

    // The browser was answered with the completion page.
    ASSERT_EQ(redirects.answers.size(), 1u);
    const RawAnswer& page = redirects.answers[0];
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(page.body, "<html>Auth complete. You can close this window.</html>");

    // The authorization URL: the configured address, then the parameters in their order.
    ASSERT_EQ(browser.urls().size(), 1u);
    const std::string url = browser.urls()[0];
    const std::string client = form_urlencode(client_ids[c.provider]);
    const std::string state = url_param(url, "state");
    const std::string challenge = url_param(url, "code_challenge");
    EXPECT_EQ(url, c.auth_prefix + "response_type=code&client_id=" + client + "&state=" + state +
                       "&code_challenge=" + challenge +
                       "&code_challenge_method=S256&redirect_uri=" + redirect_uri() + c.scope);
    EXPECT_EQ(state.size(), 22u);

    // The token request: the form in its order, the verifier that belongs to the challenge.
    const auto requests = tokens.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string prefix = "grant_type=authorization_code&code=" + form_urlencode(c.code) +
                               "&client_id=" + client + "&redirect_uri=" + redirect_uri() +
                               "&code_verifier=";
    ASSERT_EQ(requests[0].body.substr(0, prefix.size()), prefix);
    const std::string verifier = requests[0].body.substr(prefix.size());
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(pkce_challenge(verifier), challenge);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

    // Nothing secret was printed.
    for (const std::string& secret :
         {c.code, state, verifier, c.expected.refresh_token, std::string("at-")}) {
      if (secret.size() > 2) {
        EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
      }
    }
  }
}

// Redirects and token answers that end the sign-in, each with its exact text.
TEST_F(SignInTest, FailingRedirectsAndTokenAnswersEndWithTheirText) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> target;
    int token_status;
    std::string token_body;
    std::string error;
    bool error_is_prefix = false;
  };
  const std::string ok = R"("access_token":"at","refresh_token":"rt")";
  const auto callback = [](const std::string& query) {
    return [query](const std::string& state) {
      std::string target = std::string(kCallback) + "?" + query;
      if (auto at = target.find("STATE"); at != std::string::npos) target.replace(at, 5, state);
      return target;
    };
  };
  const std::vector<Case> cases = {
      {"wrong state", callback("code=abc&state=other"), 200, "", kStateMismatchText},
      {"no state", callback("code=abc"), 200, "", kStateMismatchText},
      {"state of another piece", callback("code=abc&xstate=STATE"), 200, "", kStateMismatchText},
      {"no code", callback("state=STATE"), 200, "", kNoCodeText},
      {"declined", callback("error=access_denied&state=STATE"), 200, "", kNoCodeText},
      // The code is looked at before the state.
      {"no code, wrong state", callback("state=other"), 200, "", kNoCodeText},
      {"favicon first", [](const std::string&) { return std::string("/favicon.ico"); }, 200, "",
       kNoCodeText},
      {"token 400", callback("code=abc&state=STATE"), 400,
       R"({"error":"invalid_grant","error_description":"expired"})",
       R"(Token error 400 Bad Request: {"error":"invalid_grant","error_description":"expired"})"},
      {"token 503 empty", callback("code=abc&state=STATE"), 503, "",
       "Token error 503 Service Unavailable: "},
      {"access token a number", callback("code=abc&state=STATE"), 200,
       R"({"access_token":5,"refresh_token":"rt","instance_url":"u"})", kNoAccessTokenText},
      {"answer not an object", callback("code=abc&state=STATE"), 200, R"(["at"])",
       kNoAccessTokenText},
      {"no refresh token", callback("code=abc&state=STATE"), 200,
       R"({"access_token":"at","instance_url":"u"})", kNoRefreshTokenText},
      {"no instance_url", callback("code=abc&state=STATE"), 200, "{" + ok + "}",
       "Token missing 'instance_url'"},
      {"instance_url not text", callback("code=abc&state=STATE"), 200,
       "{" + ok + R"(,"instance_url":7})", "Token missing 'instance_url'"},
      {"not JSON", callback("code=abc&state=STATE"), 200, R"({"access_token":"SECRET-PART)",
       "Bad token JSON: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer tokens;
    tokens.serve("POST", "/token", c.token_status, c.token_body, "application/json");
    vars["SF_TOKEN_URL"] = tokens.url("/token");
    Redirects redirects{
        port, [&](const std::string& state) { return std::vector<std::string>{c.target(state)}; }};
    FakeBrowser browser(redirects.visit());

    auto result = sign_in("SALESFORCE", browser);
    browser.join();
    ASSERT_FALSE(result.ok());
    if (c.error_is_prefix) {
      EXPECT_EQ(result.error().substr(0, c.error.size()), c.error) << result.error();
      EXPECT_EQ(result.error().find("SECRET"), std::string::npos) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }

    // A refused redirect gets 500 with an empty body and no token request is made; an accepted
    // one is answered with the page before the code is exchanged.
    const bool refused = c.error == kStateMismatchText || c.error == kNoCodeText;
    ASSERT_EQ(redirects.answers.size(), 1u);
    EXPECT_EQ(redirects.answers[0].status, refused ? 500 : 200);
    if (refused) {
      EXPECT_EQ(redirects.answers[0].body, "");
    }
    EXPECT_EQ(tokens.requests().size(), refused ? 0u : 1u);
  }
}

// HubSpot's base URL is read only after the token request.
TEST_F(SignInTest, MissingApiBaseUrlIsReportedAfterTheTokenRequest) {
  token.serve("POST", "/token", 200, R"({"access_token":"at","refresh_token":"rt"})",
              "application/json");
  vars.erase("HS_API_BASE_URL");
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=c&state=" + state};
  });
  FakeBrowser browser(redirects.visit());
  auto result = sign_in("HUBSPOT", browser);
  browser.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Set HS_API_BASE_URL in .env for HUBSPOT");
  EXPECT_EQ(token.requests().size(), 1u);
}

// Errors found before the listener opens: no browser, no token request.
TEST_F(SignInTest, PreparationErrorsStopBeforeTheBrowserOpens) {
  struct Case {
    const char* provider;
    std::function<void(SignInTest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"salesforce", nullptr, "Unknown provider"},
      {"SALESFORCE ", nullptr, "Unknown provider"},
      {"SALESFORCE", [](SignInTest& t) { t.client_ids.erase("SALESFORCE"); },
       "Salesforce client ID not set in config"},
      {"HUBSPOT", [](SignInTest& t) { t.client_ids.erase("HUBSPOT"); },
       "HubSpot client ID not set in config"},
      {"ZOHO", [](SignInTest& t) { t.client_ids.erase("ZOHO"); },
       "Zoho client ID not set in config"},
      {"DYNAMICS", [](SignInTest& t) { t.client_ids.erase("DYNAMICS"); },
       "Dynamics client ID not set in config"},
      {"SALESFORCE",
       [](SignInTest& t) {
         t.vars.erase("SF_SCOPES");
         t.vars.erase("SF_TOKEN_URL");
       },
       "Set SF_SCOPES in .env"},
      {"DYNAMICS", [](SignInTest& t) { t.vars.erase("DYN_TOKEN_URL"); },
       "Set DYN_TOKEN_URL in .env"},
      // Codes and verifiers never travel in clear, so the user is not sent to sign in at all.
      {"SALESFORCE", [](SignInTest& t) { t.vars["SF_TOKEN_URL"] = "http://token.example.test/t"; },
       "Token POST failed: the token URL must be https, or http to a loopback host"},
      {"SALESFORCE", [](SignInTest& t) { t.vars["SF_TOKEN_URL"] = "token.example.test"; },
       "Token POST failed: the token URL must be https, or http to a loopback host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto saved_vars = vars;
    auto saved_ids = client_ids;
    if (c.change) c.change(*this);
    FakeBrowser browser([](const std::string&) {});
    auto result = sign_in(c.provider, browser);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(browser.urls().empty());
    vars = saved_vars;
    client_ids = saved_ids;
  }

  // An authorization URL or redirect URI that is no absolute URL gives the parser's text.
  for (const char* name : {"SF_AUTH_URL", "REDIRECT_URI"}) {
    SCOPED_TRACE(name);
    auto saved_vars = vars;
    vars[name] = "not a url";
    FakeBrowser browser([](const std::string&) {});
    auto result = sign_in("SALESFORCE", browser);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.error().empty());
    EXPECT_TRUE(browser.urls().empty());
    vars = saved_vars;
  }
  EXPECT_TRUE(token.requests().empty());

  // Without the executable's folder the ".env" path cannot be found.
  CrmEnvironment env{Env(vars)};
  FakeBrowser browser([](const std::string&) {});
  SignInContext context{env,
                        Err("no such file"),
                        std::nullopt,
                        m_dir.path(),
                        [](const std::string&) { return std::optional<std::string>("c"); },
                        browser};
  auto result = run_crm_sign_in("SALESFORCE", context);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to determine .env path: no such file");
}

TEST_F(SignInTest, TokenRequestThatCannotConnectFailsAfterThePageWasAnswered) {
  vars["SF_TOKEN_URL"] = "http://127.0.0.1:" + std::to_string(StandInServer::closed_port()) + "/t";
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=c&state=" + state};
  });
  FakeBrowser browser(redirects.visit());
  auto result = sign_in("SALESFORCE", browser);
  browser.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Token POST failed: ", 0), 0u) << result.error();
  ASSERT_EQ(redirects.answers.size(), 1u);
  EXPECT_EQ(redirects.answers[0].status, 200);

  // The same refusal of a plain-http address holds for the exchange itself.
  auto direct = request_crm_token("http://token.example.test/token", "c", "id", "r", "v");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(),
            "Token POST failed: the token URL must be https, or http to a loopback host");
}

// A browser that never comes back: the wait ends at its limit, the listener closes, and the
// next sign-in can bind the same port at once.
TEST_F(SignInTest, NoRedirectEndsAtTheWaitLimitAndFreesThePort) {
  FakeBrowser silent([](const std::string&) {});
  const auto started = std::chrono::steady_clock::now();
  auto result = sign_in("SALESFORCE", silent, std::chrono::seconds(1));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No OAuth redirect arrived within 1 second");
  EXPECT_EQ(silent.urls().size(), 1u);
  EXPECT_GE(waited, std::chrono::seconds(1));
  EXPECT_EQ(redirect_timeout_text(kRedirectWaitLimit),
            "No OAuth redirect arrived within 300 seconds");

  token.serve("POST", "/token", 200,
              R"({"access_token":"at","refresh_token":"rt","instance_url":"https://i"})",
              "application/json");
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=c&state=" + state};
  });
  FakeBrowser browser(redirects.visit());
  auto again = sign_in("SALESFORCE", browser);
  browser.join();
  EXPECT_TRUE(again.ok()) << again.error();
}

// Another program holding the port with SO_REUSEPORT must not get to share it with the listener.
TEST_F(SignInTest, PortHeldWithReusePortIsNotShared) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  FakeBrowser browser([](const std::string&) {});
  auto result = sign_in("SALESFORCE", browser, std::chrono::seconds(1));
  ::close(holder);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "bind loopback failed: Address already in use (os error 98)");
  EXPECT_TRUE(browser.urls().empty());
}

// Another account on the machine knows the state (the browser launcher's command line shows it)
// and sends a redirect with a code of its own, or a request for the favicon, before the user's
// browser does, over either loopback address. Both are refused and the user's sign-in completes
// with the user's code.
TEST_F(SignInTest, AnotherUsersRequestsAreRefusedAndTheUsersSignInCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNobody = 65534;
  token.serve("POST", "/token", 200,
              R"({"access_token":"at","refresh_token":"rt","instance_url":"https://i"})",
              "application/json");
  std::vector<std::pair<std::string, std::optional<std::string>>> foreign;
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=users-code&state=" + state};
  });
  auto send_redirect = redirects.visit();
  std::vector<Loopback> addresses = {Loopback::kIpv4};
  if (testing::ipv6_loopback_available()) addresses.push_back(Loopback::kIpv6);
  FakeBrowser browser([&](const std::string& url) {
    const std::string state = url_param(url, "state");
    for (const Loopback address : addresses) {
      for (const std::string& target :
           {"/oauth/callback?code=other-code&state=" + state, std::string("/favicon.ico")}) {
        foreign.emplace_back(std::string(testing::loopback_text(address)) + " " + target,
                             testing::exchange_as_user(
                                 address, port, kNobody,
                                 "GET " + target + " HTTP/1.1\r\n" + "Host: localhost\r\n\r\n"));
      }
    }
    send_redirect(url);
  });
  auto result = sign_in("SALESFORCE", browser);
  browser.join();
  for (const auto& [what, answer] : foreign) {
    if (!answer) GTEST_SKIP() << "cannot become uid " << kNobody << " here";
    EXPECT_EQ(testing::answer_status(*answer), 403) << what << ": " << *answer;
  }
  expect_signed_in_with_users_code(result, redirects);
}

// The loopback addresses that this machine can listen on.
std::vector<Loopback> loopback_addresses() {
  std::vector<Loopback> addresses = {Loopback::kIpv4};
  if (testing::ipv6_loopback_available()) addresses.push_back(Loopback::kIpv6);
  return addresses;
}

// Another account floods the listener with wrong redirects, each sent and closed at once, over
// both loopback addresses, and the listener takes them only once their closes have been
// acknowledged, as a busy listener would; by then the kernel lists each closed socket with uid 0.
// When this user is root they must still be refused, and the user's own redirect that follows
// completes the sign-in.
TEST_F(SignInTest, AnotherUsersClosedConnectionsDoNotEndTheSignIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  constexpr uid_t kNobody = 65534;
  constexpr int kRounds = 30;  // for each address; the listener's queue takes them all
  token.serve("POST", "/token", 200,
              R"({"access_token":"at","refresh_token":"rt","instance_url":"https://i"})",
              "application/json");
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=users-code&state=" + state};
  });
  auto send_redirect = redirects.visit();
  std::vector<std::optional<int>> sent;
  FakeBrowser browser([&](const std::string& url) {
    for (const Loopback address : loopback_addresses()) {
      sent.push_back(testing::send_and_leave_as_user(
          address, port, kNobody,
          "GET /oauth/callback?code=x&state=wrong HTTP/1.1\r\nHost: localhost\r\n\r\n", kRounds,
          testing::Leaving::kClose, /*hold_accepts=*/true));
    }
    send_redirect(url);
  });
  ::testing::internal::CaptureStderr();
  auto result = sign_in("SALESFORCE", browser);
  browser.join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  int refused = 0;
  for (const std::optional<int>& each : sent) {
    if (!each) GTEST_SKIP() << "cannot become uid " << kNobody << " here";
    EXPECT_EQ(*each, kRounds);
    refused += *each;
  }
  expect_signed_in_with_users_code(result, redirects);
  // Each was refused as a connection of no known owner; a few lines tell of all of them.
  const testing::RefusalLines found = testing::refusal_lines(printed, kListenerOwnerUnknownPrefix);
  EXPECT_LE(found.lines, 3u) << printed;
  EXPECT_EQ(found.refusals, refused) << printed;
}

// "localhost" may reach the listener on either loopback address: [::1] is served on the same
// port, and where another program holds [::1] on that port the sign-in fails before the browser
// opens, as it does for 127.0.0.1.
TEST_F(SignInTest, LocalhostIsServedOnBothLoopbackAddresses) {
  if (!testing::ipv6_loopback_available()) GTEST_SKIP() << "this machine cannot bind [::1]";
  struct Case {
    const char* name;
    std::function<int(std::uint16_t port)> hold;  // a socket that takes [::1] first, or nothing
    std::string error;                            // empty: the sign-in completes over [::1]
  };
  const auto holder = [](bool listening) {
    return [listening](std::uint16_t held_port) {
      const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      address.sin6_port = htons(held_port);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      if (listening) {
        EXPECT_EQ(::listen(fd, 4), 0);
      }
      return fd;
    };
  };
  const std::string taken = "bind loopback failed: Address already in use (os error 98)";
  const std::vector<Case> cases = {
      {"[::1] free", nullptr, ""},
      {"[::1] held by a listening socket", holder(true), taken},
      {"[::1] bound by a socket that does not listen", holder(false), taken},
  };
  token.serve("POST", "/token", 200,
              R"({"access_token":"at","refresh_token":"rt","instance_url":"https://i"})",
              "application/json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A port of its own for each case: the connections of an earlier one linger on theirs.
    port = StandInServer::closed_port();
    vars["LOOPBACK_PORT"] = std::to_string(port);
    const int held = c.hold ? c.hold(static_cast<std::uint16_t>(port)) : -1;
    std::string page;
    FakeBrowser browser([&](const std::string& url) {
      page = testing::exchange(Loopback::kIpv6, port,
                               "GET /oauth/callback?code=c&state=" + url_param(url, "state") +
                                   " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                   "\r\n\r\n");
    });
    auto result = sign_in("SALESFORCE", browser, std::chrono::seconds(5));
    browser.join();
    if (held >= 0) ::close(held);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(testing::answer_status(page), 200) << page;
      EXPECT_EQ(testing::answer_body(page), kAuthCompleteBody);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(browser.urls().empty());
    }
  }
}

// While one sign-in waits for its browser, a second is refused at once; the first goes on.
TEST_F(SignInTest, SignInConcurrencySecondSignInIsRefusedWhileOneWaits) {
  token.serve("POST", "/token", 200,
              R"({"access_token":"at","refresh_token":"rt","instance_url":"https://i"})",
              "application/json");
  std::optional<Result<CrmToken>> second;
  milliseconds second_took{};
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=c&state=" + state};
  });
  auto send_redirect = redirects.visit();
  FakeBrowser browser([&](const std::string& url) {
    FakeBrowser other([](const std::string&) {});
    const auto started = std::chrono::steady_clock::now();
    second = sign_in("HUBSPOT", other, std::chrono::seconds(30));
    second_took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    send_redirect(url);
  });
  auto first = sign_in("SALESFORCE", browser);
  browser.join();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->access_token, "at");
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error(), "A CRM sign-in is already in progress");
  EXPECT_LT(second_took, std::chrono::seconds(5));
}

// Requests after the first one are answered 500 and change nothing.
TEST(CrmLoopbackListenerConcurrency, OnlyTheFirstRequestCounts) {
  auto listener = LoopbackListener::open(0, "s");
  ASSERT_TRUE(listener.ok()) << listener.error();
  const int port = (*listener)->port();
  EXPECT_EQ(testing::send_raw_request(port, "GET", "/cb?code=one&state=s", {}).status, 200);
  RawAnswer later = testing::send_raw_request(port, "GET", "/cb?code=two&state=s", {});
  EXPECT_EQ(later.status, 500);
  EXPECT_EQ(later.body, "");
  auto code = (*listener)->wait_for_code(milliseconds(100));
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, "one");
  // A request line without a target is refused without counting as the redirect.
  auto fresh = LoopbackListener::open(0, "s");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(testing::send_raw_request((*fresh)->port(), "GET", "", {}).status, 400);
  EXPECT_EQ(testing::send_raw_request((*fresh)->port(), "GET", "/?code=x&state=s", {}).status, 200);
  auto second = (*fresh)->wait_for_code(milliseconds(100));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, "x");
}

std::string redirect_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Connections that send nothing, or only the start of a head, hold the redirect back by nothing,
// below the connection limit and above it (where the oldest make room).
TEST(CrmLoopbackListenerConcurrency, IdleAndSlowConnectionsDoNotHoldBackTheRedirect) {
  constexpr std::size_t kSlow = 10;  // of the connections, these send part of a head
  for (const std::size_t count : {std::size_t{200}, kListenerMaxConnections + 20}) {
    SCOPED_TRACE(std::to_string(count) + " idle connections");
    auto listener = LoopbackListener::open(0, "s");
    ASSERT_TRUE(listener.ok()) << listener.error();
    const int port = (*listener)->port();
    const bool both = (*listener)->serves_ipv6();
    std::vector<int> idle;
    for (std::size_t i = 0; i < count; ++i) {
      const int fd =
          testing::connect_to(both && i % 2 == 1 ? Loopback::kIpv6 : Loopback::kIpv4, port);
      ASSERT_GE(fd, 0) << "connection " << i;
      idle.push_back(fd);
      if (i < kSlow) {
        const std::string part = "GET /cb?code=slow&state=s HTTP/1.1\r\nHost: loc";
        ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(part.size()));
      }
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string page =
        testing::exchange(Loopback::kIpv4, port, redirect_request("/cb?code=c&state=s"));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(testing::answer_status(page), 200) << page;
    EXPECT_LT(took, std::chrono::seconds(1));
    auto code = (*listener)->wait_for_code(std::chrono::seconds(1));
    ASSERT_TRUE(code.ok()) << code.error();
    EXPECT_EQ(*code, "c");

    // Above the limit the listener closes as many of the idle ones as it has to, and no more:
    // the redirect's own connection may have taken one more place. The listener may still be
    // accepting the last idle ones, so their count is awaited for a moment.
    const std::size_t over = count > kListenerMaxConnections ? count - kListenerMaxConnections : 0;
    std::vector<bool> closed_by_listener(idle.size(), false);
    std::size_t closed = 0;
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      for (std::size_t i = 0; i < idle.size(); ++i) {
        char byte = 0;
        if (!closed_by_listener[i] && ::recv(idle[i], &byte, 1, MSG_DONTWAIT) == 0) {
          closed_by_listener[i] = true;
          ++closed;
        }
      }
    } while (closed < over && std::chrono::steady_clock::now() < settle_until);
    for (const int fd : idle) ::close(fd);
    EXPECT_GE(closed, over);
    EXPECT_LE(closed, over + 1);
  }
}

// Each connection that was reset before the listener could look at it used to print a line of
// its own, so any account could fill the user's standard error. Now the first is printed, then at
// most one line a second with the count, and the rest when the listener closes.
TEST(CrmLoopbackListenerConcurrency, ManyResetConnectionsPrintAFewLines) {
  constexpr int kRounds = 100;  // for each address; the listener's queue takes them all
  auto listener = LoopbackListener::open(0, "s");
  ASSERT_TRUE(listener.ok()) << listener.error();
  const int port = (*listener)->port();
  ::testing::internal::CaptureStderr();
  std::vector<std::optional<int>> made;
  for (const Loopback address : loopback_addresses()) {
    made.push_back(testing::send_and_leave_as_user(address, port, std::nullopt, "", kRounds,
                                                   testing::Leaving::kReset,
                                                   /*hold_accepts=*/true));
  }
  const std::string page =
      testing::exchange(Loopback::kIpv4, port, redirect_request("/cb?code=c&state=s"));
  listener->reset();  // the listener closes and reports what it has not reported yet
  const std::string printed = ::testing::internal::GetCapturedStderr();
  int refused = 0;
  for (const std::optional<int>& each : made) {
    EXPECT_EQ(each, kRounds);
    refused += each.value_or(0);
  }
  EXPECT_EQ(testing::answer_status(page), 200) << page;
  const testing::RefusalLines found = testing::refusal_lines(printed, kListenerOwnerUnknownPrefix);
  EXPECT_LE(found.lines, 3u) << printed;
  EXPECT_EQ(found.refusals, refused) << printed;
}

// The count of a burst is printed about a second after the burst's first line while the sign-in
// still waits, though no further refusal comes.
TEST(CrmLoopbackListenerConcurrency, ABurstsCountIsPrintedWithoutAnotherRefusal) {
  constexpr int kRounds = 5;
  auto listener = LoopbackListener::open(0, "s");
  ASSERT_TRUE(listener.ok()) << listener.error();
  ::testing::internal::CaptureStderr();
  const std::optional<int> made =
      testing::send_and_leave_as_user(Loopback::kIpv4, (*listener)->port(), std::nullopt, "",
                                      kRounds, testing::Leaving::kReset, /*hold_accepts=*/true);
  std::this_thread::sleep_for(kRefusalLineInterval + milliseconds(700));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(made, kRounds);
  const testing::RefusalLines found = testing::refusal_lines(printed, kListenerOwnerUnknownPrefix);
  EXPECT_EQ(found.lines, 2u) << printed;
  EXPECT_EQ(found.refusals, kRounds) << printed;
}

// The browser's page and the command's outcome agree: a redirect is told that the sign-in
// completed exactly when the wait takes its code, however close to the wait's end it arrives.
TEST(CrmLoopbackListenerConcurrency, BrowserIsToldOfCompletionOnlyWhenTheWaitTakesTheCode) {
  auto late = LoopbackListener::open(0, "s");
  ASSERT_TRUE(late.ok()) << late.error();
  auto gave_up = (*late)->wait_for_code(milliseconds(20));
  ASSERT_FALSE(gave_up.ok());
  const std::string page =
      testing::exchange(Loopback::kIpv4, (*late)->port(), redirect_request("/cb?code=c&state=s"));
  EXPECT_EQ(testing::answer_status(page), 500) << page;
  EXPECT_EQ(testing::answer_body(page), kLateRedirectBody);

  constexpr int kRounds = 40;
  int completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto listener = LoopbackListener::open(0, "s");
    ASSERT_TRUE(listener.ok()) << listener.error();
    const int port = (*listener)->port();
    std::string answer;
    std::thread browser([&] {
      // Around the wait's end: some rounds before it, some after.
      std::this_thread::sleep_for(std::chrono::microseconds(9'000 + round * 50));
      answer = testing::exchange(Loopback::kIpv4, port, redirect_request("/cb?code=c&state=s"));
    });
    auto code = (*listener)->wait_for_code(milliseconds(10));
    browser.join();
    const bool told_complete = testing::answer_body(answer) == kAuthCompleteBody;
    EXPECT_EQ(told_complete, code.ok()) << "round " << round << ": " << answer;
    if (code.ok()) ++completed;
  }
  std::cout << completed << " of " << kRounds << " redirects came in time\n";
}

// On a machine without IPv6 (here a network namespace of this test's own, whose loopback device
// has IPv6 switched off) the listener serves 127.0.0.1 alone and says why.
TEST(CrmLoopbackListenerConcurrency, GoesOnWithIpv4AloneWhereTheMachineHasNoIpv6) {
  struct Outcome {
    std::string skipped;
    std::string printed;
    bool opened = false;
    std::string open_error;
    bool serves_ipv6 = true;
    std::string page;
    std::optional<Result<std::string>> code;
  } outcome;
  // Network namespaces belong to threads: only this thread, the listener's loop that it starts
  // and the client it runs leave the machine's network.
  std::thread isolated([&outcome] {
    if (::unshare(CLONE_NEWNET) != 0) {
      outcome.skipped = "no network namespace of its own here: " + std::string(strerror(errno));
      return;
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &lo) == 0 &&
                    (lo.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &lo) == 0);
    if (control >= 0) ::close(control);
    std::ofstream switch_off("/proc/sys/net/ipv6/conf/lo/disable_ipv6");
    switch_off << "1\n";
    switch_off.close();
    if (!up || !switch_off) {
      outcome.skipped = "cannot switch off IPv6 on the loopback device of a namespace here";
      return;
    }
    ::testing::internal::CaptureStderr();
    auto listener = LoopbackListener::open(0, "s");
    outcome.printed = ::testing::internal::GetCapturedStderr();
    if (!listener.ok()) {
      outcome.open_error = listener.error();
      return;
    }
    outcome.opened = true;
    outcome.serves_ipv6 = (*listener)->serves_ipv6();
    outcome.page = testing::exchange(Loopback::kIpv4, (*listener)->port(),
                                     redirect_request("/cb?code=c&state=s"));
    outcome.code = (*listener)->wait_for_code(std::chrono::seconds(1));
  });
  isolated.join();
  if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;
  ASSERT_TRUE(outcome.opened) << outcome.open_error;
  EXPECT_FALSE(outcome.serves_ipv6);
  EXPECT_EQ(outcome.printed,
            std::string(kListenerNoIpv6Prefix) + "Cannot assign requested address (os error 99)\n");
  EXPECT_EQ(testing::answer_status(outcome.page), 200) << outcome.page;
  ASSERT_TRUE(outcome.code && outcome.code->ok());
  EXPECT_EQ(**outcome.code, "c");
}

// The command's own wiring: settings, the application's environment and its ".env" file, and
// the application's launcher as browser.
TEST(CrmAuthorizeCommand, SignsInWithTheApplicationsSettingsAndEnvFile) {
  testing::TempDir dir;
  App app = testing::make_test_app(dir.path());
  // The application's CRM environment lives as long as the process, and what a ".env" file once
  // added stays in it; this test's file must be the first one it sees.
  if (crm_environment(app).get("SF_TOKEN_URL")) {
    GTEST_SKIP() << "the CRM environment of this process was already loaded";
  }
  StandInServer tokens;
  tokens.serve("POST", "/token", 200,
               R"({"access_token":"at","refresh_token":"rt","instance_url":"https://i"})",
               "application/json");
  const int port = StandInServer::closed_port();
  {
    std::ofstream env_file(dir.path() / "bin" / "resources" / ".env");
    env_file << "LOOPBACK_PORT=" << port << "\nSF_SCOPES=api\n"
             << "SF_AUTH_URL=https://login.example.test/authorize\n"
             << "SF_TOKEN_URL=" << tokens.url("/token") << "\n";
  }
  auto unset = crm_authorize_impl("SALESFORCE", app);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error(), "Salesforce client ID not set in config");

  ASSERT_TRUE(config::save_salesforce_client_id(app, "from-settings").ok());
  Redirects redirects(port, [](const std::string& state) {
    return std::vector<std::string>{"/oauth/callback?code=c&state=" + state};
  });
  auto browser = std::make_shared<FakeBrowser>(redirects.visit());
  app.launcher = browser;
  auto token = crm_authorize_impl("SALESFORCE", app);
  browser->join();
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_EQ(dump_json(to_json(*token)),
            R"({"access_token":"at","refresh_token":"rt","base_url":"https://i"})");
  ASSERT_EQ(tokens.requests().size(), 1u);
  EXPECT_NE(tokens.requests()[0].body.find("&client_id=from-settings&"), std::string::npos);
}

}  // namespace
}  // namespace kiv::crm
