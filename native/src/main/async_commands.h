#pragma once
// Bodies of the small asynchronous commands.

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv {

// Opens an http, https or mailto address with the default handler; refuses anything else.
Status open_external_link_impl(const App& app, const std::string& url);
// Shows nothing; answers an empty array.
Json open_file_dialog_impl();

}  // namespace kiv
