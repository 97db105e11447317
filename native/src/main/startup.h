#pragma once
// Process start-up: state, setup hook, command handler, the context built on a thread with a
// large stack, then the shell's event loop.

#include <memory>

#include "main/app.h"
#include "shell/shell.h"

namespace kiv {

// Runs the application with the given shell; answers the process's exit status.
int run_application(std::unique_ptr<shell::ShellHost> shell, App app);
// The real thing: GTK shell, the process environment, the executable's folder.
int run_application();

}  // namespace kiv
