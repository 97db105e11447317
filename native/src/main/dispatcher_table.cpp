/*
 * Binds each command name to a mode, an ordered argument list and a body, and looks commands up by
 * name. The dispatcher extracts the arguments in list order and passes them to the body as Args,
 * which the body reads by position, so the index and accessor in a body must match its entry's
 * list. Bodies call into the settings, audio, groq, crm or rag code and bring the outcome to one
 * answer type through `answer` or `token_answer`. The table is built on first use and then only
 * read, which lets tasks keep pointers into it.
 */
#include "main/dispatcher_table.h"

#include "audio/audio.h"
#include "crm/crm.h"
#include "groq/ask.h"
#include "main/async_commands.h"
#include "main/settings_commands.h"
#include "main/update_check.h"
#include "rag/rag.h"

namespace kiv::dispatch {

namespace {

// Adapters from the bodies' own result types to the answer, all generic values; the sign-in's
// token, a record with its own field order, has `token_answer`.
Result<CommandAnswer> answer(Status status) {
  // An error is moved out with its text unchanged; success carries no value, so the answer is a
  // default-constructed one.
  if (!status.ok()) return std::move(status).take_error();
  return CommandAnswer();
}

template <class T>
Result<CommandAnswer> answer(Result<T> result) {
  if (!result.ok()) return std::move(result).take_error();
  // The parentheses matter: with braces, the JSON library may read the value as an initialiser
  // list and wrap it in a one-element array.
  return CommandAnswer(Json(std::move(result).value()));
}

// For calls that have no error to report. Callers whose function returns something other than Json
// wrap the result in Json(...) themselves, which selects this overload.
Result<CommandAnswer> answer(Json value) { return CommandAnswer(std::move(value)); }

constexpr ArgKind kStr = ArgKind::kString;
constexpr ArgKind kBool = ArgKind::kBoolean;

// `crm_create_contact` takes its fifteen keys in this order; the first that fails is reported.
Result<CommandAnswer> crm_create_contact(const App&, const Args& a) {
  // The indexes are positions in the key list of this command's table entry, so inserting or
  // moving a key there means renumbering here. Two swapped string keys would go unnoticed by the
  // compiler and at run time; a position of another kind makes std::get throw, which run_call
  // turns into the call's error text.
  crm::CreateRecordArgs record;
  record.provider_name = a.str(0);
  record.access_token = a.str(1);
  record.base_url = a.str(2);
  record.object_type = a.str(3);
  record.first_name = a.str(4);
  record.last_name = a.str(5);
  record.email = a.str(6);
  record.subject = a.str(7);
  record.description = a.str(8);
  record.start_date_time = a.str(9);
  record.end_date_time = a.str(10);
  record.location = a.str(11);
  // Position 12 is the one integer in the list. It has already passed the 32-bit range check, so a
  // fraction such as 30.5 or an oversized number never reaches this body.
  record.duration_in_minutes = a.i32(12);
  record.event_type = a.str(13);
  record.is_all_day_event = a.boolean(14);
  return answer(crm::crm_create_contact_impl(record));
}

// Runs in a task of its own: the sign-in waits up to minutes for the browser's redirect, and the
// window must stay responsive meanwhile.
Result<CommandAnswer> crm_authorize(const App& app, const Args& a) {
  // Goes through token_answer rather than `answer`, which would turn the token into a generic
  // value and lose its field order.
  return token_answer(crm::crm_authorize_impl(a.str(0), app));
}

// Every body is a plain function pointer, so the lambdas must stay without captures; whatever they
// need comes from the App or the Args. The names and keys are string views onto literals, which
// live as long as the program, so no entry owns its text.
std::vector<CommandSpec> build_table() {
  using namespace kiv::settings;
  return {
      {"get_api_key",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_api_key(app)); }},
      {"save_api_key",
       Mode::kSync,
       {{"apiKey", kStr}},
       [](const App& app, const Args& a) { return answer(save_api_key(app, a.str(0))); }},
      {"get_custom_prompt",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_custom_prompt(app)); }},
      {"save_custom_prompt",
       Mode::kSync,
       {{"prompt", kStr}},
       [](const App& app, const Args& a) { return answer(save_custom_prompt(app, a.str(0))); }},
      {"get_groq_model",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_groq_model(app)); }},
      {"save_groq_model",
       Mode::kSync,
       {{"model", kStr}},
       [](const App& app, const Args& a) { return answer(save_groq_model(app, a.str(0))); }},
      {"get_enable_screenshots",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_enable_screenshots(app)); }},
      {"save_enable_screenshots",
       Mode::kSync,
       {{"enabled", kBool}},
       [](const App& app, const Args& a) {
         // The kBool entry in the list above has already refused strings and numbers: "true" or 1
         // fails in extraction, and the setting is not touched.
         return answer(save_enable_screenshots(app, a.boolean(0)));
       }},
      {"get_salesforce_client_id",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_salesforce_client_id(app)); }},
      {"save_salesforce_client_id",
       Mode::kSync,
       {{"clientId", kStr}},
       [](const App& app, const Args& a) {
         // The key "clientId" is shared by the four save commands for client ids; the command name
         // alone decides which setting is written.
         return answer(save_salesforce_client_id(app, a.str(0)));
       }},
      {"get_hubspot_client_id",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_hubspot_client_id(app)); }},
      {"save_hubspot_client_id",
       Mode::kSync,
       {{"clientId", kStr}},
       [](const App& app, const Args& a) { return answer(save_hubspot_client_id(app, a.str(0))); }},
      {"get_zoho_client_id",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_zoho_client_id(app)); }},
      {"save_zoho_client_id",
       Mode::kSync,
       {{"clientId", kStr}},
       [](const App& app, const Args& a) { return answer(save_zoho_client_id(app, a.str(0))); }},
      {"get_dynamics_tenant_id",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_dynamics_tenant_id(app)); }},
      {"save_dynamics_tenant_id",
       Mode::kSync,
       {{"tenantId", kStr}},
       [](const App& app, const Args& a) {
         return answer(save_dynamics_tenant_id(app, a.str(0)));
       }},
      {"get_dynamics_client_id",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_dynamics_client_id(app)); }},
      {"save_dynamics_client_id",
       Mode::kSync,
       {{"clientId", kStr}},
       [](const App& app, const Args& a) {
         return answer(save_dynamics_client_id(app, a.str(0)));
       }},
      {"get_crm_integration_enabled",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_crm_integration_enabled(app)); }},
      {"save_crm_integration_enabled",
       Mode::kSync,
       {{"enabled", kBool}},
       [](const App& app, const Args& a) {
         return answer(save_crm_integration_enabled(app, a.boolean(0)));
       }},
      {"get_crm_provider",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_crm_provider(app)); }},
      {"save_crm_provider",
       Mode::kSync,
       {{"provider", kStr}},
       [](const App& app, const Args& a) { return answer(save_crm_provider(app, a.str(0))); }},
      {"get_crm_object_type",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_crm_object_type(app)); }},
      {"save_crm_object_type",
       Mode::kSync,
       {{"objectType", kStr}},
       [](const App& app, const Args& a) { return answer(save_crm_object_type(app, a.str(0))); }},
      {"clear_transcript",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(audio::clear_transcript_impl(app)); }},
      {"get_transcript",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(Json(audio::get_transcript_impl(app))); }},
      {"ask_question",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) {
         // The body runs in a task that holds its own copy of the App handle, and the state is
         // reached through that copy. It is dereferenced without a test, so it must be set before
         // commands are delivered.
         return answer(groq::ask_question_impl(app, *app.state));
       }},
      {"start_recording",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) {
         return answer(audio::start_recording_impl(app, *app.state));
       }},
      {"stop_recording",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) { return answer(audio::stop_recording_impl(*app.state)); }},
      {"is_recording",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) {
         return answer(Json(audio::is_recording_impl(*app.state)));
       }},
      {"check_model_status",
       Mode::kSync,
       {},
       [](const App& app, const Args&) {
         // A synchronous command runs on the thread that delivered the call, so the time this
         // check takes is time the window waits.
         return answer(Json(audio::check_model_status_impl(app)));
       }},
      {"download_model",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) { return answer(audio::download_model_impl(app)); }},
      {"open_external_link",
       Mode::kAsync,
       {{"url", kStr}},
       [](const App& app, const Args& a) {
         return answer(open_external_link_impl(app, a.str(0)));
       }},
      {"open_transcript_debug",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) { return answer(audio::open_transcript_debug_impl(app)); }},
      {"check_for_updates",
       Mode::kAsync,
       {},
       [](const App& app, const Args&) { return answer(check_for_updates_impl(app)); }},
      {"crm_authorize", Mode::kAsync, {{"providerName", kStr}}, crm_authorize},
      {"crm_create_contact",
       Mode::kSync,
       {{"providerName", kStr},
        {"accessToken", kStr},
        {"baseUrl", kStr},
        {"objectType", kStr},
        {"firstName", kStr},
        {"lastName", kStr},
        {"email", kStr},
        {"subject", kStr},
        {"description", kStr},
        {"startDateTime", kStr},
        {"endDateTime", kStr},
        {"location", kStr},
        {"durationInMinutes", ArgKind::kI32},
        {"eventType", kStr},
        {"isAllDayEvent", kBool}},
       crm_create_contact},
      {"get_rag_enabled",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(get_rag_enabled(app)); }},
      {"save_rag_enabled",
       Mode::kSync,
       {{"enabled", kBool}},
       [](const App& app, const Args& a) { return answer(save_rag_enabled(app, a.boolean(0))); }},
      {"rag_status",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(rag::rag_status_impl(app)); }},
      {"rag_list_files",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(rag::rag_list_files_impl(app)); }},
      {"rag_add_files",
       Mode::kSync,
       {{"paths", ArgKind::kStringArray}},
       [](const App& app, const Args& a) {
         // Extraction has proved every element to be a string, so the callee gets a ready vector;
         // an empty list is valid and arrives as an empty vector.
         return answer(rag::rag_add_files_impl(app, a.strings(0)));
       }},
      {"rag_add_files_with_content",
       Mode::kSync,
       {{"files", ArgKind::kJsonArray}},
       [](const App& app, const Args& a) {
         // Only the outer array has been checked. Elements can be of any JSON type, for example
         // [1, null], so their shape is for the callee to deal with.
         return answer(rag::rag_add_files_with_content_impl(app, a.json(0)));
       }},
      {"rag_delete_file",
       Mode::kSync,
       {{"id", ArgKind::kI64}},
       [](const App& app, const Args& a) {
         // The id must be written as a JSON integer: 7 is taken, while 7.0 and "7" are refused
         // before this body runs.
         return answer(rag::rag_delete_file_impl(app, a.i64(0)));
       }},
      {"rag_build_index",
       Mode::kSync,
       {},
       [](const App& app, const Args&) { return answer(rag::rag_build_index_impl(app)); }},
      // Reindexing is not offered; the command stays for the page and changes nothing.
      {"rag_reindex_all",
       Mode::kSync,
       {},
       [](const App&, const Args&) { return answer(Json(nullptr)); }},
      // The calling window is supplied by the shell; the dialog uses none of its arguments.
      {"open_file_dialog",
       Mode::kAsync,
       {{"title", kStr}, {"multiple", kBool}, {"filters", ArgKind::kJsonArray}},
       [](const App&, const Args&) { return answer(open_file_dialog_impl()); }},
      {"test_rag_search",
       Mode::kSync,
       {{"query", kStr}},
       [](const App& app, const Args& a) {
         return answer(rag::test_rag_search_impl(app, a.str(0)));
       }},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // A function-local static is initialised once, even if several threads arrive together. Nothing
  // changes the vector afterwards, so a CommandSpec pointer handed to a task stays valid; main
  // leaves through _Exit, which does not run the destructor under running tasks.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// Takes the error out by move like `answer`, but hands the result of crm::to_json straight to
// CommandAnswer, with no Json in between.
Result<CommandAnswer> token_answer(Result<crm::CrmToken> token) {
  if (!token.ok()) return std::move(token).take_error();
  // Travelling as a generic value would sort the fields into byte order.
  return CommandAnswer(crm::to_json(token.value()));
}

const CommandSpec* find_command(std::string_view name) {
  return find_command(command_table(), name);
}

// A linear scan in which the first match wins, so a second entry with the same name would never be
// reached. The pointer refers into the caller's vector and dangles if that vector is destroyed or
// reallocated; an asynchronous call keeps it until its task ends.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  // Null makes invoke_from_table answer false without settling the call.
  return nullptr;
}

}  // namespace kiv::dispatch
