/*
 * Both overloads end in one function that fills the handle; a plain path is first wrapped as a
 * successful Result, and the replaceable platform pieces stay null.
 */
#include "core/app.h"

namespace kiv {

App App::make(Env env, Result<std::filesystem::path> exe_dir) {
  App app;
  app.env = std::move(env);
  app.exe_dir = std::move(exe_dir);
  app.events = std::make_shared<NullEventSink>();
  app.tasks = std::make_shared<TaskRunner>();
  app.launcher = std::make_shared<XdgLauncher>();
  app.state = std::make_shared<AppState>();
  return app;
}

App App::make(Env env, std::filesystem::path exe_dir) {
  return make(std::move(env), Result<std::filesystem::path>(std::move(exe_dir)));
}

}  // namespace kiv
