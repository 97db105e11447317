#pragma once
// The update check against the maker's version.json.

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv {

// Body of check_for_updates: the update object (keys in byte order) or an error text.
Result<Json> check_for_updates_impl(const App& app);

}  // namespace kiv
