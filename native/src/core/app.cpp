#include "core/app.h"

namespace kiv {

App App::make(Env env, std::filesystem::path exe_dir) {
  App app;
  app.env = std::move(env);
  app.exe_dir = std::move(exe_dir);
  app.events = std::make_shared<NullEventSink>();
  app.tasks = std::make_shared<TaskRunner>();
  app.launcher = std::make_shared<XdgLauncher>();
  app.state = std::make_shared<AppState>();
  return app;
}

}  // namespace kiv
