/*
 * Screens a link before the app's launcher sees it: control characters first, then the scheme, and
 * for web addresses a parse by libcurl that contacts no host. A link that passes reaches the
 * launcher unchanged, and the launcher's status becomes the result. The file dialog command does
 * no work.
 */
#include "main/async_commands.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace kiv {
namespace {

constexpr const char* kRefusedLinkText =
    "Refused to open the link: only http, https and mailto addresses are opened";

struct UrlHandleDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Host text from curl_url_get is allocated by libcurl, so it must be released with curl_free.
struct CurlText {
  void operator()(char* text) const { curl_free(text); }
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A web address with a host of its own.
bool is_web_address(const std::string& url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return false;
  }
  char* raw_host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlText> host(raw_host);
  return host && host.get()[0] != '\0';
}

// Anything else could name a file or a desktop entry that the default handler would run.
bool is_openable_link(const std::string& url) {
  const bool has_control = std::any_of(url.begin(), url.end(), [](char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count
    // as control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (has_control) return false;
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = lower(std::string_view(url).substr(0, colon));
  // A bare "mailto:" is refused: colon is 6 and the size 7, so 7 < 7 fails.
  if (scheme == "mailto") return colon + 1 < url.size();
  if (scheme != "http" && scheme != "https") return false;
  return url.compare(colon, 3, "://") == 0 && is_web_address(url);
}

}  // namespace

Status open_external_link_impl(const App& app, const std::string& url) {
  if (!is_openable_link(url)) return Err(kRefusedLinkText);
  return app.launcher->open(url);
}

Json open_file_dialog_impl() { return Json::array(); }

}  // namespace kiv
