#pragma once
// The update check against the maker's version.json.

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv {

// Body of check_for_updates: the update object (keys in byte order) or an error text.
Result<Json> check_for_updates_impl(const App& app);

// The answer for a version.json body fetched from `base` (the update endpoint, without a
// trailing "/"), or the error text for a body that is no usable version file.
Result<Json> update_answer_from_body(const std::string& body, const std::string& base);

}  // namespace kiv
