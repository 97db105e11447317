#include "main/startup.h"

#include "base/known_folders.h"

namespace kiv {

int run_application(std::unique_ptr<shell::ShellHost> shell, App app) {
  app.events = shell->events();
  auto status = shell->run(shell::build_context(), [] {}, [](CommandCall) { return false; });
  return status.ok() ? 0 : 101;
}

int run_application() {
  auto dir = executable_dir();
  return run_application(shell::make_gtk_shell(),
                         App::make(Env::from_process(), dir.ok() ? dir.value() : "."));
}

}  // namespace kiv
