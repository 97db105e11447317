#pragma once
// The ask's steps, with everything they read from the rest of the application passed in, so
// each source (settings, screenshot, transcript, knowledge base, endpoint) can be replaced.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "groq/chat_completions.h"
#include "core/app.h"
#include "core/config.h"

namespace kiv::groq {

// ---- Limits and texts of the ask
// -----------------------------------------------------------------
inline constexpr std::uint32_t kMaxCompletionTokens = 500;
inline constexpr std::size_t kMaxImageTextBytes = 4'194'304;
inline constexpr const char* kNoApiKeyText = "Groq API key not set.";
inline constexpr const char* kScreenshotFailedPrefix = "Failed to capture screenshot: ";
inline constexpr const char* kImageTooLargeText =
    "Image too large for base64 data URL (~4MB cap). Compress or host via https URL.";
inline constexpr const char* kInvalidApiKeyText =
    "Groq 401 Invalid API Key. Double-check you used a Groq key (starts with gsk_), trimmed "
    "whitespace, and that the key belongs to the correct **Project** in Groq Console.";
inline constexpr const char* kNoResponseText = "No response from Groq";
inline constexpr const char* kKnowledgeHeading = "\n\nRelevant knowledge from your documents:\n";

using KnowledgeSearch = std::function<Result<std::vector<std::string>>(const std::string& query)>;

struct AskSources {
  // Loads the settings record anew; called once per step that reads a setting.
  std::function<config::Config()> load_config;
  // The knowledge-base flag as the settings store reports it (it prints its own line).
  std::function<bool()> load_rag_enabled;
  // Standard Base64 of a JPEG of the primary display.
  std::function<Result<std::string>()> capture_screenshot;
  // A copy of the running transcript.
  std::function<std::string()> transcript;
  // The knowledge base's search, or the reason there is none.
  std::function<Result<KnowledgeSearch>()> knowledge_base;
  ChatEndpoint endpoint;
  // Where the "Ask Question: " lines go.
  std::ostream* out = nullptr;
};

// The sources of the running application: its settings file, its screen capturer, its
// recorder's transcript, the installed knowledge base and KIV_GROQ_BASE_URL; lines on stdout.
AskSources application_sources(const App& app, AppState& state);

// The whole ask: the answer text or one error text.
Result<std::string> run_ask(const AskSources& sources);

// Removes every carriage return and line feed, then trims Unicode white space at both ends.
std::string strip_line_breaks(std::string_view key);

// Puts `transcript` wherever "{}" stands in `prompt_template`, left to right, without scanning
// the inserted text again.
std::string fill_template(std::string_view prompt_template, std::string_view transcript);

// True for the empty text and for text made only of Unicode white space.
bool is_blank(std::string_view text);

// The error text for a status outside 200 to 299, given the body as text.
std::string http_error_text(int status, const std::string& body);

}  // namespace kiv::groq
