// The real window under Xvfb: a test page served under our origin drives the script object,
// events, navigation rules and the profile, and reports what it saw through a command.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "shell/shell.h"
#include "support/test_support.h"

namespace kiv::shell {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;

// A page that has not reported by then has failed; the window is closed for it.
constexpr guint kPageTimeoutSeconds = 60;
const fs::path kPagesDir = fs::path(KIV_SOURCE_DIR) / "native/tests/shell/pages";
constexpr std::string_view kTestPrefix = "/test/";
// WebKit's processes end within a fraction of a second of the window closing; the bound only keeps
// a process that never ends from holding up the run, with room for a loaded sanitizer build.
constexpr auto kProcessEndTimeout = std::chrono::seconds(30);
constexpr auto kProcessPollInterval = std::chrono::milliseconds(10);

// The processes this test program started that have not ended yet, as "pid name". A child that
// has ended but is not reaped yet (a zombie) writes nothing any more and counts as ended.
std::vector<std::string> running_children() {
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> running;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (name) state ppid ...": the name may hold blanks and brackets, so the fields are
    // read after the last closing bracket.
    std::string line;
    std::getline(std::ifstream(entry.path() / "stat"), line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;  // ended while we looked
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent != self || state == "Z") continue;
    const auto open = line.find('(');
    running.push_back(pid + " " + line.substr(open + 1, close - open - 1));
  }
  return running;
}

// The window's web content, network and sandbox processes outlive the window by a little, and
// until they end the network process may still write the profile into the test's folders. A
// folder removed before that comes back, half written; a second window on the same folders
// could read a profile that is still being written. So a run returns only once they have ended.
void wait_for_child_processes_to_end() {
  const auto deadline = std::chrono::steady_clock::now() + kProcessEndTimeout;
  std::vector<std::string> running = running_children();
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    // WebKit closes its side of the connections from the main loop.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(kProcessPollInterval);
    running = running_children();
  }
  std::ostringstream names;
  for (const auto& process : running) names << " [" << process << "]";
  EXPECT_TRUE(running.empty()) << "still running " << kProcessEndTimeout.count()
                               << " s after the window closed:" << names.str();
}

class RecordingLauncher final : public Launcher {
 public:
  Status open(const std::string& target) override {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(target);
    return {};
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_opened;
};

void close_all_windows() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    if (gtk_window_get_window_type(GTK_WINDOW(item->data)) == GTK_WINDOW_TOPLEVEL) {
      gtk_widget_destroy(GTK_WIDGET(item->data));
    }
  }
  g_list_free(windows);
}

// A button click on the web view, delivered through GTK's event path as a real one would be.
void click_view_at(int x, int y) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child == nullptr || gtk_widget_get_window(child) == nullptr) continue;
    GdkWindow* target = gtk_widget_get_window(child);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      gdk_event_set_device(event, pointer);
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
  g_list_free(windows);
}

struct PageResult {
  Json report;  // the argument object of the page's "finish" call
  std::string window_title;
  bool developer_extras = false;
  bool timed_out = false;
};

class ShellWindow : public ::testing::Test {
 protected:
  // Extra commands for one page; answer false for names you do not know.
  using Commands = std::function<bool(CommandCall&, ShellHost&)>;

  Env env_for(const fs::path& root) {
    Env env;
    env.set("HOME", (root / "home").string());
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("XDG_CACHE_HOME", (root / "cache").string());
    return env;
  }

  PageResult run_page(const std::string& page, Commands commands = {},
                      std::optional<Env> env = std::nullopt) {
    ShellOptions options;
    options.env = env ? *env : env_for(m_dir.path());
    options.launcher = m_launcher;
    options.extra_assets = [](const std::string& key) -> std::optional<std::string> {
      if (!key.starts_with(kTestPrefix) || key.find("..") != std::string::npos) {
        return std::nullopt;
      }
      fs::path file = kPagesDir / key.substr(kTestPrefix.size());
      if (!fs::is_regular_file(file)) return std::nullopt;
      return read_file(file);
    };
    auto shell = make_gtk_shell(std::move(options));
    // Nothing is listening yet; this must neither crash nor block.
    shell->events()->emit("before-run", Json{{"dropped", true}});

    AppContext context = build_context();
    context.start_url = "kiv://localhost/test/" + page;
    PageResult result;
    bool setup_called = false;
    guint timeout = 0;
    ShellHost& host = *shell;
    Status status = shell->run(
        context,
        [&] {
          setup_called = true;
          timeout = g_timeout_add_seconds(
              kPageTimeoutSeconds,
              [](gpointer data) -> gboolean {
                static_cast<PageResult*>(data)->timed_out = true;
                close_all_windows();
                return G_SOURCE_REMOVE;
              },
              &result);
        },
        [&](CommandCall call) -> bool {
          if (call.name == "finish") {
            result.report = std::get<Json>(call.payload);
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next) {
              const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
              if (title) result.window_title = title;
              GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
              if (child && WEBKIT_IS_WEB_VIEW(child)) {
                result.developer_extras = webkit_settings_get_enable_developer_extras(
                    webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
              }
            }
            g_list_free(windows);
            call.settle(CommandAnswer());
            g_idle_add(
                [](gpointer) -> gboolean {
                  close_all_windows();
                  return G_SOURCE_REMOVE;
                },
                nullptr);
            return true;
          }
          return commands ? commands(call, host) : false;
        });
    if (timeout != 0 && !result.timed_out) g_source_remove(timeout);
    for (auto& thread : m_threads) thread.join();
    m_threads.clear();
    wait_for_child_processes_to_end();
    EXPECT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(setup_called);
    EXPECT_FALSE(result.timed_out) << page << " did not report in time";
    return result;
  }

  // Starts a worker thread that the run waits for before it returns.
  void spawn(std::function<void()> work) { m_threads.emplace_back(std::move(work)); }

  testing::TempDir m_dir;
  std::shared_ptr<RecordingLauncher> m_launcher = std::make_shared<RecordingLauncher>();
  std::vector<std::thread> m_threads;
};

TEST_F(ShellWindow, InvokeResolvesWithTheAnswerAndRejectsWithPlainText) {
  auto result = run_page("invoke.html", [this](CommandCall& call, ShellHost&) {
    const Json args = std::get<Json>(call.payload);
    if (call.name == "echo") {
      call.settle(CommandAnswer(args));
    } else if (call.name == "nothing") {
      call.settle(CommandAnswer());
    } else if (call.name == "fail") {
      call.settle(Err("no key: \"quoted\" \\ back\nslash"));
    } else if (call.name == "async_echo" || call.name == "async_fail") {
      // Settled from another thread, as the dispatcher's tasks do.
      spawn([call = std::move(call), args] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (call.name == "async_echo") {
          call.settle(CommandAnswer(Json{{"from", "task"}, {"args", args}}));
        } else {
          call.settle(Err("task failed"));
        }
      });
    } else if (call.name == "twice") {
      call.settle(CommandAnswer(Json("first")));
      call.settle(CommandAnswer(Json("second")));  // ignored: a call settles once
    } else if (call.name == "ordered") {
      // A record with its own field order, which is not byte order.
      OrderedJson record = OrderedJson::object();
      record["access_token"] = "a";
      record["refresh_token"] = "r";
      record["base_url"] = "https://x";
      call.settle(CommandAnswer(std::move(record)));
    } else if (call.name == "throws") {
      throw std::runtime_error("handler threw");
    } else {
      return false;
    }
    return true;
  });

  struct Case {
    const char* label;
    Json outcome;
  };
  const Json args = {{"apiKey", "k\u00e9y \"q\""}, {"n", 3}, {"list", {1, nullptr, true}}};
  const std::vector<Case> cases = {
      {"echo", {{"resolved", args}}},
      {"echo without args", {{"resolved", Json::object()}}},
      {"nothing", {{"resolved", nullptr}}},
      {"fail", {{"rejected", "no key: \"quoted\" \\ back\nslash"}, {"type", "string"}}},
      {"async_echo", {{"resolved", {{"from", "task"}, {"args", args}}}}},
      {"async_fail", {{"rejected", "task failed"}, {"type", "string"}}},
      {"twice", {{"resolved", "first"}}},
      {"throws", {{"rejected", "handler threw"}, {"type", "string"}}},
      {"unknown", {{"rejected", "Command no_such_command not found"}, {"type", "string"}}},
  };
  const Json& outcomes = result.report["outcomes"];
  ASSERT_EQ(outcomes.size(), cases.size()) << result.report.dump();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].label;
  }
  // The page's parsed value keeps the record's key order.
  EXPECT_EQ(result.report["orderedText"],
            R"({"access_token":"a","refresh_token":"r","base_url":"https://x"})");
  // The page sees exactly the two operations.
  EXPECT_EQ(result.report["keys"], Json({"invoke", "listen"}));
}

TEST_F(ShellWindow, EventsReachListenersIntactAndInOrder) {
  // Payloads that would break a script if they were spliced in as text.
  const std::vector<Json> payloads = {
      "quote \" apostrophe ' backslash \\ end",
      "line\nbreak\r\ttab",
      "</script><script>window.__pwned = true</script>",
      "separators \u2028 and \u2029",
      "emoji \U0001F600 and accents \u00e9\u00e8",
      Json{{"nested", {{"text", "a\"b"}, {"list", {1, 2.5, nullptr, false}}}}},
      nullptr,
  };
  const std::string invalid = std::string("bad \xff\xfe bytes \xc3");
  constexpr int kSequenceLength = 200;
  constexpr int kEmitters = 4;
  constexpr int kPerEmitter = 50;

  auto result = run_page("events.html", [&](CommandCall& call, ShellHost& host) {
    if (call.name != "ready") return false;
    auto events = host.events();
    call.settle(CommandAnswer());
    // Emitted from another thread, as recordings and tasks do.
    spawn([events, payloads, invalid] {
      events->emit("nobody-listens", Json("dropped"));
      events->emit("tick", Json(1));
      for (const auto& payload : payloads) events->emit("payload", payload);
      events->emit("payload", Json(invalid));
      events->emit("bad\xffname", Json("odd name"));
      for (int i = 0; i < kSequenceLength; ++i) events->emit("seq", Json(i));
      // Several threads at once: nothing is lost and each thread's events keep their order.
      std::vector<std::thread> emitters;
      for (int t = 0; t < kEmitters; ++t) {
        emitters.emplace_back([events, t] {
          for (int i = 0; i < kPerEmitter; ++i) events->emit("multi", Json{t, i});
        });
      }
      for (auto& emitter : emitters) emitter.join();
      events->emit("done", Json());
    });
    return true;
  });

  std::vector<Json> expected = payloads;
  expected.push_back("bad \uFFFD\uFFFD bytes \uFFFD");
  EXPECT_EQ(result.report["payloads"], Json(expected));
  EXPECT_EQ(result.report["pwned"], false);
  // The handler receives an object with the payload.
  EXPECT_EQ(result.report["eventKeys"], Json({"payload"}));
  // The unlistened handler got nothing; the other registration of the same event still works.
  EXPECT_EQ(result.report["tickRemoved"], Json::array());
  EXPECT_EQ(result.report["tickKept"], Json({1}));
  EXPECT_EQ(result.report["oddName"], Json({"odd name"}));
  Json sequence = Json::array();
  for (int i = 0; i < kSequenceLength; ++i) sequence.push_back(i);
  EXPECT_EQ(result.report["seq"], sequence);

  std::vector<std::vector<int>> per_emitter(kEmitters);
  for (const auto& item : result.report["multi"]) {
    per_emitter.at(item[0].get<size_t>()).push_back(item[1].get<int>());
  }
  std::vector<int> in_order(kPerEmitter);
  std::iota(in_order.begin(), in_order.end(), 0);
  for (int t = 0; t < kEmitters; ++t) EXPECT_EQ(per_emitter[t], in_order) << "emitter " << t;
}

TEST_F(ShellWindow, WindowAndServedPage) {
  auto result = run_page("window.html");
  EXPECT_EQ(result.window_title, "Tesmara");
  EXPECT_STREQ(g_get_prgname(), "kiv.system");
  EXPECT_EQ(result.report["inner"], Json({800, 600}));
  const Json& index = result.report["index"];
  EXPECT_EQ(index["status"], 200);
  EXPECT_EQ(index["type"], "text/html; charset=utf-8");
  EXPECT_EQ(index["body"], read_file(fs::path(KIV_SOURCE_DIR) / "src/index.html"));
  EXPECT_EQ(result.report["missing"]["status"], 404);
  EXPECT_EQ(result.report["otherHost"], "refused");
  EXPECT_FALSE(result.developer_extras) << "developer tools must be asked for";

  Env asked = env_for(m_dir.path());
  asked.set("KIV_DEVTOOLS", "1");
  EXPECT_TRUE(run_page("window.html", {}, asked).developer_extras);
}

TEST_F(ShellWindow, NavigationStaysOnOurOriginAndLinksGoToTheBrowser) {
  auto result = run_page("navigation.html", [](CommandCall& call, ShellHost&) {
    if (call.name != "click_at") return false;
    const Json args = std::get<Json>(call.payload);
    call.settle(CommandAnswer());
    click_view_at(args["x"].get<int>(), args["y"].get<int>());
    return true;
  });
  EXPECT_EQ(result.report["location"], "kiv://localhost/test/navigation.html");
  EXPECT_EQ(result.report["loads"], 1) << "the page was replaced or reloaded";
  EXPECT_EQ(m_launcher->opened(), (std::vector<std::string>{"https://example.invalid/docs?q=1",
                                                            "https://example.invalid/new-window"}));
}

TEST_F(ShellWindow, LocalStorageSurvivesARestartWithTheSameFolders) {
  auto first = run_page("storage.html");
  EXPECT_EQ(first.report["previous"], nullptr);
  EXPECT_TRUE(fs::is_directory(m_dir.path() / "data/kiv.system/webview"));

  auto second = run_page("storage.html");
  EXPECT_EQ(second.report["previous"], "kept across restarts");

  // Another user's folders hold another profile.
  fs::path removed;
  {
    testing::TempDir other;
    removed = other.path();
    auto elsewhere = run_page("storage.html", {}, env_for(other.path()));
    EXPECT_EQ(elsewhere.report["previous"], nullptr);
  }
  // Once the window has closed nothing is left that could write the profile, so a removed
  // folder stays removed.
  EXPECT_EQ(running_children(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(removed));
}

}  // namespace
}  // namespace kiv::shell
