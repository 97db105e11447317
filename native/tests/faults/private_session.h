#pragma once
// A private D-Bus session for the tests that stand in the desktop's Secret Service: a bus without
// service activation, and on it either a gnome-keyring of the test's own or a stand-in that never
// answers. Every process is started here and stopped by its pid, so a test can kill its keyring
// without touching anyone else's and leaves nothing running. GLib and libsecret keep one
// session-bus connection per process, so each test that uses a private session needs a process of
// its own, as CTest runs them.

#include <fcntl.h>
#include <gio/gio.h>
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

namespace kiv::testing {

inline constexpr const char* kKeyringPassword = "kiv-fault-test-password";
inline constexpr std::chrono::seconds kStartWait{10};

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
             const std::filesystem::path& log = "/dev/null") {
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
  explicit PrivateSession(const std::filesystem::path& dir) : m_dir(dir) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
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
    return m_secret_service.start(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, env,
        std::string(kKeyringPassword), -1, m_dir / "keyring.log");
  }
  void kill_keyring() { m_secret_service.stop(); }

  // Starts the program `stand_in` (silent_secret_service) with this session's address: it claims
  // the Secret Service's name and never answers a call.
  bool start_silent_secret_service(const std::filesystem::path& stand_in) {
    return m_secret_service.start({stand_in.string(), m_address}, base_env(), std::nullopt, -1,
                                  m_dir / "stand-in.log");
  }

 private:
  std::vector<std::string> base_env() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "HOME=" + (m_dir / "home").string(),
            "XDG_DATA_HOME=" + (m_dir / "home" / ".local" / "share").string(),
            "XDG_RUNTIME_DIR=" + (m_dir / "run").string()};
  }

  std::filesystem::path m_dir;
  std::string m_address;
  Child m_bus;  // declared first, so the Secret Service is stopped before its bus
  Child m_secret_service;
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
inline bool wait_for_secret_service() {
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

}  // namespace kiv::testing
