#pragma once
// Our web-view application shell: one GTK window with a WebKitWebView showing the embedded page.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/command_call.h"
#include "base/env.h"
#include "base/event_sink.h"
#include "base/launcher.h"
#include "base/result.h"

namespace kiv::shell {

// Identity of the application, shared by the window, the settings folder and the update check.
inline constexpr const char* kProductName = "Tesmara";
inline constexpr const char* kVersion = "0.1.2";
inline constexpr const char* kIdentifier = "kiv.system";

// The generated application context: identity, window configuration and the embedded page.
struct AppContext {
  std::string product_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kIdentifier;
  std::string window_title = kProductName;
  int window_width = 800;
  int window_height = 600;
  bool resizable = true;
  std::string start_url = "kiv://localhost/index.html";
};

// Builds the context; may need a large stack (run on the start-up thread).
AppContext build_context();

// What start-up needs of the shell. Tests put a fake in its place.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Events emitted through this sink reach the page; usable before `run`.
  virtual std::shared_ptr<EventSink> events() = 0;
  // Builds the window from `context`, calls `setup` once on the main thread when the event
  // loop is ready, dispatches page commands to `handler`, and runs the loop until the window
  // closes. An error ends the process with status 101.
  virtual Status run(const AppContext& context, std::function<void()> setup,
                     CommandHandler handler) = 0;
  // Where http(s) links and new-window requests of the page are sent (the desktop's browser).
  // Call before `run`; shells without links ignore it.
  virtual void set_launcher(std::shared_ptr<Launcher> /*launcher*/) {}
};

// What the real shell takes from its surroundings.
struct ShellOptions {
  // Profile folders (XDG_DATA_HOME, XDG_CACHE_HOME, HOME), KIV_DEVTOOLS=1 (developer extras)
  // and KIV_WEBDRIVER=1 (automation for the end-to-end tests).
  Env env;
  // Null means the desktop's default handler (xdg-open).
  std::shared_ptr<Launcher> launcher;
  // Tests only: answers paths that the embedded table lacks (key "/" + path), so test pages
  // are served under our origin without being compiled into the product.
  std::function<std::optional<std::string>(const std::string& key)> extra_assets;
};

// The real GTK/WebKitGTK shell, configured from the process environment.
std::unique_ptr<ShellHost> make_gtk_shell();
std::unique_ptr<ShellHost> make_gtk_shell(ShellOptions options);

}  // namespace kiv::shell
