// The real shell: a GTK window holding one WebKitWebView that shows the embedded page under our
// own origin and talks to the native side through `window.__KIV__`.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <exception>
#include <iostream>
#include <mutex>

#include "base/debug_text.h"
#include "base/known_folders.h"
#include "shell/assets.h"
#include "shell/script_interface.h"
#include "shell/shell.h"

namespace kiv::shell {

namespace {

// Our origin. Only pages under it are shown, and only they may call commands.
constexpr const char* kScheme = "kiv";
constexpr std::string_view kOriginPrefix = "kiv://localhost/";
constexpr const char* kNotFoundBody = "Not found";
constexpr const char* kNotFoundType = "text/plain; charset=utf-8";
constexpr const char* kWrongOriginText = "Commands are only answered for the application's page";
constexpr const char* kBadRequestText = "Malformed command request";
constexpr const char* kProfileFolder = "webview";  // below <data>/<identifier> and <cache>/...
constexpr const char* kDevtoolsVariable = "KIV_DEVTOOLS";
constexpr const char* kWebDriverVariable = "KIV_WEBDRIVER";

bool is_own_origin(std::string_view uri) { return uri.starts_with(kOriginPrefix); }

bool is_web_link(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

bool env_flag(const Env& env, const char* name) { return env.get(name).value_or("") == "1"; }

// Runs `fn` on the main loop. Safe from any thread; never waits.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          std::cerr << "Tesmara: main-loop task failed: " << debug_escape(e.what()) << std::endl;
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the event sink and the pending replies share with the window. `view` is touched only on
// the main thread; the queue is guarded by `mutex` (the only lock here, held for copying).
struct Core {
  WebKitWebView* view = nullptr;

  std::mutex mutex;
  std::deque<std::string> scripts;  // events waiting for the main loop
  bool drain_posted = false;
};

void drain_events(const std::shared_ptr<Core>& core) {
  std::deque<std::string> scripts;
  {
    std::lock_guard lock(core->mutex);
    scripts.swap(core->scripts);
    core->drain_posted = false;
  }
  // Without a page, nobody can be listening: the events are dropped.
  if (core->view == nullptr) return;
  for (const auto& script : scripts) {
    webkit_web_view_evaluate_javascript(core->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

class WindowEventSink final : public EventSink {
 public:
  explicit WindowEventSink(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

  void emit(const std::string& name, const Json& payload) override {
    std::string script = event_script(name, payload);
    bool post = false;
    {
      std::lock_guard lock(m_core->mutex);
      m_core->scripts.push_back(std::move(script));
      post = !m_core->drain_posted;
      m_core->drain_posted = true;
    }
    // One drain per batch keeps the events in the order they were emitted.
    if (post) post_to_main([core = m_core] { drain_events(core); });
  }

 private:
  std::shared_ptr<Core> m_core;
};

// One call from the page waiting for its answer. Settled exactly once, from any thread; the
// WebKit objects are touched and released only on the main thread.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<Core> core, WebKitScriptMessageReply* reply, JSCContext* context)
      : m_core(std::move(core)),
        m_reply(webkit_script_message_reply_ref(reply)),
        m_context(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // The last holder may be a task thread; release on the main loop.
    if (!m_handed_over) {
      auto* reply = m_reply;
      auto* context = m_context;
      post_to_main([reply, context] {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    }
  }

  void settle(const Result<CommandAnswer>& result) {
    if (m_settled.exchange(true)) return;
    std::string envelope = reply_envelope(result);
    m_handed_over = true;
    post_to_main(
        [core = m_core, reply = m_reply, context = m_context, envelope = std::move(envelope)] {
          // A window closed meanwhile has no page to answer.
          if (core->view != nullptr) {
            JSCValue* value = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
          }
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
  }

 private:
  std::shared_ptr<Core> m_core;
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  std::atomic<bool> m_settled{false};
  std::atomic<bool> m_handed_over{false};
};

// Everything one run of the window needs; shared with the signal handlers, which may outlive the
// run by a little (WebKit drops its references when it likes).
struct Runtime {
  std::shared_ptr<Core> core;
  CommandHandler handler;
  std::shared_ptr<Launcher> launcher;
  std::function<std::optional<std::string>(const std::string&)> extra_assets;
  std::function<void()> setup;
  GtkWidget* window = nullptr;
  std::optional<std::string> failure;  // set when the setup hook fails
};

using RuntimePtr = std::shared_ptr<Runtime>;

Runtime& runtime_of(gpointer data) { return **static_cast<RuntimePtr*>(data); }

gpointer hold(const RuntimePtr& runtime) { return new RuntimePtr(runtime); }

void release(gpointer data, GClosure* = nullptr) { delete static_cast<RuntimePtr*>(data); }

void connect(gpointer instance, const char* signal, GCallback callback, const RuntimePtr& runtime) {
  g_signal_connect_data(instance, signal, callback, hold(runtime), release, GConnectFlags{});
}

// ---- the kiv scheme ------------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, std::string body, const std::string& type,
                    int status) {
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  // The page's own fetches see the type too; no other header (and no content policy) is added.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  Runtime& runtime = runtime_of(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> body;
  std::string key;
  if (is_own_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    char* decoded = path ? g_uri_unescape_string(path, nullptr) : nullptr;
    key = decoded ? decoded : "";
    g_free(decoded);
    if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
    try {
      body = lookup_asset(key);
      if (!body && runtime.extra_assets) body = runtime.extra_assets(key);
    } catch (const std::exception& e) {
      // Out of memory while decompressing: the file counts as absent, never as half a file.
      std::cerr << "Tesmara: cannot serve " << debug_escape(key) << ": " << e.what() << std::endl;
      body.reset();
    }
  }
  if (!body) {
    finish_request(request, kNotFoundBody, kNotFoundType, 404);
    return;
  }
  finish_request(request, std::move(*body), content_type_for(key), 200);
}

// ---- commands from the page ------------------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Runtime& runtime = runtime_of(data);
  auto pending = std::make_shared<PendingReply>(runtime.core, reply, jsc_value_get_context(value));

  // The object can call every command, so only our own page may use it.
  const char* uri = runtime.core->view ? webkit_web_view_get_uri(runtime.core->view) : nullptr;
  if (uri == nullptr || !is_own_origin(uri)) {
    pending->settle(Err(kWrongOriginText));
    return TRUE;
  }

  std::optional<CommandCall> parsed;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    parsed = parse_command_message(text ? text : "");
    g_free(text);
  }
  if (!parsed) {
    pending->settle(Err(kBadRequestText));
    return TRUE;
  }
  CommandCall call = std::move(*parsed);

  const std::string name = call.name;
  call.settle = [pending](Result<CommandAnswer> result) { pending->settle(result); };
  bool known = false;
  try {
    known = runtime.handler ? runtime.handler(std::move(call)) : false;
  } catch (const std::exception& e) {
    pending->settle(Err(e.what()));
    return TRUE;
  }
  if (!known) pending->settle(Err("Command " + name + " not found"));
  return TRUE;
}

// ---- navigation ------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own rules
  Runtime& runtime = runtime_of(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";

  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_origin(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Anything else would replace our page (a dropped file, a link, a script) or open a second
  // view. Links the user follows and new-window requests go to the browser instead.
  const bool followed =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && is_web_link(uri) && runtime.launcher) {
    auto status = runtime.launcher->open(uri);
    // The error may quote the page's address, which is outside text.
    if (!status.ok()) {
      std::cerr << "Tesmara: cannot open a link: " << debug_escape(status.error()) << std::endl;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- automation (end-to-end tests) ------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return runtime_of(data).core->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  connect(session, "create-web-view", G_CALLBACK(on_automation_create_view),
          *static_cast<RuntimePtr*>(data));
}

// The automation client closes its browsing context when its session ends.
void on_view_close(WebKitWebView*, gpointer data) {
  Runtime& runtime = runtime_of(data);
  if (runtime.window) gtk_widget_destroy(runtime.window);
}

// ---- window ----------------------------------------------------------------------------------

void on_window_destroy(GtkWidget*, gpointer data) {
  Runtime& runtime = runtime_of(data);
  runtime.core->view = nullptr;
  runtime.window = nullptr;
  gtk_main_quit();
}

void set_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const auto& entry : embedded_icons()) {
    auto png = decompress_asset({entry.data, entry.size});
    if (!png) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        icons = g_list_append(icons, g_object_ref(pixbuf));
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  if (icons) gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// The persistent profile, so the page's local storage survives restarts. Without a home folder
// there is nowhere to keep it, and the page runs with a profile that lives in memory.
WebKitWebContext* make_web_context(const Env& env, const std::string& identifier) {
  auto data = data_home(env);
  auto cache = cache_home(env);
  WebKitWebsiteDataManager* manager = nullptr;
  if (data.ok() && cache.ok()) {
    const std::string data_dir = (data.value() / identifier / kProfileFolder).string();
    const std::string cache_dir = (cache.value() / identifier / kProfileFolder).string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                     "base-cache-directory", cache_dir.c_str(), nullptr));
  } else {
    std::cerr << "Tesmara: no folder for the web profile (" << kUnknownPathText
              << "); local storage is kept in memory" << std::endl;
    manager = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The page's process runs confined (bubblewrap): it shows AI answers and OS texts, and it
  // needs nothing from the file system, since every file comes through our scheme.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  g_object_unref(manager);
  return context;
}

bool ensure_gtk(const std::string& identifier) {
  static bool initialised = false;
  if (initialised) return true;
  // The program name and class become the window's WM_CLASS, which desktops match to
  // kiv.system.desktop. GTK derives a capitalised class while it starts, so ours is set after.
  g_set_prgname(identifier.c_str());
  initialised = gtk_init_check(nullptr, nullptr);
  if (initialised) gdk_set_program_class(identifier.c_str());
  return initialised;
}

class GtkShell final : public ShellHost {
 public:
  explicit GtkShell(ShellOptions options) : m_options(std::move(options)) {
    if (!m_options.launcher) m_options.launcher = std::make_shared<XdgLauncher>();
  }

  std::shared_ptr<EventSink> events() override { return m_events; }

  void set_launcher(std::shared_ptr<Launcher> launcher) override {
    if (launcher) m_options.launcher = std::move(launcher);
  }

  Status run(const AppContext& context, std::function<void()> setup,
             CommandHandler handler) override {
    if (!ensure_gtk(context.identifier)) {
      return Err("cannot open the display (GTK could not be initialised)");
    }
    auto runtime = std::make_shared<Runtime>();
    runtime->core = m_core;
    runtime->handler = std::move(handler);
    runtime->launcher = m_options.launcher;
    runtime->extra_assets = m_options.extra_assets;
    runtime->setup = std::move(setup);

    const bool automation = env_flag(m_options.env, kWebDriverVariable);
    WebKitWebContext* web_context = make_web_context(m_options.env, context.identifier);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, hold(runtime),
                                           [](gpointer d) { release(d); });
    if (automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      connect(web_context, "automation-started", G_CALLBACK(on_automation_started), runtime);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kScriptObjectSource, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const std::string message_signal =
        std::string("script-message-with-reply-received::") + kMessageHandlerName;
    connect(content, message_signal.c_str(), G_CALLBACK(on_script_message), runtime);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, kMessageHandlerName, nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings,
                                                env_flag(m_options.env, kDevtoolsVariable));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
        "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    connect(view, "decide-policy", G_CALLBACK(on_decide_policy), runtime);
    connect(view, "create", G_CALLBACK(on_create), runtime);
    if (automation) connect(view, "close", G_CALLBACK(on_view_close), runtime);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    runtime->window = window;
    gtk_window_set_title(GTK_WINDOW(window), context.window_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), context.window_width, context.window_height);
    gtk_window_set_resizable(GTK_WINDOW(window), context.resizable ? TRUE : FALSE);
    set_icons(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    connect(window, "destroy", G_CALLBACK(on_window_destroy), runtime);
    m_core->view = view;

    webkit_web_view_load_uri(view, context.start_url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));

    // The setup hook runs first thing once the loop turns; page commands wait behind it.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          Runtime& rt = runtime_of(data);
          try {
            if (rt.setup) rt.setup();
          } catch (const std::exception& e) {
            rt.failure = std::string("the setup hook failed: ") + e.what();
            if (rt.window) gtk_widget_destroy(rt.window);
          }
          return G_SOURCE_REMOVE;
        },
        hold(runtime), [](gpointer d) { release(d); });

    gtk_main();

    if (runtime->window) gtk_widget_destroy(runtime->window);
    m_core->view = nullptr;
    if (runtime->failure) return Err(*runtime->failure);
    return {};
  }

 private:
  ShellOptions m_options;
  std::shared_ptr<Core> m_core = std::make_shared<Core>();
  std::shared_ptr<EventSink> m_events = std::make_shared<WindowEventSink>(m_core);
};

}  // namespace

std::unique_ptr<ShellHost> make_gtk_shell() {
  return make_gtk_shell(ShellOptions{Env::from_process(), nullptr, nullptr});
}

std::unique_ptr<ShellHost> make_gtk_shell(ShellOptions options) {
  return std::make_unique<GtkShell>(std::move(options));
}

}  // namespace kiv::shell
