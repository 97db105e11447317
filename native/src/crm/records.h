#pragma once
// Record creation: one confirmed record posted to a CRM's REST interface. The pieces below are
// exposed so tests can check the paths, bodies and dates without a server; the whole operation is
// `crm_create_contact_impl` in crm.h.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "crm/crm.h"
#include "crm/providers.h"

namespace kiv::crm {

// Limits of the one request: the answer's status and headers must start within the first
// 30 seconds and the rest of the answer must follow within 30 more.
inline constexpr long kRecordAnswerTimeoutMs = 30'000;
inline constexpr long kRecordBodyTimeoutMs = 30'000;

inline constexpr const char* kNoCreateBranchText = "create_contact not defined for this provider";
inline constexpr const char* kBuilderErrorText = "builder error";
inline constexpr const char* kSendErrorText = "error sending request";
inline constexpr const char* kRedirectErrorText = "error following redirect";
inline constexpr const char* kTokenControlText =
    "builder error: the access token holds a control character";
inline constexpr const char* kBaseUrlControlText =
    "builder error: the base URL holds a control character";
inline constexpr const char* kNotAbsoluteUrlText =
    "builder error: the base URL does not make a valid absolute URL";
inline constexpr const char* kNotHttpsText =
    "the CRM address must use https (plain http only to a loopback host)";

inline constexpr const char* kSalesforceObjectsPath = "/services/data/v61.0/sobjects/";

// The REST path for the provider and object type; only Salesforce reads the object type.
std::string crm_record_path(const CrmProvider& provider, const std::string& object_type);

// The base URL without its trailing slashes, followed by the path.
std::string crm_record_url(std::string_view base_url, std::string_view path);

// The record body (object keys in byte order). A Lead or an Opportunity writes its diagnostic
// line to `log`. `today` stands in for an empty or unusable date. Nothing when the provider has
// no body of its own.
std::optional<Json> crm_record_body(const CrmProvider& provider, const CreateRecordArgs& args,
                                    std::ostream& log, std::chrono::sys_days today);

// The date rule of an Opportunity's CloseDate and a Task's ActivityDate: a 10-byte text with two
// "-" as it is, a year-month-day date written back with two-digit month and day, else today.
std::string normalize_crm_date(std::string_view text, std::chrono::sys_days today);
// The same with today's date in UTC.
std::string normalize_crm_date(std::string_view text);

// The answer body as UTF-8 text, decoded by the charset of `content_type` (UTF-8 when it names
// none or one this machine cannot decode); malformed input becomes U+FFFD.
std::string crm_response_text(std::string_view body,
                              const std::optional<std::string>& content_type);

// The two waits of one record request. The application always uses the defaults; tests shorten
// them so that a server that stalls costs a second, not a minute.
struct RecordLimits {
  long answer_ms = kRecordAnswerTimeoutMs;  // connecting, sending and the answer's status
  long body_ms = kRecordBodyTimeoutMs;      // the rest of the answer, once its status arrived
};
// `crm_create_contact_impl` with the given limits.
Result<std::string> crm_create_contact_impl(const CreateRecordArgs& args,
                                            const RecordLimits& limits);

// The call's outcome once the CRM has answered: the answer's text for a 2xx status, else
// "URL -> HTTP STATUS REASON: TEXT".
Result<std::string> crm_answer_outcome(const std::string& url, int status, const std::string& text);

}  // namespace kiv::crm
