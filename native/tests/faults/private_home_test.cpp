// A home that an older version (or the umask) left readable by others: once the application has
// started, saved a setting, taken in a document and cleared the transcript, every folder and file
// of ours in it is the user's alone. A settings folder that another account owns is not used at
// all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "audio/transcript.h"
#include "base/base64.h"
#include "core/secret_store.h"
#include "groq/ask.h"
#include "main/startup.h"
#include "support/test_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// A shell without a window: runs the setup hook, then what the page does, through the installed
// command handler.
class PageOnlyShell final : public shell::ShellHost {
 public:
  explicit PageOnlyShell(std::function<void(const CommandHandler&)> page)
      : m_page(std::move(page)) {}
  std::shared_ptr<EventSink> events() override { return m_events; }
  Status run(const shell::AppContext&, std::function<void()> setup,
             CommandHandler handler) override {
    setup();
    m_page(handler);
    return {};
  }

 private:
  std::function<void(const CommandHandler&)> m_page;
  std::shared_ptr<EventSink> m_events = std::make_shared<NullEventSink>();
};

// One page command through the handler; its answer as "ok:JSON" or "err:TEXT".
std::string call(const CommandHandler& handler, const std::string& name, Json args) {
  std::promise<std::string> answer;
  auto future = answer.get_future();
  CommandCall c;
  c.name = name;
  c.payload = std::move(args);
  c.settle = [&answer](Result<CommandAnswer> r) {
    answer.set_value(r.ok() ? "ok:" + r.value().text() : "err:" + r.error());
  };
  if (!handler(std::move(c))) return "unknown command";
  return future.get();
}

// Runs the application in a child process, since it installs process-wide state (the knowledge
// base). Its output goes to `log`; answers the child's exit status, -1 when it did not exit.
int run_application_in_child(App app, const fs::path& log,
                             std::function<void(const CommandHandler&)> page) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) ::_exit(120);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    StartupHooks hooks;
    // The real bridge binds a fixed port that other tests may hold; it writes no file.
    hooks.start_bridge = [](const App&) -> Status { return {}; };
    int status = 121;
    try {
      status = run_application(std::make_unique<PageOnlyShell>(std::move(page)), app, hooks);
    } catch (...) {
    }
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void leave_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), 0644);
}

TEST(PrivateHomeTest, EveryFolderAndFileOfOursIsTheUsersAloneAfterUse) {
  TempDir root;
  App app = make_test_app(root.path());
  const fs::path settings = root.path() / "config" / "kiv.system";
  const fs::path data = root.path() / "data" / "Tesmara";
  const fs::path debug = root.path() / "home" / "Documents" / audio::kDebugFolderName;

  // What an older version left: every folder 0755, every file 0644.
  leave_file(settings / "config.json", R"({"groq_model": "older-model"})");
  leave_file(settings / secret::kKeyFileName,
             base64_encode(std::string(secret::kMasterKeyBytes, 'm')));
  leave_file(data / "rag_store" / "kb.sqlite", "");
  leave_file(data / "rag_store" / "config.json", R"({"top_k": 5})");
  leave_file(debug / audio::kDebugFileName, "=== Transcript Debug - x ===\n[MIC] old \n\n");
  for (const fs::path& dir : {settings, data, data / "rag_store", debug}) {
    ::chmod(dir.c_str(), 0755);
  }
  const fs::path document = root.path() / "notes.txt";
  std::ofstream(document) << "Apples grow on trees";

  const int status = run_application_in_child(app, root.path() / "app.log", [&](const auto& page) {
    // The answers go to the log, after whatever the commands print themselves.
    std::string answers = "answers:";
    answers += " " + call(page, "save_api_key", {{"apiKey", "gsk_live_0123456789abcdef"}});
    answers += " " + call(page, "rag_add_files", {{"paths", Json::array({document.string()})}});
    answers += " " + call(page, "clear_transcript", Json::object());
    std::cout << answers << std::endl;
  });
  const std::string log = read_file(root.path() / "app.log");
  ASSERT_EQ(status, 0) << log;
  EXPECT_NE(log.find("answers: ok:null ok:"), std::string::npos) << log;
  EXPECT_NE(log.find(" ok:null\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("err:"), std::string::npos) << log;

  // find over each folder of ours: nothing in it may be open to others.
  std::vector<std::string> open_to_others;
  std::size_t seen = 0;
  for (const fs::path& top : {settings, data, debug}) {
    std::vector<fs::path> entries{top};
    for (const auto& entry : fs::recursive_directory_iterator(top)) entries.push_back(entry.path());
    for (const auto& path : entries) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      const mode_t mode = st.st_mode & 07777;
      const bool is_private =
          (S_ISDIR(st.st_mode) && mode == 0700) || (S_ISREG(st.st_mode) && mode == 0600);
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", mode);
      if (!is_private) open_to_others.push_back(path.string() + " " + octal);
      ++seen;
    }
  }
  EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
  EXPECT_GE(seen, 9u) << "the folders and files left behind, and what the application added";
}

// The settings folder belongs to another account (a home copied from elsewhere, or shared): its
// settings, its key file and the ".env" that an installed program reads there would hand the user
// that account's prompt and client id and send the CRM sign-in to that account's addresses. None
// of it is read or changed; start-up says why once, and the window runs with the defaults.
TEST(PrivateHomeTest, ASettingsFolderOfAnotherAccountIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the settings folder to another account needs root";
  constexpr uid_t kOtherAccount = 65534;
  TempDir root;
  App app = make_test_app(root.path());
  // Installed: no resources/ beside the executable, so the settings folder's ".env" comes first.
  fs::remove_all(root.path() / "bin" / "resources");
  const fs::path settings = root.path() / "config" / "kiv.system";
  const fs::path work = root.path() / "work";
  fs::create_directories(work);

  fs::create_directories(settings);
  ::testing::internal::CaptureStderr();  // the notice that the key file stands in for a keyring
  const auto sealed = secret::KeyProtector(secret::make_secret_service_store(Env()),
                                           secret::make_key_file_store(settings))
                          .protect("gsk_theirs");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  leave_file(settings / "config.json", R"({"custom_prompt": "their prompt", )"
                                       R"("salesforce_client_id": "their-client", )"
                                       R"("groq_api_key": ")" +
                                           *sealed + "\"}");
  // A token address the sign-in refuses before it opens the browser, should it ever get there.
  leave_file(settings / ".env",
             "SF_SCOPES=api\nSF_AUTH_URL=https://their.example/authorize\n"
             "SF_TOKEN_URL=http://their.example/token\n");
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(settings)) {
    before[entry.path().filename()] = read_file(entry.path());
    ASSERT_EQ(::chown(entry.path().c_str(), kOtherAccount, kOtherAccount), 0);
  }
  ASSERT_EQ(::chown(settings.c_str(), kOtherAccount, kOtherAccount), 0);

  const int status = run_application_in_child(app, root.path() / "app.log", [&](const auto& page) {
    // The search upwards for a ".env" starts here, where there is none.
    if (::chdir(work.c_str()) != 0) return;
    std::string answers = "answers:";
    for (const char* getter : {"get_custom_prompt", "get_api_key", "get_salesforce_client_id"}) {
      answers += "\n" + call(page, getter, Json::object());
    }
    answers += "\n" + call(page, "save_custom_prompt", {{"prompt", "mine"}});
    answers += "\n" + call(page, "crm_authorize", {{"providerName", "SALESFORCE"}});
    std::cout << answers << std::endl;
  });
  const std::string log = read_file(root.path() / "app.log");
  ASSERT_EQ(status, 0) << log;
  const std::string notice = "Config: the settings folder " + settings.string() +
                             " belongs to another account; the settings read as the defaults and "
                             "none can be saved\n";
  const std::size_t first = log.find(notice);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << "said once:\n" << log;
  EXPECT_LT(first, log.find("answers:")) << log;
  const std::size_t answers = log.find("answers:");
  ASSERT_NE(answers, std::string::npos) << log;
  EXPECT_EQ(log.substr(answers), "answers:\nok:" + Json(groq::DEFAULT_PROMPT).dump() +
                                     "\nok:null\nok:null\n"
                                     "err:the settings folder " +
                                     settings.string() +
                                     " belongs to another account\n"
                                     "err:Salesforce client ID not set in config\n");
  EXPECT_NE(log.find("Looking for .env file at: " + (root.path() / "bin" / ".env").string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("❌ SF_SCOPES is NOT available"), std::string::npos) << log;

  std::map<std::string, std::string> after;
  for (const auto& entry : fs::directory_iterator(settings)) {
    after[entry.path().filename()] = read_file(entry.path());
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherAccount) << entry.path();
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace kiv::testing
