/*
 * Drives external programs and a private PulseAudio daemon so that capture tests can play known
 * sounds into known devices and count what comes back. The child-process helpers carry nearly
 * everything else: sounds are made with espeak-ng and sox, played with paplay, and devices are
 * switched with pactl. These clients inherit PULSE_SERVER, which the server object's constructor
 * points at its own socket, so that object must exist before they run against it. On the receiving
 * side, the loopback harness runs a backend on one thread and gathers its messages on another
 * until the backend's sender is gone.
 */
#include "pulse/pulse_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/json.h"

extern char** environ;

namespace kiv::pulse_test {
namespace fs = std::filesystem;

namespace {

// The pointers borrow from the strings in argv, so that vector must stay alive and unchanged until
// the spawn call has returned. The closing null is what ends the list for posix_spawnp.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Standard output goes to stdout_fd, or to /dev/null when that is negative; error output is
// discarded either way. The program is looked up through PATH, so argv needs at least one entry.
// posix_spawnp reports failure through its return value, which becomes a pid of -1 here.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  auto args = argv_pointers(argv);
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

int run_program(const std::vector<std::string>& argv) { return wait_program(start_program(argv)); }

pid_t start_program(const std::vector<std::string>& argv) { return spawn(argv, -1); }

// Takes the -1 of a failed start as well, so start and wait can be chained without a check between
// them. A signal that interrupts the wait only repeats it. A program ended by a signal has no exit
// code and also gives -1.
int wait_program(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program_output(const std::vector<std::string>& argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the spawned program, except for the copy that dup2
  // makes as its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t pid = spawn(argv, fds[1]);
  // Our copy of the write end has to go before reading, or read would never see the end of the
  // output. Reading in turn comes before waiting, because a program that fills the pipe blocks
  // until somebody drains it.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  // Output of a program that failed is dropped, so callers see one empty string for a failed
  // start, a bad exit and no output.
  return wait_program(pid) == 0 ? out : "";
}

// Speech has pauses, and the system path sends nothing for digital silence. Quiet noise mixed
// under the whole sound keeps those pauses audible to it, so the captured length can be compared
// with sound.seconds. The checks don't abort: after a failed step the function still returns a
// Sound, possibly with a length of 0.
Sound make_speech(const fs::path& dir, const std::string& name, const std::string& text,
                  int channels) {
  std::string ch = std::to_string(channels);
  fs::path raw = dir / (name + "-raw.wav");
  fs::path at48 = dir / (name + "-48k.wav");
  fs::path noise = dir / (name + "-noise.wav");
  Sound sound{dir / (name + ".wav"), 0};
  EXPECT_EQ(run_program({"espeak-ng", "-w", raw.string(), text}), 0);
  EXPECT_EQ(run_program({"sox", raw.string(), "-r", "48000", "-c", ch, at48.string()}), 0);
  std::string seconds = program_output({"soxi", "-D", at48.string()});
  // soxi ends its line with a newline, which must not become part of the length argument given to
  // sox below.
  while (!seconds.empty() && std::isspace(static_cast<unsigned char>(seconds.back()))) {
    seconds.pop_back();
  }
  EXPECT_EQ(run_program({"sox", "-n", "-r", "48000", "-c", ch, noise.string(), "synth", seconds,
                         "whitenoise", "vol", "0.001"}),
            0);
  // With explicit volumes of 1, sox adds the two inputs at full level instead of halving each one.
  EXPECT_EQ(run_program({"sox", "-m", "-v", "1", at48.string(), "-v", "1", noise.string(),
                         sound.path.string()}),
            0);
  sound.seconds = std::atof(program_output({"soxi", "-D", sound.path.string()}).c_str());
  EXPECT_GT(sound.seconds, 0.5) << "speech for " << name << " was not generated";
  return sound;
}

// The null input of sox has no end of its own; trim gives it one.
Sound make_silence(const fs::path& dir, const std::string& name, double seconds, int channels) {
  Sound sound{dir / (name + ".wav"), seconds};
  EXPECT_EQ(run_program({"sox", "-n", "-r", "48000", "-c", std::to_string(channels),
                         sound.path.string(), "trim", "0", std::to_string(seconds)}),
            0);
  return sound;
}

bool play(const Sound& sound, const std::string& sink) {
  return run_program({"paplay", "-d", sink, sound.path.string()}) == 0;
}

ScopedDefaultSource::ScopedDefaultSource(const std::string& source) {
  EXPECT_EQ(run_program({"pactl", "set-default-source", source}), 0);
}

// Goes back to "mic", the default the server script sets, not to whatever was the default before,
// so these scopes do not nest.
ScopedDefaultSource::~ScopedDefaultSource() {
  EXPECT_EQ(run_program({"pactl", "set-default-source", "mic"}), 0);
}

ScopedDefaultSink::ScopedDefaultSink(const std::string& name, std::uint32_t rate, int channels) {
  // pactl prints the index of the module it loaded. It is kept, without its newline, as the handle
  // for unloading.
  m_module = program_output({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                             "rate=" + std::to_string(rate), "channels=" + std::to_string(channels),
                             "norewinds=1"});
  while (!m_module.empty() && std::isspace(static_cast<unsigned char>(m_module.back()))) {
    m_module.pop_back();
  }
  EXPECT_FALSE(m_module.empty()) << "could not load a sink " << name;
  EXPECT_EQ(run_program({"pactl", "set-default-sink", name}), 0);
}

ScopedDefaultSink::~ScopedDefaultSink() {
  // The default moves back to "speaker" before the module goes, so the sink being removed is no
  // longer the default one.
  EXPECT_EQ(run_program({"pactl", "set-default-sink", "speaker"}), 0);
  if (!m_module.empty()) {
    EXPECT_EQ(run_program({"pactl", "unload-module", m_module}), 0);
  }
}

std::string source_description(const std::string& name) {
  std::string out = program_output({"pactl", "--format=json", "list", "sources"});
  // With exceptions turned off, empty or broken text gives a value that is not an array, and the
  // answer is an empty string.
  Json sources = Json::parse(out, nullptr, false);
  if (!sources.is_array()) return "";
  for (const auto& source : sources) {
    if (source.value("name", "") == name) return source.value("description", "");
  }
  return "";
}

// Only looks at the variable and does not contact the server. An unset variable is recorded as a
// failure before callers skip, so a missing server cannot pass for a plain skip.
bool have_pulse_server() {
  if (std::getenv("PULSE_SERVER") != nullptr) return true;
  ADD_FAILURE() << "PULSE_SERVER is not set: run the tests through scripts/test, which starts a "
                   "private PulseAudio server";
  return false;
}

namespace {

// The condition is tested before the clock, so it runs at least once and one that already holds
// returns without sleeping. The limit can be overrun by one pause plus the time done itself takes.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A killed daemon may linger as a zombie until its new parent reaps it; that counts as gone.
bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is searched for. In "42 (a) Z 1" it is at index 5 and the state letter at index 7. An
  // unreadable or short line counts as alive, and the next poll decides again.
  auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= line.size() ||
         line[close_paren + 2] != 'Z';
}

}  // namespace

// Writes the start-up script and redirects PULSE_SERVER, but starts nothing. Script order matters:
// the remapped source needs mic_feed's monitor, and the defaults need their devices to exist.
PrivatePulseServer::PrivatePulseServer(fs::path dir) : m_dir(std::move(dir)) {
  fs::create_directories(m_dir / "state");
  std::ofstream config(m_dir / "default.pa");
  config << "load-module module-native-protocol-unix auth-anonymous=1 socket="
         << (m_dir / "native").string() << "\n"
         << "load-module module-null-sink sink_name=speaker rate=48000 channels=2 norewinds=1\n"
         << "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 norewinds=1\n"
         << "load-module module-remap-source master=mic_feed.monitor source_name=mic\n"
         << "set-default-sink speaker\n"
         << "set-default-source mic\n";
  if (const char* previous = std::getenv("PULSE_SERVER")) {
    m_previous_server = previous;
    // A separate flag tells a variable that was set but empty from one that was not set at all.
    m_had_previous_server = true;
  }
  setenv("PULSE_SERVER", ("unix:" + (m_dir / "native").string()).c_str(), 1);
}

PrivatePulseServer::~PrivatePulseServer() {
  stop();
  if (m_had_previous_server) {
    setenv("PULSE_SERVER", m_previous_server.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

bool PrivatePulseServer::start() {
  // A pid file left by an earlier daemon would give the poll below an old process number.
  fs::remove(m_dir / "pid");
  // The daemon finds its folders through the environment; only the child gets these.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Kept off the session bus: the shared server holds PulseAudio's bus name there, and a second
    // daemon that cannot take it refuses to start. Without a display it cannot start a bus of its
    // own either.
    bool dropped = false;
    for (const char* name :
         {"PULSE_RUNTIME_PATH=", "PULSE_STATE_PATH=", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY="}) {
      // The names include the '=', so this prefix test does not drop longer names that start
      // alike.
      dropped = dropped || entry.rfind(name, 0) == 0;
    }
    if (dropped) continue;
    env_strings.push_back(entry);
  }
  env_strings.push_back("PULSE_RUNTIME_PATH=" + m_dir.string());
  env_strings.push_back("PULSE_STATE_PATH=" + (m_dir / "state").string());
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "-F",
                                   (m_dir / "default.pa").string(),
                                   "--daemonize=yes",
                                   "--use-pid-file=yes",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--log-target=file:" + (m_dir / "pulse.log").string()};
  auto args = argv_pointers(argv);
  auto envp = argv_pointers(env_strings);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t launcher = -1;
  int rc = posix_spawnp(&launcher, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // With --daemonize the program we ran leaves once the daemon is up; the pid file names the
  // daemon.
  wait_program(launcher);
  bool up = wait_for(
      [&] {
        std::ifstream pid_file(m_dir / "pid");
        pid_t pid = -1;
        if (!(pid_file >> pid)) return false;
        // Stored as soon as it is known, so stop can still end a daemon that came up but never
        // answered.
        m_pid = pid;
        return fs::exists(m_dir / "native") && run_program({"pactl", "info"}) == 0;
      },
      std::chrono::seconds(10));
  return up;
}

void PrivatePulseServer::kill_now() {
  // Besides meaning "not running", 0 and -1 must never reach kill, which would signal a whole
  // process group or every process it may.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  wait_for([&] { return !process_alive(m_pid); }, std::chrono::seconds(5));
  m_pid = -1;
}

void PrivatePulseServer::stop() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // The daemon is not our child, so waitpid cannot be used and its end is polled for instead.
  // After five seconds SIGKILL follows.
  if (!wait_for([&] { return !process_alive(m_pid); }, std::chrono::seconds(5))) kill_now();
  m_pid = -1;
}

// The callback holds a bare pointer to this object, which must outlive the stream it is given to.
audio::InputDataCallback MicRecording::data_callback() {
  return [this](const float* samples, std::size_t count) {
    std::lock_guard lock(mutex);
    this->samples.insert(this->samples.end(), samples, samples + count);
    ++calls;
  };
}

audio::InputErrorCallback MicRecording::error_callback() {
  return [this](const std::string& error) {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  };
}

std::size_t MicRecording::call_count() {
  std::lock_guard lock(mutex);
  return calls;
}

std::size_t MicRecording::sample_count() {
  std::lock_guard lock(mutex);
  return samples.size();
}

std::vector<std::string> MicRecording::error_texts() {
  std::lock_guard lock(mutex);
  return errors;
}

LoopbackHarness::LoopbackHarness(std::shared_ptr<audio::LoopbackBackend> backend, App app)
    : m_backend(std::move(backend)), m_app(std::move(app)) {}

LoopbackHarness::~LoopbackHarness() {
  if (m_thread.joinable()) stop();
  if (m_receiver_thread.joinable()) m_receiver_thread.join();
}

Status LoopbackHarness::start() {
  auto [sender, receiver] = audio::make_audio_channel();
  m_receiver_thread = std::thread([this, receiver = std::move(receiver)]() mutable {
    while (auto message = receiver.receive()) {
      std::lock_guard lock(m_mutex);
      m_messages.push_back(std::move(*message));
    }
  });
  // Shared with the backend thread, so a report that comes after the time-out below still finds
  // its promise alive.
  auto outcome = std::make_shared<std::promise<Status>>();
  auto result = outcome->get_future();
  // As the recorder does: the flag is true before the thread's first poll.
  {
    std::lock_guard lock(m_flag->mutex);
    m_flag->value = true;
  }
  m_thread = std::thread([this, sender = std::move(sender), outcome]() mutable {
    m_backend->run(std::move(sender), m_app, m_flag, [this, outcome](Status status) {
      ++m_setup_reports;
      outcome->set_value(std::move(status));
    });
    m_ended = true;
  });
  // On a time-out both threads keep running until stop or the destructor joins them.
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    return Err("no set-up outcome within 5 s");
  }
  return result.get();
}

// The time returned covers only the backend thread's ending, not the draining of the receiver.
// Once this returns, messages() is complete.
std::chrono::milliseconds LoopbackHarness::stop() {
  auto begin = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(m_flag->mutex);
    m_flag->value = false;
  }
  if (m_thread.joinable()) m_thread.join();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begin);
  // The thread's sending end is gone now, so the receiver drains and ends.
  if (m_receiver_thread.joinable()) m_receiver_thread.join();
  return took;
}

std::vector<audio::AudioMessage> LoopbackHarness::messages() {
  std::lock_guard lock(m_mutex);
  return m_messages;
}

std::size_t total_samples(const std::vector<audio::AudioMessage>& messages,
                          const std::string& source) {
  std::size_t total = 0;
  for (const auto& m : messages) {
    if (m.source == source) total += m.samples.size();
  }
  return total;
}

// The number check comes first because get would throw on another type. A level of exactly -60
// does not count.
std::size_t audible_levels(const std::vector<testing::RecordingEventSink::Event>& events) {
  std::size_t n = 0;
  for (const auto& e : events) {
    if (e.payload.is_number() && e.payload.get<double>() > -60.0) ++n;
  }
  return n;
}

}  // namespace kiv::pulse_test
