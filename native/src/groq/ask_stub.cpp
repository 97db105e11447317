// Placeholder bodies until the assistant lands.
#include "base/not_available.h"
#include "groq/ask.h"
#include "main/config.h"

namespace kiv::groq {

const char* const DEFAULT_PROMPT = "{}";

Result<std::string> ask_question_impl(const App&, AppState&) { return Err(kNotAvailableText); }

std::string get_custom_prompt_impl(const App& app) {
  return config::load_config(app).custom_prompt.value_or(DEFAULT_PROMPT);
}

}  // namespace kiv::groq
