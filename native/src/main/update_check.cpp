/*
 * Fetches a small JSON file over HTTP, compares the version it names with the built-in one and
 * answers an object describing the update. The base address is worked out once and serves both the
 * request and the fallback installer link. Fetching and judging the body are separate steps, so
 * the second needs no network. Error texts carry a prefix for the stage that failed.
 */
#include "main/update_check.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/utf8.h"

#ifndef KIV_UPDATE_BASE_URL
#error "KIV_UPDATE_BASE_URL must name the https base of the update endpoint"
#endif

namespace kiv {
namespace {

// The update check's values, limits and texts.
constexpr std::string_view kCurrentVersion = "0.1.2";
constexpr std::string_view kDefaultReleaseNotes = "No release notes available";
constexpr std::string_view kVersionFilePath = "/version.json";
constexpr std::string_view kDefaultInstallerPath = "/downloads/tesmara_0.1.2_x64-setup.exe";
constexpr long kUpdateConnectTimeoutMs = 10'000;
constexpr long kUpdateTotalTimeoutMs = 30'000;
constexpr std::size_t kUpdateMaxBodyBytes = 1024 * 1024;
constexpr const char* kRequestFailedPrefix = "Failed to check updates: ";
constexpr const char* kBadStatusPrefix = "Failed to fetch version info: HTTP ";
constexpr const char* kInvalidDataPrefix = "Invalid version data: ";
constexpr const char* kMissingVersionText = "missing version";

std::string update_base_url(const App& app) {
  // A value in the environment wins over the one built in. Trailing slashes go because the paths
  // joined on later begin with one: "base/a//" becomes "base/a".
  std::string base = app.env.get("KIV_UPDATE_BASE_URL").value_or(KIV_UPDATE_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "1.10.0" -> {"1", "10", "0"}, with leading zeros dropped; empty when the text is not made of
// dot-separated decimal numbers.
std::vector<std::string> version_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  bool has_digit = false;
  // The index runs one past the end so that the last part is closed by the same branch as a dot. A
  // part without digits voids the whole text, so "", "1." and "1..2" all give an empty list.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!has_digit) return {};
      std::size_t first = current.find_first_not_of('0');
      // "007" is stored as "7", and "000", where no other digit is found, as "0".
      parts.push_back(first == std::string::npos ? "0" : current.substr(first));
      current.clear();
      has_digit = false;
    } else if (text[i] >= '0' && text[i] <= '9') {
      current += text[i];
      has_digit = true;
    } else {
      return {};
    }
  }
  return parts;
}

// True when `offered` is a dotted version above `current`; "0.2" equals "0.2.0". Text that is no
// dotted version is never offered as an update.
bool is_newer_version(std::string_view offered, std::string_view current) {
  std::vector<std::string> a = version_parts(offered);
  std::vector<std::string> b = version_parts(current);
  if (a.empty() || b.empty()) return false;
  std::size_t count = std::max(a.size(), b.size());
  // With "0.2" against "0.1.2", padding gives 0.2.0; the first parts tie and 2 over 1 decides. For
  // "0.1.10" the length of "10" beats "2", where plain text order would put it lower.
  a.resize(count, "0");
  b.resize(count, "0");
  for (std::size_t i = 0; i < count; ++i) {
    // Numbers without leading zeros compare by length first, then digit by digit, so no part
    // can overflow.
    if (a[i].size() != b[i].size()) return a[i].size() > b[i].size();
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return false;
}

bool is_https_link(const std::string& url) {
  if (url.size() < 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "https://" && http_url_allowed(url);
}

std::string string_member(const Json& value, const char* key, std::string_view fallback) {
  // A missing key or a value of another type gives the fallback, but an empty string that is
  // present is kept.
  if (value.is_object()) {
    auto found = value.find(key);
    if (found != value.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace

Result<Json> check_for_updates_impl(const App& app) {
  const std::string base = update_base_url(app);
  HttpRequest request;
  request.url = base + std::string(kVersionFilePath);
  request.connect_timeout_ms = kUpdateConnectTimeoutMs;
  request.total_timeout_ms = kUpdateTotalTimeoutMs;
  request.max_body_bytes = kUpdateMaxBodyBytes;
  auto response = http_request(request);
  if (!response.ok()) return Err(kRequestFailedPrefix + response.error());
  if (response->status < 200 || response->status > 299) {
    return Err(kBadStatusPrefix + http_status_text(response->status));
  }
  return update_answer_from_body(response->body, base);
}

Result<Json> update_answer_from_body(const std::string& body, const std::string& base) {
  if (const auto nul = raw_nul_position(body)) {
    return Err(kInvalidDataPrefix + std::string("unexpected NUL character at byte ") +
               std::to_string(*nul));
  }
  Json file;
  try {
    file = Json::parse(body);
  } catch (const Json::exception& e) {
    // The parser's message can quote bytes of the body, so it is repaired to valid UTF-8 before it
    // is passed on.
    return Err(kInvalidDataPrefix + repair_utf8(e.what()));
  }
  // The order matters: contains() guards the [] lookup, which would otherwise add a null member
  // for an absent key.
  const bool has_version =
      file.is_object() && file.contains("version") && file["version"].is_string();
  if (!has_version) return Err(std::string(kInvalidDataPrefix) + kMissingVersionText);

  const std::string latest = file["version"].get<std::string>();
  std::string download_url = string_member(file, "download_url", "");
  if (!is_https_link(download_url)) download_url = base + std::string(kDefaultInstallerPath);

  Json answer = Json::object();
  answer["current_version"] = kCurrentVersion;
  answer["download_url"] = download_url;
  // A version such as "beta" is no error: it is reported as latest_version with has_update false.
  answer["has_update"] = is_newer_version(latest, kCurrentVersion);
  answer["latest_version"] = latest;
  answer["release_notes"] = string_member(file, "release_notes", kDefaultReleaseNotes);
  return answer;
}

}  // namespace kiv
