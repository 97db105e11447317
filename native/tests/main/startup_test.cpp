#include "main/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;
using kiv::testing::read_file;

// A shell without a window: runs the setup hook, then lets the test drive page commands through
// the installed handler, and ends the "event loop" with the configured outcome.
class FakeShell final : public shell::ShellHost {
 public:
  std::function<void(const CommandHandler&)> page;       // what the page does once set up
  std::function<void(const shell::AppContext&)> on_run;  // sees the context it was given
  Status outcome;

  std::shared_ptr<EventSink> events() override { return m_events; }
  Status run(const shell::AppContext& context, std::function<void()> setup,
             CommandHandler handler) override {
    if (on_run) on_run(context);
    setup();
    if (page) page(handler);
    return outcome;
  }

 private:
  std::shared_ptr<EventSink> m_events = std::make_shared<NullEventSink>();
};

// One synchronous page call through the handler, answered as "ok:JSON" or "err:TEXT".
std::string call(const CommandHandler& handler, const std::string& name) {
  std::promise<std::string> answer;
  auto future = answer.get_future();
  CommandCall c;
  c.name = name;
  c.settle = [&answer](Result<CommandAnswer> r) {
    answer.set_value(r.ok() ? "ok:" + r.value().text() : "err:" + r.error());
  };
  if (!handler(std::move(c))) return "unknown";
  return future.get();
}

struct ChildRun {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `body` in a child process with standard output and error captured, since start-up ends
// the process on some failures and installs process-wide state on success.
ChildRun run_in_child(const fs::path& scratch, const std::function<int()>& body) {
  const fs::path out_path = scratch / "child.out";
  const fs::path err_path = scratch / "child.err";
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(120);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int code = 121;
    try {
      code = body();
    } catch (...) {
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(code);
  }
  ChildRun run;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return run;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class Startup : public ::testing::Test {
 protected:
  testing::TempDir dir;
  App app = testing::make_test_app(dir.path());
  StartupHooks hooks;
  std::vector<std::string> steps;  // what start-up called, in order

  Startup() {
    // The real bridge would bind a fixed port; these tests look at the order and the failures.
    hooks.start_bridge = [this](const App&) -> Status {
      steps.push_back("bridge");
      return {};
    };
  }

  // Runs the application in a child process whose page asks for two CRM settings once it is up;
  // the answers follow on standard output.
  ChildRun run_asking_crm_settings() {
    return run_in_child(dir.path(), [&] {
      auto shell = std::make_unique<FakeShell>();
      std::vector<std::string> answers;
      shell->page = [&](const CommandHandler& handler) {
        answers.push_back(call(handler, "get_crm_provider"));
        answers.push_back(call(handler, "get_crm_object_type"));
      };
      int status = run_application(std::move(shell), app, hooks);
      for (const auto& a : answers) std::cout << a << "\n";
      return status;
    });
  }
};

TEST_F(Startup, FailedContextBuildExitsWith101AndOneLine) {
  hooks.build_context = []() -> shell::AppContext {
    throw std::runtime_error("page assets\nare missing");
  };
  auto run = run_in_child(dir.path(), [&] {
    auto shell = std::make_unique<FakeShell>();
    shell->on_run = [](const shell::AppContext&) { std::cout << "shell ran\n"; };
    int status = run_application(std::move(shell), app, hooks);
    for (const auto& s : steps) std::cout << s << "\n";
    return status;
  });
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(lines(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("page assets\\nare missing"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");  // neither the shell nor the bridge was started
}

TEST_F(Startup, KnowledgeBaseFailureIsReportedAndTheApplicationRuns) {
  // A data folder below a regular file can never be created, so opening the knowledge base fails.
  std::ofstream(dir.path() / "blocker") << "x";
  app.env.set("XDG_DATA_HOME", (dir.path() / "blocker" / "data").string());
  auto run = run_in_child(dir.path(), [&] {
    auto shell = std::make_unique<FakeShell>();
    std::vector<std::string> answers;
    shell->page = [&](const CommandHandler& handler) {
      steps.push_back("page");
      answers.push_back(call(handler, "rag_list_files"));
      answers.push_back(call(handler, "get_transcript"));
      answers.push_back(call(handler, "rag_reindex_all"));
      answers.push_back(call(handler, "no_such_command"));
    };
    int status = run_application(std::move(shell), app, hooks);
    for (const auto& s : steps) std::cout << s << "\n";
    for (const auto& a : answers) std::cout << a << "\n";
    return status;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err.rfind("Failed to initialize RAG manager: ", 0), 0u) << run.err;
  EXPECT_EQ(lines(run.err), 1u) << run.err;
  // The knowledge base prints its own progress lines; only ours are compared.
  auto ours_begin = run.out.find("bridge\n");
  ASSERT_NE(ours_begin, std::string::npos) << run.out;
  std::string ours = run.out.substr(ours_begin);
  EXPECT_EQ(ours,
            "bridge\npage\n"
            "err:RAG manager not initialized\n"
            "ok:\"\"\n"
            "ok:null\n"
            "unknown\n");
}

// Nothing that goes wrong while the knowledge base opens ends the application: not a settings file
// of absurd length (a sparse file of 1 TiB, which reading whole would need as much memory), not
// an exception out of the opening.
TEST_F(Startup, NoKnowledgeBaseFailureEndsTheApplication) {
  struct Case {
    const char* name;
    std::function<Status(const App&)> open;  // nothing: the real opening
    const char* reason;
  };
  const Case cases[] = {
      {"settings file of 1 TiB", nullptr, "the knowledge-base settings file is larger than 1 MiB"},
      {"out of memory", [](const App&) -> Status { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"not an exception type", [](const App&) -> Status { throw 7; }, "unknown failure"},
  };
  const fs::path store = dir.path() / "data" / "Tesmara" / "rag_store";
  fs::create_directories(store);
  std::ofstream(store / "config.json").close();
  ASSERT_EQ(::truncate((store / "config.json").c_str(), off_t{1} << 40), 0)
      << "this file system cannot hold a sparse file of 1 TiB";
  for (const auto& c : cases) {
    if (c.open) hooks.init_rag_manager = c.open;
    auto run = run_in_child(dir.path(), [&] {
      auto shell = std::make_unique<FakeShell>();
      std::string answer;
      shell->page = [&](const CommandHandler& handler) { answer = call(handler, "rag_status"); };
      int status = run_application(std::move(shell), app, hooks);
      std::cout << "page: " << answer << "\n";
      return status;
    });
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.err, std::string("Failed to initialize RAG manager: ") + c.reason + "\n")
        << c.name;
    EXPECT_NE(run.out.find("page: ok:{\"chunk_count\":0,\"doc_count\":0,\"last_indexed\":\"RAG not "
                           "initialized\""),
              std::string::npos)
        << c.name << ": " << run.out;
  }
}

// A settings folder that may not be used is named once, at start-up, and the window starts all
// the same with the default settings.
TEST_F(Startup, AnUnusableSettingsFolderIsNamedOnceAndTheWindowStarts) {
  const fs::path settings = dir.path() / "config" / "kiv.system";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << R"({"crm_provider": "ZOHO"})";
  hooks.init_rag_manager = [](const App&) -> Status { return {}; };
  auto run = run_asking_crm_settings();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Config: the settings folder " + settings.string() +
                         " is not a folder; the settings read as the defaults and none can be "
                         "saved\n");
  EXPECT_EQ(run.out, "ok:null\nok:null\n");
}

// Settings that another account could have put in place are named once at start-up too: a
// config home that others can write to, and a config.json of another account in the user's own
// settings folder. Neither is read, and the window starts all the same.
TEST_F(Startup, SettingsOfAnotherAccountAreNamedOnceAndTheWindowStarts) {
  const fs::path home = dir.path() / "config";
  const fs::path settings = home / "kiv.system";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string line;
    bool needs_root;
  };
  const std::vector<Case> cases = {
      {"a config home that others can write to", [&] { ::chmod(home.c_str(), 0777); },
       "Config: the settings folder " + settings.string() +
           " is in a folder that other accounts can write to; the settings read as the defaults "
           "and none can be saved\n",
       false},
      {"a config.json of another account",
       [&] { ::chown((settings / "config.json").c_str(), 65534, 65534); },
       "Config: config.json in " + settings.string() +
           " belongs to another account; it is not read, and the next save sets it aside\n",
       true},
  };
  hooks.init_rag_manager = [](const App&) -> Status { return {}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(home);
    fs::create_directories(settings);
    ::chmod(home.c_str(), 0700);
    std::ofstream(settings / "config.json") << R"({"crm_provider": "ZOHO"})";
    c.make();
    auto run = run_asking_crm_settings();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "ok:null\nok:null\n");
  }
}

TEST_F(Startup, BridgeBindFailureEndsTheProcessBeforeTheKnowledgeBase) {
  hooks.start_bridge = [](const App&) -> Status {
    return Err("Bridge bind failed on 127.0.0.1:5010: Address already in use (os error 98)");
  };
  hooks.init_rag_manager = [](const App&) -> Status {
    std::cout << "knowledge base opened\n";
    return {};
  };
  auto run = run_in_child(dir.path(), [&] {
    auto shell = std::make_unique<FakeShell>();
    shell->page = [](const CommandHandler&) { std::cout << "page served\n"; };
    return run_application(std::move(shell), app, hooks);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Bridge bind failed on 127.0.0.1:5010: Address already in use (os error 98)\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(Startup, ShellRunErrorExitsWith101) {
  hooks.init_rag_manager = [](const App&) -> Status { return {}; };
  auto run = run_in_child(dir.path(), [&] {
    auto shell = std::make_unique<FakeShell>();
    shell->outcome = Err("cannot open display :99");
    return run_application(std::move(shell), app, hooks);
  });
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(lines(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("cannot open display :99"), std::string::npos) << run.err;
}

// The context is built on a thread of its own with an 8 MiB stack, and what it returns is what
// the shell builds the window from.
TEST_F(Startup, ContextIsBuiltOnALargeStackThreadAndHandedToTheShell) {
  pthread_t main_thread = pthread_self();
  std::size_t stack_size = 0;
  bool other_thread = false;
  hooks.build_context = [&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack_size);
      pthread_attr_destroy(&attr);
    }
    other_thread = !pthread_equal(pthread_self(), main_thread);
    shell::AppContext context;
    context.window_title = "built on the start-up thread";
    return context;
  };
  hooks.init_rag_manager = [this](const App&) -> Status {
    steps.push_back("rag");
    return {};
  };
  std::string title_seen;
  auto shell = std::make_unique<FakeShell>();
  shell->on_run = [&](const shell::AppContext& context) { title_seen = context.window_title; };
  EXPECT_EQ(run_application(std::move(shell), app, hooks), 0);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack_size, kContextThreadStackSize);
  EXPECT_EQ(title_seen, "built on the start-up thread");
  EXPECT_EQ(steps, (std::vector<std::string>{"bridge", "rag"}));
}

}  // namespace
}  // namespace kiv
