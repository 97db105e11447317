#include "main/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crm/crm.h"
#include "main/dispatcher_table.h"
#include "shell/script_interface.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using dispatch::ArgKind;
using dispatch::Mode;

// What one call came to: whether the name was known, how often and on which thread the call was
// settled, and with what.
struct Outcome {
  bool known = false;
  int settled = 0;
  std::thread::id settled_on;
  // Empty as long as nothing was settled, so a test has to know that a settlement happened before
  // it dereferences this.
  std::optional<Result<CommandAnswer>> result;
};

// The answer's value, read back from the text that goes to the page.
Json value_of(const Result<CommandAnswer>& result) { return Json::parse(result.value().text()); }

// Through the real table, or through `table` when one is given.
Outcome invoke(const App& app, const std::string& name, dispatch::Payload payload,
               const std::vector<dispatch::CommandSpec>* table = nullptr) {
  // What the callback and the waiting test share. The callback may run on a task thread, so the
  // fields are written and read under the mutex, while the promise does the waking.
  struct Shared {
    std::mutex mutex;
    std::promise<void> done;
    int count = 0;
    std::thread::id thread;
    std::optional<Result<CommandAnswer>> result;
  };
  // Held by a shared pointer that the callback copies. If the wait below runs out and `invoke`
  // returns, a late settlement still writes to live memory.
  auto shared = std::make_shared<Shared>();
  CommandCall call;
  call.name = name;
  call.payload = std::move(payload);
  call.settle = [shared](Result<CommandAnswer> result) {
    std::lock_guard lock(shared->mutex);
    // The first settlement alone is kept, because setting the promise twice would throw. Later
    // ones still raise the count, which is how a call settled twice becomes visible as `settled ==
    // 2`.
    if (++shared->count == 1) {
      shared->thread = std::this_thread::get_id();
      shared->result = std::move(result);
      shared->done.set_value();
    }
  };
  Outcome out;
  auto done = shared->done.get_future();
  out.known = table != nullptr ? invoke_from_table(app, *table, std::move(call))
                               : invoke_handler(app, std::move(call));
  // An unknown name is not expected to settle at all, so waiting for it would just cost the full
  // 30 seconds.
  if (out.known) {
    EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
  }
  // The future is ready after the first settlement. Waiting for the tasks to finish gives a
  // second, mistaken settlement the chance to be counted before the record is copied out.
  app.tasks->wait_idle();
  std::lock_guard lock(shared->mutex);
  out.settled = shared->count;
  out.settled_on = shared->thread;
  out.result = shared->result;
  return out;
}

// The fifteen keys of crm_create_contact with valid values; the provider is one the body refuses
// without any network traffic.
Json contact_payload() {
  // Parsed afresh on each call, so a test can erase or replace members without affecting the next
  // case.
  return Json::parse(
      R"({"providerName":"NO_SUCH_CRM","accessToken":"t","baseUrl":"http://127.0.0.1:9/",
    "objectType":"Lead","firstName":"Ada","lastName":"L","email":"a@example.org","subject":"s",
    "description":"d","startDateTime":"","endDateTime":"","location":"","durationInMinutes":30,
    "eventType":"","isAllDayEvent":false})");
}

class Dispatcher : public ::testing::Test {
 protected:
  // Must stay above `app`, which is built from its path. Members are destroyed in reverse order,
  // so the folder also outlives the application. GoogleTest makes a new fixture for each test,
  // which keeps settings saved in one test out of the others.
  testing::TempDir dir;
  App app = testing::make_test_app(dir.path());
};

TEST_F(Dispatcher, UnknownNamesAreNotMatchedAndNothingIsSettled) {
  // Near misses of one real name: other letter case, a space or line break at the ends, a
  // shortened and a lengthened form, and nothing at all. Matching must be exact, without trimming
  // or folding.
  for (const char* name : {"Get_api_key", "get_api_key ", " get_api_key", "get_api", "",
                           "GET_API_KEY", "get_api_key\n", "get_api_keys"}) {
    auto out = invoke(app, name, Json::object());
    EXPECT_FALSE(out.known) << '"' << name << '"';
    EXPECT_EQ(out.settled, 0) << '"' << name << '"';
  }
}

// Trailing members may be left out and are then null. A row of three strings thus expects a
// rejection, and a row with a null third entry expects the answer in the fourth.
struct Case {
  const char* name = nullptr;
  const char* payload = nullptr;  // JSON text; nullptr sends a raw byte payload instead
  const char* error = nullptr;    // the exact rejection text, or nullptr
  const char* answer = nullptr;   // the exact answer as JSON text, when `error` is nullptr
};

// Argument rules and their texts. Bodies reached here answer without a knowledge base, without a
// recorder and with an empty settings folder, which is what a fresh test application has.
TEST_F(Dispatcher, ArgumentRulesAndTheirExactTexts) {
  // `RAG manager not initialized` is an error of the command's body, so a row expecting it proves
  // that the arguments were accepted. "Invalid type" means the wrong kind of value, while "invalid
  // value" means an integer out of range: 9223372036854775807 is the largest signed 64-bit number
  // and passes, and one more fails. Floats are quoted in plain decimals, so `1e3` appears as
  // `1000.0`.
  const Case cases[] = {
      // Null, a misspelt key, a payload that is no object, a bytes payload.
      {"save_api_key", R"({"apiKey":null})",
       "invalid args `apiKey` for command `save_api_key`: invalid type: null, expected a string"},
      {"save_api_key", R"({"api_key":"gsk"})",
       "invalid args `apiKey` for command `save_api_key`: command save_api_key missing required "
       "key apiKey"},
      {"save_api_key", R"({"ApiKey":"gsk"})",
       "invalid args `apiKey` for command `save_api_key`: command save_api_key missing required "
       "key apiKey"},
      {"save_api_key", R"(["gsk"])",
       "invalid args `apiKey` for command `save_api_key`: command save_api_key missing required "
       "key apiKey"},
      {"save_api_key", "null",
       "invalid args `apiKey` for command `save_api_key`: command save_api_key missing required "
       "key apiKey"},
      {"save_api_key", nullptr,
       "invalid args `apiKey` for command `save_api_key`: command save_api_key expected a value "
       "for key apiKey but the IPC call used a bytes payload"},
      // Every kind of value where a string is wanted.
      {"save_api_key", R"({"apiKey":true})",
       "invalid args `apiKey` for command `save_api_key`: invalid type: boolean `true`, expected a "
       "string"},
      {"save_api_key", R"({"apiKey":-12})",
       "invalid args `apiKey` for command `save_api_key`: invalid type: integer `-12`, expected a "
       "string"},
      {"save_api_key", R"({"apiKey":[1]})",
       "invalid args `apiKey` for command `save_api_key`: invalid type: sequence, expected a "
       "string"},
      {"save_api_key", R"({"apiKey":{"k":"v"}})",
       "invalid args `apiKey` for command `save_api_key`: invalid type: map, expected a string"},
      // Booleans: a string is no boolean, neither is a number.
      {"save_rag_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `save_rag_enabled`: invalid type: string \"true\", "
       "expected a boolean"},
      {"save_rag_enabled", R"({"enabled":1})",
       "invalid args `enabled` for command `save_rag_enabled`: invalid type: integer `1`, expected "
       "a boolean"},
      {"save_rag_enabled", R"({"enabled":"a\"b\\c\n\u0001"})",
       "invalid args `enabled` for command `save_rag_enabled`: invalid type: string "
       "\"a\\\"b\\\\c\\n\\u{1}\", expected a boolean"},
      // 64-bit integers: floats fail even when whole; the range is exactly the signed one.
      {"rag_delete_file", R"({"id":7})", "RAG manager not initialized"},
      {"rag_delete_file", R"({"id":-9223372036854775808})", "RAG manager not initialized"},
      {"rag_delete_file", R"({"id":9223372036854775807})", "RAG manager not initialized"},
      {"rag_delete_file", R"({"id":7.0})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point `7.0`, "
       "expected i64"},
      {"rag_delete_file", R"({"id":7.5})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point `7.5`, "
       "expected i64"},
      {"rag_delete_file", R"({"id":1e3})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point `1000.0`, "
       "expected i64"},
      {"rag_delete_file", R"({"id":-0.0})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point `-0.0`, "
       "expected i64"},
      {"rag_delete_file", R"({"id":1.25e-7})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point "
       "`0.000000125`, expected i64"},
      {"rag_delete_file", R"({"id":1e21})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point "
       "`1000000000000000000000.0`, expected i64"},
      {"rag_delete_file", R"({"id":0.1})",
       "invalid args `id` for command `rag_delete_file`: invalid type: floating point `0.1`, "
       "expected i64"},
      {"rag_delete_file", R"({"id":"7"})",
       "invalid args `id` for command `rag_delete_file`: invalid type: string \"7\", expected i64"},
      {"rag_delete_file", R"({"id":9223372036854775808})",
       "invalid args `id` for command `rag_delete_file`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"rag_delete_file", R"({"id":18446744073709551615})",
       "invalid args `id` for command `rag_delete_file`: invalid value: integer "
       "`18446744073709551615`, expected i64"},
      // Arrays of strings fail on the first element that is not a string.
      {"rag_add_files", R"({"paths":["/a", 2, null]})",
       "invalid args `paths` for command `rag_add_files`: invalid type: integer `2`, expected a "
       "string"},
      {"rag_add_files", R"({"paths":"/a"})",
       "invalid args `paths` for command `rag_add_files`: invalid type: string \"/a\", expected a "
       "sequence"},
      {"rag_add_files", R"({"paths":["/a"]})", "RAG manager not initialized"},
      // Arrays of JSON values take any elements, but must be arrays.
      {"rag_add_files_with_content", R"({"files":[1, null, {"name":"x"}]})",
       "RAG manager not initialized"},
      {"rag_add_files_with_content", R"({"files":{"name":"x","content":"y"}})",
       "invalid args `files` for command `rag_add_files_with_content`: invalid type: map, "
       "expected a sequence"},
      // Extra members are ignored.
      {"test_rag_search", R"({"query":"pricing","extra":[1,2]})", "RAG manager not initialized"},
      // Commands without keyed arguments ignore the payload, whatever it is.
      {"get_transcript", R"({"apiKey":null})", nullptr, R"("")"},
      {"get_transcript", "[1,2,3]", nullptr, R"("")"},
      {"get_transcript", nullptr, nullptr, R"("")"},
      {"rag_status", "null", nullptr,
       R"({"chunk_count":0,"doc_count":0,"last_indexed":"RAG not initialized","rag_enabled":false})"},
      {"rag_status", nullptr, nullptr,
       R"({"chunk_count":0,"doc_count":0,"last_indexed":"RAG not initialized","rag_enabled":false})"},
      {"rag_reindex_all", R"({"id":"x"})", nullptr, "null"},
      {"rag_list_files", "7", "RAG manager not initialized"},
      {"check_model_status", nullptr, nullptr, "false"},
      // Asynchronous commands reject from inside their task by the same rules.
      {"open_file_dialog", R"({"title":"Pick","multiple":true})",
       "invalid args `filters` for command `open_file_dialog`: command open_file_dialog missing "
       "required key filters"},
      {"open_file_dialog", R"({"title":"Pick","multiple":"yes","filters":[]})",
       "invalid args `multiple` for command `open_file_dialog`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"open_file_dialog", nullptr,
       "invalid args `title` for command `open_file_dialog`: command open_file_dialog expected a "
       "value for key title but the IPC call used a bytes payload"},
      {"open_file_dialog", R"({"title":"","multiple":false,"filters":[{"name":"Text"},3]})",
       nullptr, "[]"},
      {"open_external_link", R"({"url":42})",
       "invalid args `url` for command `open_external_link`: invalid type: integer `42`, expected "
       "a string"},
      {"is_recording", nullptr, nullptr, "false"},
      {"stop_recording", R"({"anything":1})", nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.payload ? c.payload : "<bytes>"));
    // Starts as raw bytes and is replaced when the row has JSON text. The text `null` and a null
    // pointer are therefore different cases: the first sends a JSON null, the second a bytes
    // payload, and their errors differ.
    dispatch::Payload payload = std::vector<std::uint8_t>{0x01, 0x02};
    if (c.payload != nullptr) payload = Json::parse(c.payload);
    auto out = invoke(app, c.name, payload);
    ASSERT_TRUE(out.known);
    // Stops the test here if nothing was settled, because the next line dereferences the result.
    ASSERT_EQ(out.settled, 1);
    const auto& result = *out.result;
    if (c.error != nullptr) {
      ASSERT_FALSE(result.ok()) << result.value().text();
      EXPECT_EQ(result.error(), c.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      // Both sides are compared as parsed JSON, so the order of members plays no part here. Field
      // order has a test of its own further down.
      EXPECT_EQ(value_of(result), Json::parse(c.answer));
    }
  }
}

TEST_F(Dispatcher, ContactArgumentsAreTakenInTableOrder) {
  // An argument failure begins with this text. When a row expects the body to run, the error must
  // not begin with it.
  const std::string prefix = "invalid args `";
  struct ContactCase {
    std::vector<const char*> drop;  // keys removed from a valid payload
    const char* set_key;            // one member replaced, or nullptr
    const char* set_value;          // its JSON text
    const char* error;              // exact text; nullptr means the body ran
  };
  // The first row drops three keys and names `email` first, yet `baseUrl` is reported because it
  // comes earlier in the command's table entry. The number rows sit at the edges of a signed
  // 32-bit integer: 2147483647 and -2147483648 pass, and one step beyond either is refused.
  const ContactCase cases[] = {
      {{"email", "baseUrl", "isAllDayEvent"},
       nullptr,
       nullptr,
       "invalid args `baseUrl` for command `crm_create_contact`: command crm_create_contact "
       "missing required key baseUrl"},
      {{"providerName", "accessToken"},
       nullptr,
       nullptr,
       "invalid args `providerName` for command `crm_create_contact`: command crm_create_contact "
       "missing required key providerName"},
      // The range failure is reported although the keys after it are missing.
      {{"eventType", "isAllDayEvent"},
       "durationInMinutes",
       "2147483648",
       "invalid args `durationInMinutes` for command `crm_create_contact`: invalid value: integer "
       "`2147483648`, expected i32"},
      {{},
       "durationInMinutes",
       "-2147483649",
       "invalid args `durationInMinutes` for command `crm_create_contact`: invalid value: integer "
       "`-2147483649`, expected i32"},
      {{},
       "durationInMinutes",
       "true",
       "invalid args `durationInMinutes` for command `crm_create_contact`: invalid type: boolean "
       "`true`, expected i32"},
      {{},
       "durationInMinutes",
       "30.0",
       "invalid args `durationInMinutes` for command `crm_create_contact`: invalid type: floating "
       "point `30.0`, expected i32"},
      {{},
       "isAllDayEvent",
       "null",
       "invalid args `isAllDayEvent` for command `crm_create_contact`: invalid type: null, "
       "expected a boolean"},
      {{}, "durationInMinutes", "-2147483648", nullptr},
      {{}, "durationInMinutes", "2147483647", nullptr},
  };
  for (const auto& c : cases) {
    Json payload = contact_payload();
    // Dropping comes before setting, so a row can remove some keys and still replace another. The
    // range row needs both: `eventType` and `isAllDayEvent` are gone, but the bad duration is
    // checked before them.
    for (const char* key : c.drop) payload.erase(key);
    if (c.set_key != nullptr) payload[c.set_key] = Json::parse(c.set_value);
    SCOPED_TRACE(dump_json(payload));
    auto out = invoke(app, "crm_create_contact", payload);
    ASSERT_EQ(out.settled, 1);
    ASSERT_FALSE(out.result->ok());  // the body refuses the made-up provider
    if (c.error != nullptr) {
      EXPECT_EQ(out.result->error(), c.error);
    } else {
      // The command fails even with valid arguments, since the provider is made up. What matters
      // is that the error now comes from the body and not from the argument checks.
      EXPECT_NE(out.result->error().rfind(prefix, 0), 0u) << out.result->error();
    }
  }
}

// A body's error reaches the page unchanged, and a success value as the JSON it is.
TEST_F(Dispatcher, SettingsRoundTripThroughTheirOwnCommands) {
  struct Pair {
    const char* saver;
    const char* key;
    const char* getter;
    const char* value;  // JSON text
  };
  // The four client ids travel under the same key, `clientId`, so they carry different values. If
  // two savers wrote to the same field, one of the getters would return the other's text.
  const Pair pairs[] = {
      {"save_custom_prompt", "prompt", "get_custom_prompt", R"("Summarise: {}")"},
      {"save_groq_model", "model", "get_groq_model", R"("")"},
      {"save_enable_screenshots", "enabled", "get_enable_screenshots", "false"},
      {"save_salesforce_client_id", "clientId", "get_salesforce_client_id", R"("sf-1")"},
      {"save_hubspot_client_id", "clientId", "get_hubspot_client_id", R"("hs-2")"},
      {"save_zoho_client_id", "clientId", "get_zoho_client_id", R"("zo-3")"},
      {"save_dynamics_tenant_id", "tenantId", "get_dynamics_tenant_id", R"("tenant-4")"},
      {"save_dynamics_client_id", "clientId", "get_dynamics_client_id", R"("dy-5")"},
      {"save_crm_integration_enabled", "enabled", "get_crm_integration_enabled", "true"},
      {"save_crm_provider", "provider", "get_crm_provider", R"("HUBSPOT")"},
      {"save_crm_object_type", "objectType", "get_crm_object_type", R"("Contact")"},
      {"save_rag_enabled", "enabled", "get_rag_enabled", "true"},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.saver);
    Json payload = Json::object();
    payload[p.key] = Json::parse(p.value);
    auto saved = invoke(app, p.saver, payload);
    ASSERT_TRUE(saved.result->ok()) << saved.result->error();
    // A saver has nothing to report, and its success reaches the page as the JSON text `null`, not
    // as an empty text.
    EXPECT_EQ(saved.result->value().text(), "null");
  }
  // Read back only after every save, so a saver wired to the wrong field shows up.
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.getter);
    auto got = invoke(app, p.getter, Json::object());
    ASSERT_TRUE(got.result->ok());
    EXPECT_EQ(value_of(*got.result), Json::parse(p.value));
  }
  // Checks that the status command sees the same setting as the getter. In a fresh application
  // this flag is false, as the argument test expects, so true can only come from the save above.
  auto status = invoke(app, "rag_status", Json::object());
  EXPECT_EQ(value_of(*status.result).at("rag_enabled"), Json(true));
}

// A stand-in for the body a CRM answers a sign-in with: its keys in neither the token's field order
// nor byte order, so either re-sorting shows.
constexpr const char* kTokenBody =
    R"({"refresh_token":"r","base_url":"https://x","access_token":"a"})";

// Answers as `crm_authorize` does, with the token read from the stand-in body.
Result<CommandAnswer> stand_in_sign_in(const App&, const dispatch::Args&) {
  // The fields are copied one by one into a `CrmToken`, so the member order of the body is lost at
  // this point. The order in the answer is then decided by `token_answer` alone.
  const Json body = Json::parse(kTokenBody);
  crm::CrmToken token;
  token.access_token = body.at("access_token").get<std::string>();
  token.refresh_token = body.at("refresh_token").get<std::string>();
  token.base_url = body.at("base_url").get<std::string>();
  return dispatch::token_answer(token);
}

Result<CommandAnswer> stand_in_refused(const App&, const dispatch::Args&) {
  // A failed sign-in goes through the same function as a token and must come out as an error. The
  // quotes in the text make sure that it is escaped when it is placed into the JSON for the page.
  return dispatch::token_answer(Err("sign-in refused: \"denied\""));
}

Result<CommandAnswer> stand_in_generic(const App&, const dispatch::Args&) {
  // Hands over the parsed body as a general JSON value, which keeps its members sorted by key.
  // This is the contrast to the token answer, which keeps its field order.
  return CommandAnswer(Json::parse(kTokenBody));
}

const std::vector<dispatch::CommandSpec>& stand_in_table() {
  // Static, so the entries are built once and their addresses stay valid while an asynchronous
  // call is still using them. `sign_in` and `sign_in_async` share one body, so a difference
  // between their texts could come only from the mode.
  static const std::vector<dispatch::CommandSpec> table = {
      {"sign_in", Mode::kSync, {}, stand_in_sign_in},
      {"sign_in_async", Mode::kAsync, {}, stand_in_sign_in},
      {"refused", Mode::kSync, {}, stand_in_refused},
      {"generic", Mode::kSync, {}, stand_in_generic},
  };
  return table;
}

// The text the page's promise receives, as the shell builds it from the settled answer.
TEST_F(Dispatcher, AnOrderedRecordReachesThePageInItsFieldOrder) {
  struct OrderCase {
    const char* name;
    const char* page_text;
  };
  // Sorted by bytes, `base_url` would come before `refresh_token`. The token rows expect it last,
  // so sorting anywhere on the way to the page would show.
  const OrderCase cases[] = {
      {"sign_in",
       R"({"ok":true,"value":{"access_token":"a","refresh_token":"r","base_url":"https://x"}})"},
      {"sign_in_async",
       R"({"ok":true,"value":{"access_token":"a","refresh_token":"r","base_url":"https://x"}})"},
      {"refused", R"({"error":"sign-in refused: \"denied\"","ok":false})"},
      // A generic value keeps coming out in byte order.
      {"generic",
       R"({"ok":true,"value":{"access_token":"a","base_url":"https://x","refresh_token":"r"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = invoke(app, c.name, Json::object(), &stand_in_table());
    ASSERT_TRUE(out.known);
    ASSERT_EQ(out.settled, 1);
    // Compared as text on purpose, since parsing both sides would hide the very order being
    // tested.
    EXPECT_EQ(shell::reply_envelope(*out.result), c.page_text);
  }
  // The stand-in table is all that is searched: the real commands are not found through it.
  EXPECT_FALSE(invoke(app, "get_api_key", Json::object(), &stand_in_table()).known);
}

TEST_F(Dispatcher, SyncCommandsRunOnTheCallingThreadAndAsyncOnesInATask) {
  for (const auto& spec : dispatch::command_table()) {
    if (spec.mode != Mode::kAsync) continue;
    // The bodies of these would open windows, reach the network or start audio; the bytes
    // payload makes the task fail at its first argument, before any body could run.
    if (spec.args.empty()) continue;
    // An empty vector is still a bytes payload, so the first keyed argument is refused. The
    // rejection is raised inside the task, which lets the thread be checked without the body
    // running.
    auto out = invoke(app, std::string(spec.name), std::vector<std::uint8_t>{});
    EXPECT_NE(out.settled_on, std::this_thread::get_id()) << spec.name;
  }
  // This command has no arguments and was therefore skipped by the loop. Its body is harmless to
  // run and simply answers false in a fresh application.
  auto async = invoke(app, "is_recording", Json::object());
  EXPECT_NE(async.settled_on, std::this_thread::get_id());
  auto sync = invoke(app, "rag_reindex_all", Json::object());
  EXPECT_EQ(sync.settled_on, std::this_thread::get_id());
  // A rejected argument in a synchronous command must settle on the calling thread as well, not
  // just a success.
  auto sync_error = invoke(app, "save_api_key", Json::object());
  EXPECT_EQ(sync_error.settled_on, std::this_thread::get_id());
}

// Gives the short words used in the expected list below. The switch has no default, so a compiler
// can warn when a kind is added without a word here; the `?` after it is for a value outside the
// enumeration.
std::string kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::kString:
      return "string";
    case ArgKind::kBoolean:
      return "bool";
    case ArgKind::kI64:
      return "i64";
    case ArgKind::kI32:
      return "i32";
    case ArgKind::kStringArray:
      return "strings";
    case ArgKind::kJsonArray:
      return "values";
  }
  return "?";
}

// The page relies on these names, keys and modes.
TEST(DispatcherTable, NamesKeysAndModesInHandlerOrder) {
  // The second text of a pair is the mode followed by ` key:kind` for each argument in order, so
  // `rag_delete_file` reads `sync id:i64`. Adding, removing or moving a command or an argument
  // needs the same change here and in the page that sends it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"get_api_key", "sync"},
      {"save_api_key", "sync apiKey:string"},
      {"get_custom_prompt", "sync"},
      {"save_custom_prompt", "sync prompt:string"},
      {"get_groq_model", "sync"},
      {"save_groq_model", "sync model:string"},
      {"get_enable_screenshots", "sync"},
      {"save_enable_screenshots", "sync enabled:bool"},
      {"get_salesforce_client_id", "sync"},
      {"save_salesforce_client_id", "sync clientId:string"},
      {"get_hubspot_client_id", "sync"},
      {"save_hubspot_client_id", "sync clientId:string"},
      {"get_zoho_client_id", "sync"},
      {"save_zoho_client_id", "sync clientId:string"},
      {"get_dynamics_tenant_id", "sync"},
      {"save_dynamics_tenant_id", "sync tenantId:string"},
      {"get_dynamics_client_id", "sync"},
      {"save_dynamics_client_id", "sync clientId:string"},
      {"get_crm_integration_enabled", "sync"},
      {"save_crm_integration_enabled", "sync enabled:bool"},
      {"get_crm_provider", "sync"},
      {"save_crm_provider", "sync provider:string"},
      {"get_crm_object_type", "sync"},
      {"save_crm_object_type", "sync objectType:string"},
      {"clear_transcript", "sync"},
      {"get_transcript", "sync"},
      {"ask_question", "async"},
      {"start_recording", "async"},
      {"stop_recording", "async"},
      {"is_recording", "async"},
      {"check_model_status", "sync"},
      {"download_model", "async"},
      {"open_external_link", "async url:string"},
      {"open_transcript_debug", "async"},
      {"check_for_updates", "async"},
      {"crm_authorize", "async providerName:string"},
      {"crm_create_contact",
       "sync providerName:string accessToken:string baseUrl:string objectType:string "
       "firstName:string lastName:string email:string subject:string description:string "
       "startDateTime:string endDateTime:string location:string durationInMinutes:i32 "
       "eventType:string isAllDayEvent:bool"},
      {"get_rag_enabled", "sync"},
      {"save_rag_enabled", "sync enabled:bool"},
      {"rag_status", "sync"},
      {"rag_list_files", "sync"},
      {"rag_add_files", "sync paths:strings"},
      {"rag_add_files_with_content", "sync files:values"},
      {"rag_delete_file", "sync id:i64"},
      {"rag_build_index", "sync"},
      {"rag_reindex_all", "sync"},
      {"open_file_dialog", "async title:string multiple:bool filters:values"},
      {"test_rag_search", "sync query:string"},
  };
  const auto& table = dispatch::command_table();
  // The loop uses the table's index for `expected` too, which also has 48 entries. Stopping on
  // another size keeps that index in range.
  ASSERT_EQ(table.size(), 48u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::string shape = table[i].mode == Mode::kSync ? "sync" : "async";
    for (const auto& arg : table[i].args) {
      shape += " " + std::string(arg.key) + ":" + kind_name(arg.kind);
    }
    EXPECT_EQ(table[i].name, expected[i].first) << i;
    EXPECT_EQ(shape, expected[i].second) << table[i].name;
    // Compares addresses, not contents: the lookup must return this very entry of the table. It
    // also catches a name listed twice, because a lookup by name can return just one of the two
    // entries.
    EXPECT_EQ(dispatch::find_command(table[i].name), &table[i]);
  }
}

// Many asynchronous calls at once: each is settled exactly once with its own answer.
TEST(DispatcherConcurrency, ParallelAsyncCallsSettleOnceEach) {
  testing::TempDir dir;
  App app = testing::make_test_app(dir.path());
  // Four threads make 64 / 4 = 16 calls each. The number must stay divisible by 4, or fewer calls
  // would be made than the final check expects.
  constexpr int kCalls = 64;
  // Both counters are changed from the settle callbacks, which may run on several task threads at
  // once, so they have to be atomic.
  std::atomic<int> settled{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs. The other
    // captures are references to locals of the test, which stay alive until the threads are joined
    // and the tasks are idle.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls / 4; ++i) {
        // Alternates between two commands with different answers, shifted by the thread number.
        // Each thread makes eight calls of either kind, so an answer delivered to the wrong call
        // is likely to be noticed.
        bool dialog = (i + t) % 2 == 0;
        CommandCall call;
        call.name = dialog ? "open_file_dialog" : "is_recording";
        // Carries the arguments of `open_file_dialog`. `is_recording` takes none and ignores the
        // payload, so one text serves both.
        call.payload = Json::parse(R"({"title":"t","multiple":false,"filters":[]})");
        // `dialog` is captured by value because the callback can run after this turn of the loop
        // has ended.
        call.settle = [&, dialog](Result<CommandAnswer> r) {
          // `ok()` is tested first so that `value()` is not read from a failed result. A failure
          // and a wrong answer both count as wrong.
          if (!r.ok() || r.value().text() != (dialog ? "[]" : "false")) ++wrong;
          ++settled;
        };
        EXPECT_TRUE(invoke_handler(app, std::move(call)));
      }
    });
  }
  // Joining comes before waiting for the tasks. While callers were still adding work, the tasks
  // could be idle for a moment and the wait would end too early.
  for (auto& c : callers) c.join();
  app.tasks->wait_idle();
  // A lost settlement leaves the count below 64 and a repeated one takes it above, so this one
  // comparison covers both.
  EXPECT_EQ(settled.load(), kCalls);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kiv
