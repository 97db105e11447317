// Record creation: builds the CRM's REST path and JSON body for one confirmed record and posts it
// once. Nothing is kept between calls: the token serves this one request only.
#include "crm/records.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/body_text.h"
#include "base/debug_text.h"
#include "base/http_client.h"
#include "base/utf8.h"

namespace kiv::crm {
namespace {

constexpr std::string_view kSalesforce = "SALESFORCE";
constexpr std::string_view kHubspot = "HUBSPOT";
constexpr std::string_view kZoho = "ZOHO";
constexpr std::string_view kDynamics = "DYNAMICS";

// The Salesforce objects with a REST path of their own; every other object type is posted as a
// contact.
constexpr std::array<std::string_view, 5> kSalesforceOwnPathObjects = {"Task", "Case", "Lead",
                                                                       "Event", "Opportunity"};

constexpr const char* kDefaultLeadName = "New Lead";
constexpr const char* kDefaultLeadDescription = "Lead created from CRM integration";
constexpr const char* kUnknownCompany = "Unknown Company";
constexpr const char* kDefaultOpportunityName = "New Opportunity";
constexpr const char* kDefaultOpportunityDescription = "Opportunity created from CRM integration";
constexpr double kOpportunityAmount = 500.0;
constexpr int kOpportunityProbability = 20;

// A control character in a header value could end the header and inject another; in a URL it
// could smuggle a second request line. Neither may reach the HTTP client.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

std::string for_url(const char* kind, const std::string& url) {
  return std::string(kind) + " for url (" + url + ")";
}

std::string format_date(std::chrono::year_month_day date) {
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer.data();
}

// Reads 1 to `max_digits` ASCII digits at `pos`; nothing when there are none.
std::optional<int> read_number(std::string_view text, std::size_t& pos, std::size_t max_digits) {
  std::size_t start = pos;
  int value = 0;
  while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

// A whole text of the form year-month-day (one or two digits for month and day) that names a
// real date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_number(text, pos, 4);
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto month = read_number(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  auto day = read_number(text, pos, 2);
  if (!day || pos != text.size()) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{*year},
                                   std::chrono::month{static_cast<unsigned>(*month)},
                                   std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::chrono::sys_days utc_today() {
  return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
}

void print_line(std::ostream& out, const std::string& line) { out << line << '\n' << std::flush; }

Json salesforce_body(const CreateRecordArgs& a, std::ostream& log, std::chrono::sys_days today) {
  Json body = Json::object();
  const std::string& type = a.object_type;
  if (type == "Lead") {
    const bool has_name = !a.first_name.empty() || !a.last_name.empty();
    const std::string description = a.description.empty() ? kDefaultLeadDescription : a.description;
    body["Company"] = has_name ? a.first_name + " " + a.last_name : kUnknownCompany;
    body["Description"] = description;
    body["Email"] = a.email;
    body["FirstName"] = a.first_name;
    body["LastName"] = a.last_name;
    body["LeadSource"] = "Web";
    body["Status"] = "Open - Not Contacted";
    // The fields come from the model's answer, so each is escaped to keep the line one line.
    print_line(log,
               "Creating Lead with Name: '" +
                   debug_escape(a.subject.empty() ? std::string(kDefaultLeadName) : a.subject) +
                   "', Description: '" + debug_escape(description) + "', Email: '" +
                   debug_escape(a.email) + "'");
  } else if (type == "Contact") {
    if (!a.end_date_time.empty()) body["Department"] = a.end_date_time;
    if (!a.description.empty()) body["Description"] = a.description;
    body["Email"] = a.email;
    body["FirstName"] = a.first_name;
    body["LastName"] = a.last_name;
    if (!a.subject.empty()) body["Phone"] = a.subject;
    if (!a.start_date_time.empty()) body["Title"] = a.start_date_time;
  } else if (type == "Opportunity") {
    const std::string name = a.subject.empty() ? kDefaultOpportunityName : a.subject;
    const std::string description =
        a.description.empty() ? kDefaultOpportunityDescription : a.description;
    const std::string close_date = normalize_crm_date(a.start_date_time, today);
    body["Amount"] = kOpportunityAmount;
    body["CloseDate"] = close_date;
    body["Description"] = description;
    body["Name"] = name;
    body["Probability"] = kOpportunityProbability;
    body["StageName"] = "Prospecting";
    body["Type"] = "New Business";
    print_line(log, "Creating Opportunity with Name: '" + debug_escape(name) + "', Description: '" +
                        debug_escape(description) + "', CloseDate: '" + debug_escape(close_date) +
                        "'");
  } else if (type == "Case") {
    body["Description"] = a.description;
    body["Origin"] = "Email";
    body["Priority"] = "Medium";
    body["Status"] = "New";
    body["Subject"] = a.subject;
  } else if (type == "Task") {
    body["ActivityDate"] = normalize_crm_date(a.start_date_time, today);
    body["Description"] = a.description;
    body["Priority"] = "Normal";
    body["Status"] = "In Progress";
    body["Subject"] = a.subject;
  } else if (type == "Event") {
    body["Description"] = a.description;
    body["DurationInMinutes"] = a.duration_in_minutes;
    body["EndDateTime"] = a.end_date_time.empty() ? Json(nullptr) : Json(a.end_date_time);
    body["IsAllDayEvent"] = a.is_all_day_event;
    body["Location"] = a.location.empty() ? Json(nullptr) : Json(a.location);
    body["StartDateTime"] = a.start_date_time;
    body["Subject"] = a.subject;
  } else {
    body["Email"] = a.email;
    body["FirstName"] = a.first_name;
    body["LastName"] = a.last_name;
  }
  return body;
}

// The error of a failed exchange, in the forms the page already knows.
std::string send_error_text(const std::string& client_error, const std::string& url) {
  return for_url(is_redirect_failure(client_error) ? kRedirectErrorText : kSendErrorText, url);
}

}  // namespace

std::string crm_record_path(const CrmProvider& provider, const std::string& object_type) {
  if (provider.name == kSalesforce &&
      std::find(kSalesforceOwnPathObjects.begin(), kSalesforceOwnPathObjects.end(), object_type) !=
          kSalesforceOwnPathObjects.end()) {
    return kSalesforceObjectsPath + object_type;
  }
  return provider.contact_path;
}

std::string crm_record_url(std::string_view base_url, std::string_view path) {
  std::size_t end = base_url.find_last_not_of('/');
  std::string url(end == std::string_view::npos ? std::string_view{} : base_url.substr(0, end + 1));
  url += path;
  return url;
}

std::optional<Json> crm_record_body(const CrmProvider& provider, const CreateRecordArgs& args,
                                    std::ostream& log, std::chrono::sys_days today) {
  if (provider.name == kZoho) {
    Json record = Json::object();
    record["Email"] = args.email;
    record["First_Name"] = args.first_name;
    record["Last_Name"] = args.last_name;
    Json body = Json::object();
    body["data"] = Json::array({record});
    return body;
  }
  if (provider.name == kHubspot) {
    Json properties = Json::object();
    properties["email"] = args.email;
    properties["firstname"] = args.first_name;
    properties["lastname"] = args.last_name;
    Json body = Json::object();
    body["properties"] = properties;
    return body;
  }
  if (provider.name == kDynamics) {
    Json body = Json::object();
    body["emailaddress1"] = args.email;
    body["firstname"] = args.first_name;
    body["lastname"] = args.last_name;
    return body;
  }
  if (provider.name == kSalesforce) return salesforce_body(args, log, today);
  return std::nullopt;
}

std::string normalize_crm_date(std::string_view text, std::chrono::sys_days today) {
  if (text.size() == 10 && std::count(text.begin(), text.end(), '-') == 2) return std::string(text);
  if (auto date = parse_date(text)) return format_date(*date);
  return format_date(std::chrono::year_month_day{today});
}

std::string normalize_crm_date(std::string_view text) {
  return normalize_crm_date(text, utc_today());
}

std::string crm_response_text(std::string_view body,
                              const std::optional<std::string>& content_type) {
  return decode_body_text(body, content_type);
}

Result<std::string> crm_create_contact_impl(const CreateRecordArgs& args) {
  return crm_create_contact_impl(args, RecordLimits{});
}

Result<std::string> crm_create_contact_impl(const CreateRecordArgs& args,
                                            const RecordLimits& limits) {
  auto provider = find_crm_provider(args.provider_name);
  if (!provider) return std::move(provider).take_error();

  const std::string url =
      crm_record_url(args.base_url, crm_record_path(*provider, args.object_type));
  // The diagnostic line of a Lead or an Opportunity comes before any check of the address, so
  // it shows what was about to be sent even when sending fails.
  auto body = crm_record_body(*provider, args, std::cout, utc_today());
  if (!body) return Err(kNoCreateBranchText);

  if (has_control_character(args.base_url)) return Err(kBaseUrlControlText);
  if (!check_absolute_url(url)) return Err(kNotAbsoluteUrlText);
  // Bearer tokens never travel in clear: only https, or http to a stand-in on this machine.
  if (!http_url_allowed(url)) return Err(for_url(kBuilderErrorText, url) + ": " + kNotHttpsText);
  if (has_control_character(args.access_token)) return Err(kTokenControlText);

  HttpRequest request;
  request.method = "POST";
  request.url = url;
  const bool zoho = provider->name == kZoho;
  request.headers.emplace_back("Authorization",
                               (zoho ? "Zoho-oauthtoken " : "Bearer ") + args.access_token);
  if (provider->name == kDynamics) request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = dump_json(*body);
  // Connecting is part of the wait for the answer; the total only backs up the two waits.
  request.connect_timeout_ms = limits.answer_ms;
  request.total_timeout_ms = limits.answer_ms + limits.body_ms;
  request.answer_timeout_ms = limits.answer_ms;
  request.body_timeout_ms = limits.body_ms;

  // An answer whose status arrived but whose body broke off is told apart from an exchange that
  // failed outright.
  PartialAnswer received;
  collect_answer(request, received);

  auto response = http_request(request);
  int status = 0;
  std::string text;
  if (response) {
    status = response->status;
    text = crm_response_text(received.body, response->header("Content-Type"));
  } else if (received.status) {
    // The body could not be read: the status still decides, with empty text in place of it.
    status = *received.status;
  } else {
    return Err(send_error_text(response.error(), url));
  }
  return crm_answer_outcome(url, status, text);
}

Result<std::string> crm_answer_outcome(const std::string& url, int status,
                                       const std::string& text) {
  if (status >= 200 && status <= 299) return text;
  return Err(url + " -> HTTP " + http_status_text(status) + ": " + text);
}

}  // namespace kiv::crm
