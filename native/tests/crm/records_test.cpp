// Record creation against a local REST stand-in: the path and body each CRM receives, the
// headers, the URL joining, the answers and their errors, and what is refused before sending.
#include "crm/records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "crm/crm.h"
#include "crm/providers.h"
#include "crm/signin.h"
#include "support/stand_in_server.h"

namespace kiv::crm {
namespace {

using kiv::testing::ScriptedServer;
using kiv::testing::StandInServer;
using namespace std::chrono;

// Expected headers spell this text out again, and the leak checks search errors and printed output
// for it, so it must not occur in other fields or expected texts.
constexpr const char* kToken = "tok-123";
// Compared as text with the returned value, which shows that the answer is the response body
// itself and not an id taken out of it.
constexpr const char* kCreated = R"({"id":"rec-1","success":true})";

// Every field set, so each row below also shows which fields its object type leaves out.
CreateRecordArgs full_args(const std::string& provider, const std::string& object_type,
                           const std::string& base_url) {
  CreateRecordArgs a;
  a.provider_name = provider;
  a.access_token = kToken;
  a.base_url = base_url;
  a.object_type = object_type;
  a.first_name = "Ada";
  // The literal is split because a hex escape takes in every hex digit that follows: in one piece,
  // the b of "bke" would join \xBC and overflow a byte. C3 BC is ü in UTF-8.
  a.last_name =
      "L\xC3\xBC"
      "bke";
  a.email = "ada@example.com";
  a.subject = "Intro \"call\"";
  a.description = "Met at the fair";
  // One-digit month and day on purpose: CloseDate and ActivityDate come out as 2024-01-05, while
  // an event's StartDateTime keeps 2024-1-5 as given.
  a.start_date_time = "2024-1-5";
  a.end_date_time = "2024-01-05T11:00:00Z";
  a.location = "Room 4";
  a.duration_in_minutes = 45;
  // Appears in no expected body, so a row fails if some object type starts sending it.
  a.event_type = "Meeting";
  a.is_all_day_event = true;
  return a;
}

CrmProvider provider_row(const std::string& name) {
  // ASSERT macros need a function returning void, so a missing row is recorded with EXPECT and an
  // empty provider is returned. The test goes on and usually fails again further down.
  auto row = find_crm_provider(name);
  EXPECT_TRUE(row.ok()) << name;
  return row.value_or(CrmProvider{});
}

struct PostCase {
  std::string provider;
  std::string object_type;
  std::string path;
  std::string body;
  std::string authorization;
  // nullopt means the Accept header is not checked for that row; it does not demand that the
  // header is absent.
  std::optional<std::string> accept;
};

TEST(CrmRecordsTest, EachProviderAndObjectTypePostsItsBodyToItsPath) {
  const std::string sf = "/services/data/v61.0/sobjects/";
  // Body of the rows that fall back to a contact. They share the path of an exact "Contact" but
  // not its body, which also carries Department, Description, Phone and Title, so the two need
  // separate texts.
  const std::string contact = R"({"Email":"ada@example.com","FirstName":"Ada","LastName":"Lübke"})";
  // Bodies are compared byte for byte, so key order and number format count: keys are sorted,
  // Amount is 500.0 and Probability is 20. A lead's Company is the first and last name joined by a
  // space, "Ada Lübke"; its subject is not sent.
  const std::vector<PostCase> cases = {
      {"SALESFORCE", "Lead", sf + "Lead",
       R"({"Company":"Ada Lübke","Description":"Met at the fair","Email":"ada@example.com",)"
       R"("FirstName":"Ada","LastName":"Lübke","LeadSource":"Web","Status":"Open - Not Contacted"})",
       "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "Contact", sf + "Contact",
       R"({"Department":"2024-01-05T11:00:00Z","Description":"Met at the fair",)"
       R"("Email":"ada@example.com","FirstName":"Ada","LastName":"Lübke",)"
       R"("Phone":"Intro \"call\"","Title":"2024-1-5"})",
       "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "Opportunity", sf + "Opportunity",
       R"({"Amount":500.0,"CloseDate":"2024-01-05","Description":"Met at the fair",)"
       R"("Name":"Intro \"call\"","Probability":20,"StageName":"Prospecting",)"
       R"("Type":"New Business"})",
       "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "Case", sf + "Case",
       R"({"Description":"Met at the fair","Origin":"Email","Priority":"Medium",)"
       R"("Status":"New","Subject":"Intro \"call\""})",
       "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "Task", sf + "Task",
       R"({"ActivityDate":"2024-01-05","Description":"Met at the fair","Priority":"Normal",)"
       R"("Status":"In Progress","Subject":"Intro \"call\""})",
       "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "Event", sf + "Event",
       R"({"Description":"Met at the fair","DurationInMinutes":45,)"
       R"("EndDateTime":"2024-01-05T11:00:00Z","IsAllDayEvent":true,"Location":"Room 4",)"
       R"("StartDateTime":"2024-1-5","Subject":"Intro \"call\""})",
       "Bearer tok-123", std::nullopt},
      // Object types are matched exactly; anything else is a contact.
      {"SALESFORCE", "Account", sf + "Contact", contact, "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "lead", sf + "Contact", contact, "Bearer tok-123", std::nullopt},
      {"SALESFORCE", "", sf + "Contact", contact, "Bearer tok-123", std::nullopt},
      // The other CRMs ignore the object type.
      {"HUBSPOT", "Lead", "/crm/v3/objects/contacts",
       R"({"properties":{"email":"ada@example.com","firstname":"Ada","lastname":"Lübke"}})",
       "Bearer tok-123", std::nullopt},
      {"ZOHO", "Opportunity", "/crm/v2/Contacts",
       R"({"data":[{"Email":"ada@example.com","First_Name":"Ada","Last_Name":"Lübke"}]})",
       "Zoho-oauthtoken tok-123", std::nullopt},
      {"DYNAMICS", "Contact", "/api/data/v9.2/contacts",
       R"({"emailaddress1":"ada@example.com","firstname":"Ada","lastname":"Lübke"})",
       "Bearer tok-123", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.object_type);
    // A new server for each row keeps the request list down to that row's own POST, which the size
    // check and index 0 below rely on.
    StandInServer server;
    server.serve("POST", c.path, 201, kCreated, "application/json");
    auto answer = crm_create_contact_impl(full_args(c.provider, c.object_type, server.url()));
    // Must be fatal: the next line dereferences the answer, which holds no value after a failure.
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, kCreated);
    // Held in a local variable so that the reference taken from it below stays valid.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("Authorization"), c.authorization);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    if (c.accept) {
      EXPECT_EQ(sent.header("Accept"), *c.accept);
    }
  }
}

TEST(CrmRecordsTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  StandInServer server;
  // "ok" is not JSON and still has to come back as a success, and a plain 200 counts as well as
  // the 201 used above.
  server.serve("POST", "/crm/v3/objects/contacts", 200, "ok");
  for (const std::string suffix : {"", "/", "///"}) {
    auto answer = crm_create_contact_impl(full_args("HUBSPOT", "", server.url() + suffix));
    ASSERT_TRUE(answer.ok()) << suffix << ": " << answer.error();
  }
  for (const auto& sent : server.requests()) EXPECT_EQ(sent.target, "/crm/v3/objects/contacts");
  // The loop above would also pass on an empty list; the count proves that the three suffixes each
  // led to one request.
  EXPECT_EQ(server.requests().size(), 3u);

  // Only slashes go; a base with a path keeps it, and other trailing characters stay.
  EXPECT_EQ(crm_record_url("https://crm.test/api//", "/x"), "https://crm.test/api/x");
  EXPECT_EQ(crm_record_url("https://crm.test/ ", "/x"), "https://crm.test/ /x");
  // Joining does not judge the base. An empty one simply yields the path, and it is
  // crm_create_contact_impl that refuses it as not absolute.
  EXPECT_EQ(crm_record_url("", "/x"), "/x");
  EXPECT_EQ(crm_record_url("///", "/x"), "/x");
}

TEST(CrmRecordsTest, AnswersAndHttpErrorsCarryTheBody) {
  StandInServer server;
  const std::string path = "/services/data/v61.0/sobjects/Case";
  // HTTP errors begin with this full URL, followed by the status, its reason phrase and the
  // decoded body.
  const std::string url = server.url(path);
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    bool ok;
    // The returned body when ok is true, otherwise the whole error text.
    std::string expected;
  };
  // An empty 201 is a success with an empty answer. Bodies are turned into UTF-8: the declared
  // ISO-8859-1 makes E9 into C3 A9, and the invalid byte FF becomes EF BF BD, the replacement
  // character. A status without a known phrase, 599, still yields a complete error line.
  const std::vector<Case> cases = {
      {201, "", "application/json", true, ""},
      {200, "caf\xE9", "text/plain; charset=ISO-8859-1", true, "caf\xC3\xA9"},
      {200, "bad \xFF byte", "application/json", true, "bad \xEF\xBF\xBD byte"},
      {400, R"([{"message":"Required fields are missing: [Subject]"}])", "application/json", false,
       url + R"( -> HTTP 400 Bad Request: [{"message":"Required fields are missing: [Subject]"}])"},
      {401, "Session expired", "text/plain", false,
       url + " -> HTTP 401 Unauthorized: Session expired"},
      {599, "odd", "text/plain", false, url + " -> HTTP 599 <unknown status code>: odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // One server runs through the table, so serving the same path again has to replace the answer
    // of the row before.
    server.serve("POST", path, c.status, c.body, c.content_type);
    auto answer = crm_create_contact_impl(full_args("SALESFORCE", "Case", server.url()));
    // Fatal because the next line picks value or error by c.ok, which is valid only when the
    // answer's own state agrees. The message reads whichever side is present.
    ASSERT_EQ(answer.ok(), c.ok) << (answer.ok() ? *answer : answer.error());
    EXPECT_EQ(c.ok ? *answer : answer.error(), c.expected);
  }
}

TEST(CrmRecordsTest, ABodyThatBreaksOffCountsAsEmpty) {
  StandInServer server;
  const std::string path = "/api/data/v9.2/contacts";
  // Atomic because this thread changes it between the two calls while the handler reads it on
  // another.
  std::atomic<int> status = 200;  // read on the server's thread
  server.on("POST", path, [&status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    // Announces 100 bytes, sends 7 and drops the connection.
    res.set_content_provider(100, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               // Returning false makes httplib give up on the response, so the
                               // client sees the connection end 93 bytes early.
                               sink.write("partial", 7);
                               return false;
                             });
  });
  // The status line arrived whole, so a 200 stays a success; the seven bytes that came through are
  // dropped and not handed back as half an answer.
  auto answer = crm_create_contact_impl(full_args("DYNAMICS", "", server.url()));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "");

  // With an error status the same break leaves the error text ending right after the colon and
  // space.
  status = 500;
  answer = crm_create_contact_impl(full_args("DYNAMICS", "", server.url()));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), server.url(path) + " -> HTTP 500 Internal Server Error: ");
}

TEST(CrmRecordsTest, FailedExchangesNameTheUrl) {
  // Nothing listens on this port, so the connection fails and there is no status to report. The
  // error then gives the joined URL without a cause.
  const std::string base = "http://127.0.0.1:" + std::to_string(StandInServer::closed_port());
  auto answer = crm_create_contact_impl(full_args("ZOHO", "", base));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "error sending request for url (" + base + "/crm/v2/Contacts)");

  // Answers that are no answer fail the exchange like a lost connection: none of them is a
  // redirect, and a conflicting length must not be read as a record that was created.
  const std::string big(200 * 1024, 'a');
  // In the last fault the body is 2 + 1048576 bytes, which matches neither length. Trusting 2
  // would read "{}" as a created record; trusting 70000000 would see a body that breaks off, which
  // counts as an empty success under the test above.
  const std::pair<const char*, std::string> faults[] = {
      {"a 200 KB header line",
       "HTTP/1.1 201 Created\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\n{}"},
      {"no status line", "hello, this is no status line\n"},
      {"a four-digit status", "HTTP/1.1 1000 Odd\r\nContent-Length: 2\r\n\r\n{}"},
      {"conflicting lengths",
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nContent-Length: 70000000\r\n\r\n{}" +
           std::string(1024 * 1024, ' ')},
  };
  for (const auto& [what, raw] : faults) {
    SCOPED_TRACE(what);
    // Sends the raw bytes as they are, since these faults cannot be expressed as a regular httplib
    // response.
    ScriptedServer server(raw, ScriptedServer::After::kClose);
    answer = crm_create_contact_impl(full_args("ZOHO", "", server.url()));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(),
              "error sending request for url (" + server.url("/crm/v2/Contacts") + ")");
    // Exactly one request: a failed exchange must not be repeated, because a second POST could
    // create the record twice. Here requests() is a count, not a list.
    EXPECT_EQ(server.requests(), 1);
  }
}

// A redirected POST would be sent again as a GET without its body, and that GET's answer taken
// for the record's; with another host the token would be dropped too. The redirect is the answer.
TEST(CrmRecordsTest, ARedirectIsTheAnswerNotARecordCreated) {
  const std::string path = "/crm/v3/objects/contacts";
  // Clients commonly turn 301, 302 and 303 into a GET, while 307 and 308 repeat the POST with its
  // body. Neither may happen here.
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    StandInServer server;
    // The target answers with 200, so a client that followed a redirect turned into a GET would
    // report success and fail the check on ok().
    server.serve("GET", "/created", 200, "[]", "application/json");
    server.on("POST", path, [&server, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", server.url("/created"));
      res.set_content("moved", "text/plain");
    });
    auto answer = crm_create_contact_impl(full_args("HUBSPOT", "", server.url()));
    ASSERT_FALSE(answer.ok());
    // http_status_text supplies the number together with the phrase, so 302 reads "HTTP 302 Found:
    // moved".
    EXPECT_EQ(answer.error(),
              server.url(path) + " -> HTTP " + http_status_text(status) + ": moved");
    // One request, on the original path, shows that Location was not visited even if the reported
    // error looks right.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, path);
  }
}

// The token exchange is a POST as well: a redirect is the token endpoint's answer, an error.
TEST(CrmRecordsTest, ARedirectedTokenExchangeIsATokenError) {
  StandInServer server;
  // Following the redirect would find a plausible pair of tokens here, so the exchange would
  // wrongly pass as a success.
  server.serve("GET", "/created", 200, R"({"access_token":"at","refresh_token":"rt"})");
  server.on("POST", "/token", [&server](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", server.url("/created"));
    res.set_content("moved", "text/plain");
  });
  auto answer = request_crm_token(server.url("/token"), "code", "id", "http://localhost/cb", "v");
  ASSERT_FALSE(answer.ok());
  // Token errors have a format of their own: status and body, but no URL as in the record errors.
  EXPECT_EQ(answer.error(), "Token error 302 Found: moved");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/token");
}

TEST(CrmRecordsTest, BadInputIsRefusedBeforeAnyRequest) {
  StandInServer server;
  // Served so that a request slipping past the checks would succeed and be noticed, instead of
  // failing for some other reason.
  server.serve("POST", "/crm/v3/objects/contacts", 201, kCreated);
  const std::string contacts = "/crm/v3/objects/contacts";
  struct Case {
    std::string provider;
    std::string base_url;
    std::string token;
    std::string expected;
  };
  // Provider names match exactly, with no change of case and no trimming. The token with a NUL is
  // built with an explicit length of 6, since the literal alone would end after "tok". Plain http
  // to a loopback server is accepted throughout these tests, but ftp to loopback is refused like
  // http to another host.
  const std::vector<Case> cases = {
      {"salesforce", server.url(), kToken, "Unknown provider"},
      {"Salesforce", server.url(), kToken, "Unknown provider"},
      {"HUBSPOT ", server.url(), kToken, "Unknown provider"},
      {"SF", server.url(), kToken, "Unknown provider"},
      {"", server.url(), kToken, "Unknown provider"},
      {"HUBSPOT", "", kToken, kNotAbsoluteUrlText},
      {"HUBSPOT", "crm.test", kToken, kNotAbsoluteUrlText},
      {"HUBSPOT", server.url() + "\r\nX-Injected: 1", kToken, kBaseUrlControlText},
      {"HUBSPOT", server.url() + "/\t", kToken, kBaseUrlControlText},
      {"HUBSPOT", server.url(), "tok\r\nX-Injected: 1", kTokenControlText},
      {"HUBSPOT", server.url(), std::string("tok\0en", 6), kTokenControlText},
      {"HUBSPOT", server.url(), "tok\x7F", kTokenControlText},
      // Plain http leaves this machine only over TLS; nothing here reaches the network.
      {"HUBSPOT", "http://crm.example.com", kToken,
       "builder error for url (http://crm.example.com" + contacts + "): " + kNotHttpsText},
      {"HUBSPOT", "http://10.0.0.1:8080/", kToken,
       "builder error for url (http://10.0.0.1:8080" + contacts + "): " + kNotHttpsText},
      {"HUBSPOT", "ftp://127.0.0.1", kToken,
       "builder error for url (ftp://127.0.0.1" + contacts + "): " + kNotHttpsText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " | " + c.base_url);
    // "Lead" is a type that prints a line for Salesforce, so an unknown provider taken for
    // Salesforce would show up in the captured output.
    CreateRecordArgs a = full_args(c.provider, "Lead", c.base_url);
    a.access_token = c.token;
    ::testing::internal::CaptureStdout();
    auto answer = crm_create_contact_impl(a);
    // Fetched before the assertions, because a fatal one returns from the test and would leave
    // stdout captured.
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.expected);
    // Also covers the tokens refused for their control characters: the error may say what is wrong
    // but must not quote the value.
    EXPECT_EQ(answer.error().find(c.token), std::string::npos) << "the token leaked";
    // An unknown provider is refused before the body is built, and building is what prints. The
    // other refusals make no promise here about output.
    if (c.expected == "Unknown provider") {
      EXPECT_EQ(printed, "");
    }
  }
  // Checked once for the whole table, as the rows share the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(CrmRecordsTest, ALeadPrintsItsLineEvenWhenSendingFails) {
  const std::string base = "http://127.0.0.1:" + std::to_string(StandInServer::closed_port());
  CreateRecordArgs a = full_args("SALESFORCE", "Lead", base);
  ::testing::internal::CaptureStdout();
  auto answer = crm_create_contact_impl(a);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(answer.ok());
  // The line is written while the body is built, before the connection fails, so it records an
  // attempt and not a created record. Its Name is the subject, not the person's name.
  EXPECT_EQ(printed,
            "Creating Lead with Name: 'Intro \"call\"', Description: 'Met at the fair', "
            "Email: 'ada@example.com'\n");
  EXPECT_EQ(printed.find(kToken), std::string::npos);
}

// The rules for empty arguments, checked on the body builder with a fixed "today".
TEST(CrmRecordsTest, EmptyArgumentsFollowEachObjectTypesRules) {
  // A fixed day makes the dates filled in for an empty start date predictable: CloseDate and
  // ActivityDate become 2025-03-09.
  const sys_days today = sys_days{2025y / March / 9};
  CreateRecordArgs empty;
  CreateRecordArgs last_only;
  // Company falls back to "Unknown Company" only when both names are empty. With just a last name
  // the joining space remains, giving " Lübke". The printed Name still reads 'New Lead', as it
  // depends on the subject.
  last_only.last_name = "Lübke";
  CreateRecordArgs event;
  // A negative duration is passed on unchanged. End and location are left unset and become null,
  // whereas the start, also unset, becomes an empty string.
  event.duration_in_minutes = -15;
  struct Case {
    std::string object_type;
    CreateRecordArgs args;
    std::string body;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"Lead", empty,
       R"({"Company":"Unknown Company","Description":"Lead created from CRM integration",)"
       R"("Email":"","FirstName":"","LastName":"","LeadSource":"Web",)"
       R"("Status":"Open - Not Contacted"})",
       "Creating Lead with Name: 'New Lead', Description: 'Lead created from CRM integration', "
       "Email: ''\n"},
      {"Lead", last_only,
       R"({"Company":" Lübke","Description":"Lead created from CRM integration",)"
       R"("Email":"","FirstName":"","LastName":"Lübke","LeadSource":"Web",)"
       R"("Status":"Open - Not Contacted"})",
       "Creating Lead with Name: 'New Lead', Description: 'Lead created from CRM integration', "
       "Email: ''\n"},
      {"Contact", empty, R"({"Email":"","FirstName":"","LastName":""})", ""},
      {"Opportunity", empty,
       R"({"Amount":500.0,"CloseDate":"2025-03-09",)"
       R"("Description":"Opportunity created from CRM integration","Name":"New Opportunity",)"
       R"("Probability":20,"StageName":"Prospecting","Type":"New Business"})",
       "Creating Opportunity with Name: 'New Opportunity', Description: 'Opportunity created "
       "from CRM integration', CloseDate: '2025-03-09'\n"},
      {"Case", empty,
       R"({"Description":"","Origin":"Email","Priority":"Medium","Status":"New","Subject":""})",
       ""},
      {"Task", empty,
       R"({"ActivityDate":"2025-03-09","Description":"","Priority":"Normal",)"
       R"("Status":"In Progress","Subject":""})",
       ""},
      {"Event", event,
       R"({"Description":"","DurationInMinutes":-15,"EndDateTime":null,"IsAllDayEvent":false,)"
       R"("Location":null,"StartDateTime":"","Subject":""})",
       ""},
  };
  const CrmProvider salesforce = provider_row("SALESFORCE");
  // Copied, not referenced, because the object type is written into the row's arguments below.
  for (auto c : cases) {
    SCOPED_TRACE(c.object_type);
    c.args.object_type = c.object_type;
    // The builder writes to the stream it is given, so its output can be compared without
    // capturing stdout.
    std::ostringstream log;
    auto body = crm_record_body(salesforce, c.args, log, today);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(dump_json(*body), c.body);
    EXPECT_EQ(log.str(), c.printed);
  }

  // Only the name differs from the Salesforce row, which shows that the body is chosen by name. An
  // unknown one yields no body at all.
  CrmProvider unknown = salesforce;
  unknown.name = "PIPEDRIVE";
  std::ostringstream log;
  EXPECT_FALSE(crm_record_body(unknown, empty, log, today).has_value());
}

// The fields come from the model's answer: whatever they hold, each line printed stays one line
// and cannot drive the terminal, while the record sent keeps the fields as they are.
TEST(CrmRecordsTest, AnswerFieldsAreEscapedInTheirLine) {
  const sys_days today = sys_days{2025y / March / 9};
  CreateRecordArgs odd;
  // Printed raw, the part after the newline would look like a second, genuine log line.
  odd.subject = "Ada\nCreating Lead with Name: 'forged'";
  odd.description = "\x1b[31mred\r";
  // The backslash itself is doubled in the output; otherwise a field holding a backslash and an n
  // could not be told from an escaped newline.
  odd.email = "a\\b@example.com";
  // Ten bytes with two dashes, so the date rule keeps it as it is and the newline reaches
  // CloseDate. The printed date therefore needs escaping too.
  odd.start_date_time = "2025-0\n-01";
  struct Case {
    std::string object_type;
    std::string printed;
  };
  // Single quotes are left alone, so 'forged' appears unchanged inside the quoted name. Between
  // them the two types cover both variable endings, Email and CloseDate.
  const std::vector<Case> cases = {
      {"Lead",
       "Creating Lead with Name: 'Ada\\nCreating Lead with Name: 'forged'', Description: "
       "'\\u{1b}[31mred\\r', Email: 'a\\\\b@example.com'\n"},
      {"Opportunity",
       "Creating Opportunity with Name: 'Ada\\nCreating Lead with Name: 'forged'', Description: "
       "'\\u{1b}[31mred\\r', CloseDate: '2025-0\\n-01'\n"},
  };
  const CrmProvider salesforce = provider_row("SALESFORCE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_type);
    CreateRecordArgs args = odd;
    args.object_type = c.object_type;
    std::ostringstream log;
    auto body = crm_record_body(salesforce, args, log, today);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(log.str(), c.printed);
    // Escaping applies to the printed copy; the body must still hold the real escape character and
    // carriage return.
    EXPECT_EQ((*body)["Description"], odd.description);
  }
}

TEST(CrmRecordsTest, DatesAreKeptRewrittenOrReplacedByToday) {
  const sys_days today = sys_days{2025y / March / 9};
  // Ten bytes with two dashes are kept wherever the dashes stand. Other text must parse in full as
  // year-month-day with at most two digits for month and day, and name a real date: 2024-2-29 is
  // padded, but 2023-2-29 is no leap day and becomes today. Ten bytes with slashes, surrounding
  // spaces, a time or a missing day also give today.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "2025-03-09"},
      {"2024-01-15", "2024-01-15"},
      {"15-01-2024", "15-01-2024"},
      {"2024-02-30", "2024-02-30"},  // ten bytes with two dashes pass unchecked
      {"ab-cd-efgh", "ab-cd-efgh"},
      {"2024-1-5", "2024-01-05"},
      {"2024-02-9", "2024-02-09"},
      {"2024-2-29", "2024-02-29"},
      {"2023-2-29", "2025-03-09"},
      {"2024-13-1", "2025-03-09"},
      {"2024/01/15", "2025-03-09"},
      {"2024-01-15T10:00:00", "2025-03-09"},
      {"2024-1-5 ", "2025-03-09"},
      {" 2024-1-5", "2025-03-09"},
      {"2024-001-05", "2025-03-09"},
      {"2024-1-", "2025-03-09"},
      {"tomorrow", "2025-03-09"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_crm_date(text, today), expected) << "'" << text << "'";
  }

  // Without a given day the date is today's in UTC; the two readings around the call cover a
  // midnight in between.
  auto utc = [] { return normalize_crm_date("2024/01/15", floor<days>(system_clock::now())); };
  const std::string before = utc();
  // The call without a day reads the clock itself, which is why no single expected date can be
  // fixed in advance.
  const std::string got = normalize_crm_date("");
  const std::string after = utc();
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST(CrmRecordsTest, SalesforcePathsFollowTheObjectTypeOnly) {
  const CrmProvider salesforce = provider_row("SALESFORCE");
  const CrmProvider zoho = provider_row("ZOHO");
  EXPECT_EQ(crm_record_path(salesforce, "Event"), "/services/data/v61.0/sobjects/Event");
  EXPECT_EQ(crm_record_path(salesforce, "Contact"), "/services/data/v61.0/sobjects/Contact");
  // The trailing space is not trimmed, so "Task " matches no type and takes the contact path.
  EXPECT_EQ(crm_record_path(salesforce, "Task "), "/services/data/v61.0/sobjects/Contact");
  // Zoho keeps its one path whatever the type, even for a name that Salesforce knows.
  EXPECT_EQ(crm_record_path(zoho, "Task"), "/crm/v2/Contacts");
}

}  // namespace
}  // namespace kiv::crm
