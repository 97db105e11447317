// The keyring daemon gone while the application runs: the API key stored under the Secret
// Service's master key is never lost and never written in clear, through saves and reads of other
// settings while the keyring is away, and reads back once the keyring is there again. The test
// runs a private D-Bus session and a gnome-keyring of its own, so it can kill the keyring by pid
// without touching anyone else's.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/config.h"
#include "core/secret_store.h"
#include "main/settings_commands.h"
#include "support/test_support.h"

extern char** environ;

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "gsk_live_keyring_loss_0123456789";
constexpr const char* kKeyringPassword = "kiv-fault-test-password";
constexpr std::chrono::seconds kStartWait{10};

// A child process started with an argument vector (no shell), ended by its pid.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` with `env`; `stdin_text` is written to its standard input, which is then
  // closed; descriptor 3 of the child, when `fd3` is given, is that descriptor.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::optional<std::string>& stdin_text, int fd3 = -1,
             const fs::path& log = "/dev/null") {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc =
        posix_spawnp(&m_pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (rc != 0) {
      m_pid = -1;
      ::close(input[1]);
      return false;
    }
    if (stdin_text) {
      (void)!::write(input[1], stdin_text->data(), stdin_text->size());
    }
    ::close(input[1]);
    return true;
  }

  void stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
  }

  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// A D-Bus session bus without service activation: a killed keyring stays gone instead of the
// bus starting another one that this test did not start and could not stop.
class PrivateSession {
 public:
  explicit PrivateSession(const fs::path& dir) : m_dir(dir) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:path="
        << (dir / "bus").string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) return;
    const bool started = m_bus.start({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(),
                                      "--nofork", "--nopidfile", "--print-address=3"},
                                     base_env(), std::nullopt, address[1], dir / "dbus.log");
    ::close(address[1]);
    std::string line;
    char c = 0;
    while (started && ::read(address[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(address[0]);
    m_address = line;
  }

  const std::string& address() const { return m_address; }

  // Starts gnome-keyring with its data in this session's folder and unlocks (or first creates)
  // its login keyring with the password.
  bool start_keyring() {
    std::vector<std::string> env = base_env();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_address);
    return m_keyring.start(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
        std::string(kKeyringPassword), -1, m_dir / "keyring.log");
  }
  void kill_keyring() { m_keyring.stop(); }

 private:
  std::vector<std::string> base_env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "HOME=" + (m_dir / "home").string(),
            "XDG_DATA_HOME=" + (m_dir / "home" / ".local" / "share").string(),
            "XDG_RUNTIME_DIR=" + (m_dir / "run").string()};
  }

  fs::path m_dir;
  std::string m_address;
  Child m_bus;  // declared first, so the keyring is stopped before its bus
  Child m_keyring;
};

// Sets a variable of the process for one scope (libsecret finds the session bus through it).
class ScopedProcessEnv {
 public:
  ScopedProcessEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedProcessEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// Waits until a keyring owns the Secret Service's name on the session bus (or the wait runs out),
// asking the bus itself so that the code under test makes its first call only afterwards.
bool wait_for_secret_service() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool owned = false;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has_owner = FALSE;
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
      owned = has_owner;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(bus);
  return owned;
}

// Every file under `dir` that holds `needle`, by path.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && read_file(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

std::string stored_key(const fs::path& config_file) {
  const Json record = Json::parse(read_file(config_file));
  return record.value("groq_api_key", std::string());
}

TEST(KeyringLossTest, TheKeySurvivesTheKeyringGoingAwayAndComingBack) {
  TempDir services;
  PrivateSession session(services.path());
  if (session.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  ScopedProcessEnv bus_variable("DBUS_SESSION_BUS_ADDRESS", session.address());
  ASSERT_TRUE(session.start_keyring()) << "gnome-keyring-daemon could not be started";

  TempDir root;
  App app = make_test_app(root.path());
  app.env.set("DBUS_SESSION_BUS_ADDRESS", session.address());
  ASSERT_TRUE(wait_for_secret_service()) << "the keyring did not claim its name on the bus";

  const fs::path settings = root.path() / "config" / config::kAppIdentifier;
  const fs::path config_file = settings / "config.json";
  ASSERT_TRUE(settings::save_api_key(app, kKey).ok());
  const std::string sealed = stored_key(config_file);
  ASSERT_EQ(base64_decode(sealed)->at(7), static_cast<char>(secret::KeySource::kSecretService));
  ASSERT_EQ(settings::get_api_key(app), Json(kKey));

  session.kill_keyring();
  // Nothing keeps the key in memory: while the keyring is away the key cannot be read, and
  // saves of other settings keep its sealed form as it is.
  EXPECT_EQ(settings::get_api_key(app), Json(nullptr));
  ASSERT_TRUE(settings::save_groq_model(app, "model-while-away").ok());
  ASSERT_TRUE(settings::save_enable_screenshots(app, false).ok());
  EXPECT_EQ(settings::get_groq_model(app), Json("model-while-away"));
  EXPECT_EQ(stored_key(config_file), sealed);
  EXPECT_EQ(files_holding(settings, kKey), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(settings / secret::kKeyFileName));

  ASSERT_TRUE(session.start_keyring()) << "gnome-keyring-daemon could not be started again";
  ASSERT_TRUE(wait_for_secret_service()) << "the keyring did not come back";
  // The very first read after its return finds the key.
  EXPECT_EQ(settings::get_api_key(app), Json(kKey));
  ASSERT_TRUE(settings::save_crm_object_type(app, "Contact").ok());
  EXPECT_EQ(settings::get_api_key(app), Json(kKey));
  EXPECT_EQ(settings::get_groq_model(app), Json("model-while-away"));
  EXPECT_EQ(files_holding(settings, kKey), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv::testing
