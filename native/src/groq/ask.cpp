#include "groq/ask.h"

#include <unicode/unistr.h>

#include <exception>
#include <iostream>
#include <memory>
#include <utility>

#include "audio/audio.h"
#include "base/body_text.h"
#include "base/debug_text.h"
#include "base/unicode_text.h"
#include "capture/screen/screenshot.h"
#include "crm/crm.h"
#include "groq/ask_pipeline.h"
#include "rag/rag.h"

namespace kiv::groq {

const char* const DEFAULT_PROMPT =
    "Here is the recent audio transcript from the user's computer: \"{}\"\n\n"
    "What is the user listening to? What is it about? What do you think about spending your "
    "time like this?";

namespace {

// One whole line per write, so the lines of asks running side by side do not interleave.
void print_line(std::ostream& out, const std::string& line) { out << (line + "\n") << std::flush; }

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Lower-cases with the full Unicode case mapping, as the body check of a 401 needs.
std::string unicode_lower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
  return out;
}

// The knowledge-base step: never fails; prints what it found.
std::string knowledge_context(const AskSources& sources, const std::string& transcript,
                              bool enabled) {
  std::ostream& out = *sources.out;
  if (!enabled) {
    print_line(out, "Ask Question: RAG disabled, skipping knowledge base search");
    return {};
  }
  auto search = sources.knowledge_base();
  if (!search) {
    print_line(out, "Ask Question: RAG manager error: " + debug_escape(search.error()));
    return {};
  }
  print_line(out, "Ask Question: RAG manager found, transcript length: " +
                      std::to_string(transcript.size()));
  if (is_blank(transcript)) {
    print_line(out, "Ask Question: Empty transcript, skipping RAG search");
    return {};
  }
  auto snippets = (*search)(transcript);
  if (!snippets) {
    print_line(out, "Ask Question: RAG search error: " + debug_escape(snippets.error()));
    return {};
  }
  print_line(out,
             "Ask Question: RAG search found " + std::to_string(snippets->size()) + " contexts");
  if (snippets->empty()) {
    print_line(out, "Ask Question: No relevant contexts found");
    return {};
  }
  std::string context = kKnowledgeHeading;
  for (std::size_t i = 0; i < snippets->size(); ++i) {
    if (i > 0) context += "\n\n";
    context += (*snippets)[i];
  }
  // The snippets are the user's documents and may hold any character; escaped, the context stays
  // on the one line and can still be read back whole.
  print_line(out, "Ask Question: RAG context added: " + debug_escape(context));
  return context;
}

}  // namespace

std::string strip_line_breaks(std::string_view key) {
  std::string joined;
  joined.reserve(key.size());
  for (char c : key) {
    if (c != '\r' && c != '\n') joined += c;
  }
  return std::string(trim_white_space(joined));
}

std::string fill_template(std::string_view prompt_template, std::string_view transcript) {
  std::string out;
  out.reserve(prompt_template.size() + transcript.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = prompt_template.find("{}", pos);
    if (found == std::string_view::npos) break;
    out.append(prompt_template.substr(pos, found - pos));
    out.append(transcript);
    pos = found + 2;
  }
  out.append(prompt_template.substr(pos));
  return out;
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string http_error_text(int status, const std::string& body) {
  if (status == 401 && unicode_lower(body).find("invalid api key") != std::string::npos) {
    return kInvalidApiKeyText;
  }
  return "Groq API error (" + status_with_reason(status) + "): " + body;
}

Result<std::string> run_ask(const AskSources& sources) {
  std::ostream& out = *sources.out;

  // 1. The key, used as stored (also when empty).
  const std::optional<std::string> api_key = sources.load_config().groq_api_key;
  if (!api_key) return Err(kNoApiKeyText);

  // 2. The template: in CRM mode the extraction template, the saved custom prompt otherwise.
  std::string prompt_template;
  if (sources.load_config().crm_integration_enabled.value_or(false)) {
    const std::string provider = crm::crm_provider_or_default(sources.load_config().crm_provider);
    const std::string object_type =
        crm::crm_object_type_or_default(sources.load_config().crm_object_type);
    prompt_template = crm::crm_extraction_prompt(provider, object_type);
  } else {
    prompt_template = sources.load_config().custom_prompt.value_or(DEFAULT_PROMPT);
  }

  // 3. The model.
  const std::string model = sources.load_config().groq_model.value_or(config::DEFAULT_GROQ_MODEL);

  // 4. The screenshot, unless switched off; a failed capture ends the ask.
  std::string screenshot;
  if (sources.load_config().enable_screenshots.value_or(true)) {
    try {
      auto captured = sources.capture_screenshot();
      if (!captured) return Err(kScreenshotFailedPrefix + captured.error());
      screenshot = std::move(*captured);
    } catch (const std::exception& e) {
      return Err(kScreenshotFailedPrefix + std::string(e.what()));
    } catch (...) {
      return Err(kScreenshotFailedPrefix + std::string("the capture task failed"));
    }
  }

  // 5. A copy of the transcript; later text does not reach this ask.
  const std::string transcript = sources.transcript();

  // 6 and 7. Knowledge-base snippets, appended to the template.
  const bool rag_enabled = sources.load_rag_enabled();
  print_line(out, std::string("Ask Question: RAG enabled: ") + bool_text(rag_enabled));
  prompt_template += knowledge_context(sources, transcript, rag_enabled);

  // 8. The key as it goes into the header.
  const std::string key = strip_line_breaks(*api_key);

  // 10. The prompt: the transcript wherever "{}" stands, the appended snippets included.
  std::string prompt = fill_template(prompt_template, transcript);

  // 11. The size check counts the Base64 text; a ready data URL is the caller's to size.
  if (screenshot.size() > kMaxImageTextBytes && screenshot.rfind("data:", 0) != 0) {
    return Err(kImageTooLargeText);
  }

  // 12 and 13. One user message: the prompt, then the image when one was taken.
  RequestMessage message;
  message.role = "user";
  message.content.emplace_back(TextPart{std::move(prompt)});
  if (!screenshot.empty()) {
    message.content.emplace_back(ImageUrlPart{ImageUrl{to_image_data_url(screenshot)}});
  }
  GroqRequest request;
  request.model = model;
  request.messages.push_back(std::move(message));
  request.max_completion_tokens = kMaxCompletionTokens;

  auto response = post_chat_completion(sources.endpoint, key, request);
  if (!response) return std::move(response).take_error();

  // 14. The whole body as text, before the status is looked at.
  const int status = response->status;
  const std::string body = decode_body_text(response->body, response->header("Content-Type"));

  // 15. An error status.
  if (status < 200 || status > 299) return Err(http_error_text(status, body));

  // 16. The first choice's content, exactly as received.
  auto decoded = decode_groq_response(body);
  if (!decoded) return std::move(decoded).take_error();
  if (decoded->choices.empty()) return Err(kNoResponseText);
  return std::move(decoded->choices.front().message.content);
}

AskSources application_sources(const App& app, AppState& state) {
  (void)state;  // the transcript is reached through the recorder that `app` holds
  AskSources sources;
  sources.load_config = [app] { return config::load_config(app); };
  sources.load_rag_enabled = [app] { return config::load_rag_enabled(app); };
  sources.capture_screenshot = [app]() -> Result<std::string> {
    auto capturer = screen::capturer_for(app);
    return screen::capture_screenshot(*capturer, std::cout);
  };
  sources.transcript = [app] { return audio::get_transcript_impl(app); };
  sources.knowledge_base = []() -> Result<KnowledgeSearch> {
    auto manager = rag::rag_manager();
    if (!manager) return std::move(manager).take_error();
    rag::RagManager* found = *manager;
    return KnowledgeSearch(
        [found](const std::string& query) { return rag::search(*found, query); });
  };
  sources.endpoint.url = chat_completions_url(app.env.get(kGroqBaseUrlVariable));
  sources.out = &std::cout;
  return sources;
}

Result<std::string> ask_question_impl(const App& app, AppState& state) {
  // The caller waits for exactly one outcome, so nothing may escape as an exception.
  try {
    return run_ask(application_sources(app, state));
  } catch (const std::exception& e) {
    return Err(std::string("Ask failed: ") + e.what());
  }
}

std::string get_custom_prompt_impl(const App& app) {
  // The page reads the prompt on the window's thread; the key stays sealed, so this never waits
  // on the keyring.
  return config::load_config(app, config::SealedKey::kLeave).custom_prompt.value_or(DEFAULT_PROMPT);
}

}  // namespace kiv::groq
