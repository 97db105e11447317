#pragma once
// The ask: one chat-completions request built from the transcript, an optional screenshot and
// knowledge-base snippets.

#include <string>

#include "base/result.h"
#include "core/app.h"

namespace kiv::groq {

// The built-in prompt template; "{}" marks where the transcript goes.
extern const char* const DEFAULT_PROMPT;

// Body of ask_question and of the bridge's ask task: the answer text or the error text.
Result<std::string> ask_question_impl(const App& app, AppState& state);

// The saved custom prompt, or DEFAULT_PROMPT when none is saved.
std::string get_custom_prompt_impl(const App& app);

}  // namespace kiv::groq
