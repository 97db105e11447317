#pragma once
// Process start-up: state, setup hook, command handler, the context built on a thread with a
// large stack, then the shell's event loop.

#include <cstddef>
#include <functional>
#include <memory>

#include "core/app.h"
#include "main/bridge.h"
#include "rag/rag.h"
#include "shell/shell.h"

namespace kiv {

// Start-up limits and exit statuses.
inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;  // 8 MiB
inline constexpr int kStartupFailureStatus = 101;   // context build or shell run failed
inline constexpr int kBridgeBindFailureStatus = 1;  // the bridge could not bind its address

inline constexpr const char* kContextThreadFailedText = "unable to create thread with 8MiB stack";
inline constexpr const char* kRagInitFailedPrefix = "Failed to initialize RAG manager: ";
inline constexpr const char* kRagInitUnknownFailureText = "unknown failure";

// The pieces start-up calls into; tests replace them to provoke failures.
struct StartupHooks {
  std::function<shell::AppContext()> build_context = shell::build_context;
  std::function<Status(const App&)> start_bridge = kiv::start_bridge;
  std::function<Status(const App&)> init_rag_manager = rag::init_rag_manager;
};

// The setup hook, run once on the main thread when the shell's loop is ready: starts the bridge
// (a bind failure prints its text on standard error and ends the process with status 1), then
// opens the knowledge base (a failure is reported on standard error and the application goes on
// without one).
void setup_app(const App& app, const StartupHooks& hooks);

// Runs the application with the given shell; answers the process's exit status (0, or 101 when
// the context cannot be built or the shell's run fails).
int run_application(std::unique_ptr<shell::ShellHost> shell, App app, StartupHooks hooks = {});
// The real thing: GTK shell, the process environment, the executable's folder.
int run_application();

}  // namespace kiv
