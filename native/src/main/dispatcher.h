#pragma once
// The page's command interface: finds a command by its exact name, takes its arguments by key
// and kind, and runs its body on the calling thread (sync) or as a task (async).

#include <vector>

#include "base/command_call.h"
#include "core/app.h"
#include "main/dispatcher_table.h"

namespace kiv {

// Answers false for an unknown name (nothing else happens); otherwise the call has been settled,
// or handed to a task that will settle it, before this returns.
bool invoke_handler(const App& app, CommandCall call);

// The same over another table, so that stand-in commands can take the real path to the page. The
// table must outlive every task its calls start.
bool invoke_from_table(const App& app, const std::vector<dispatch::CommandSpec>& table,
                       CommandCall call);

}  // namespace kiv
