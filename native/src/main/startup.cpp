#include "main/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "base/debug_text.h"
#include "base/known_folders.h"
#include "base/os_error.h"
#include "core/config.h"
#include "main/dispatcher.h"

namespace kiv {

namespace {

constexpr const char* kLinePrefix = "Tesmara: ";

// What the start-up thread hands back: the context, or the reason it could not be built.
struct ContextJob {
  const std::function<shell::AppContext()>* build = nullptr;
  std::optional<shell::AppContext> context;
  std::string failure;
};

void* context_creation_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack, since the generated context may
// need far more stack than the main thread leaves. Answers the exit status on failure.
std::optional<int> build_context_on_large_stack(const StartupHooks& hooks,
                                                std::optional<shell::AppContext>& out) {
  ContextJob job;
  job.build = &hooks.build_context;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, kContextThreadStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_creation_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << kLinePrefix << kContextThreadFailedText << ": " << os_error_text(rc) << std::endl;
    return kStartupFailureStatus;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << kLinePrefix
              << "building the application context failed: " << debug_escape(job.failure)
              << std::endl;
    return kStartupFailureStatus;
  }
  out = std::move(job.context);
  return std::nullopt;
}

}  // namespace

void setup_app(const App& app, const StartupHooks& hooks) {
  App handle = app;
  auto bridge = hooks.start_bridge(handle);
  if (!bridge.ok()) {
    // A second instance holding the port is the usual cause. The process ends here, before the
    // knowledge base is touched; nothing of ours needs unwinding, and running the exit handlers
    // while the shell's loop is live could only do harm.
    std::cerr << bridge.error() << std::endl;
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(kBridgeBindFailureStatus);
  }
  // No failure of the knowledge base ends the application, an exception (memory running out while
  // opening it) included: it runs on without one.
  Status rag;
  try {
    rag = hooks.init_rag_manager(handle);
  } catch (const std::exception& e) {
    rag = Err(e.what());
  } catch (...) {
    rag = Err(kRagInitUnknownFailureText);
  }
  if (!rag.ok()) {
    // The reason may name a folder from the user's environment.
    std::cerr << kRagInitFailedPrefix << debug_escape(rag.error()) << "\n" << std::flush;
  }
}

int run_application(std::unique_ptr<shell::ShellHost> shell, App app, StartupHooks hooks) {
  // The handle carries the state (created with it), and the shell's sink so events reach the page.
  app.events = shell->events();
  // Links the page opens go through the same launcher as the open_external_link command.
  shell->set_launcher(app.launcher);
  // A settings folder that may not be used leaves every setting at its default and refuses every
  // save; the user learns why here, once, rather than from the first failed save.
  if (auto notice = config::settings_folder_notice(app)) std::cerr << *notice << "\n" << std::flush;
  std::optional<shell::AppContext> context;
  if (auto status = build_context_on_large_stack(hooks, context)) return *status;

  auto setup = [app, &hooks] { setup_app(app, hooks); };
  CommandHandler handler = [app](CommandCall call) { return invoke_handler(app, std::move(call)); };
  auto run = shell->run(*context, setup, handler);
  if (!run.ok()) {
    std::cerr << kLinePrefix << "error while running the application: " << debug_escape(run.error())
              << std::endl;
    return kStartupFailureStatus;
  }
  return 0;
}

int run_application() {
  // Without /proc the executable's folder is unknown; the handle keeps the reason, and the speech
  // model's commands and the transcription thread report it.
  return run_application(shell::make_gtk_shell(), App::make(Env::from_process(), executable_dir()));
}

}  // namespace kiv
