#pragma once
// Drives the PulseAudio capture paths through their interfaces against the private server that
// the test scripts start (PULSE_SERVER), and makes the sounds played into its sinks.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/channel.h"
#include "support/test_support.h"

namespace kiv::pulse_test {

// ---- Programs ----
// Runs a program with an argument vector (no shell) and waits; answers its exit code, or -1.
int run_program(const std::vector<std::string>& argv);
// Runs a program and answers what it printed on standard output ("" when it failed).
std::string program_output(const std::vector<std::string>& argv);
// Starts a program in the background; answers its process id, or -1.
pid_t start_program(const std::vector<std::string>& argv);
// Waits for a program started with start_program; answers its exit code, or -1.
int wait_program(pid_t pid);

// ---- Sounds ----
struct Sound {
  std::filesystem::path path;
  double seconds = 0;
};
// Spoken `text` at 48 kHz with `channels`, with faint noise under it so that no stretch of it is
// digital silence (the system-audio path skips blocks of exact zeros).
Sound make_speech(const std::filesystem::path& dir, const std::string& name,
                  const std::string& text, int channels);
// `seconds` of exact zeros at 48 kHz with `channels`.
Sound make_silence(const std::filesystem::path& dir, const std::string& name, double seconds,
                   int channels);
// Plays a sound into a sink of the server in PULSE_SERVER and waits until it has played.
bool play(const Sound& sound, const std::string& sink);

// Makes `source` the server's default source for its lifetime, then "mic" again (the test
// server's own default).
class ScopedDefaultSource {
 public:
  explicit ScopedDefaultSource(const std::string& source);
  ~ScopedDefaultSource();
  ScopedDefaultSource(const ScopedDefaultSource&) = delete;
  ScopedDefaultSource& operator=(const ScopedDefaultSource&) = delete;
};

// A null sink of the given format, made the default sink for its lifetime; then it is removed and
// "speaker" is the default again.
class ScopedDefaultSink {
 public:
  ScopedDefaultSink(const std::string& name, std::uint32_t rate, int channels);
  ~ScopedDefaultSink();
  ScopedDefaultSink(const ScopedDefaultSink&) = delete;
  ScopedDefaultSink& operator=(const ScopedDefaultSink&) = delete;

 private:
  std::string m_module;
};

// The description the server gives the source `name` (as `pactl` reports it).
std::string source_description(const std::string& name);

// Fails the current test when no private server is configured.
bool have_pulse_server();

// A PulseAudio server of a test's own, configured like the one the test scripts start, in its own
// folder and stopped by its process id. While it exists, PULSE_SERVER names it (for this process
// and the programs it runs); the previous value comes back with its destruction.
class PrivatePulseServer {
 public:
  explicit PrivatePulseServer(std::filesystem::path dir);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // Starts the server (again) and waits until it accepts connections.
  bool start();
  // Ends it at once, as a crash would, and waits until it is gone.
  void kill_now();
  // Asks it to leave and waits (it takes about 2 s), killing it if it lingers.
  void stop();

 private:
  std::filesystem::path m_dir;
  pid_t m_pid = -1;
  std::string m_previous_server;
  bool m_had_previous_server = false;
};

// ---- Capture harnesses ----
// The microphone stream's callbacks, recorded.
struct MicRecording {
  std::mutex mutex;
  std::vector<float> samples;
  std::size_t calls = 0;
  std::vector<std::string> errors;

  audio::InputDataCallback data_callback();
  audio::InputErrorCallback error_callback();
  std::size_t call_count();
  std::size_t sample_count();
  std::vector<std::string> error_texts();
};

// One system-audio thread with its channel and its recording flag, as the recorder runs it.
class LoopbackHarness {
 public:
  LoopbackHarness(std::shared_ptr<audio::LoopbackBackend> backend, App app);
  ~LoopbackHarness();

  // Spawns the thread and waits for its set-up outcome (at most a few seconds).
  Status start();
  // Clears the flag and joins the thread; answers how long that took.
  std::chrono::milliseconds stop();
  // Whether the thread has ended by itself (before stop).
  bool ended() const { return m_ended.load(); }
  // How many times the set-up outcome was reported.
  int setup_reports() const { return m_setup_reports.load(); }
  // Every message received so far.
  std::vector<audio::AudioMessage> messages();

 private:
  std::shared_ptr<audio::LoopbackBackend> m_backend;
  App m_app;
  std::shared_ptr<audio::RecordingFlag> m_flag = std::make_shared<audio::RecordingFlag>();
  std::thread m_thread;
  std::thread m_receiver_thread;
  std::atomic<bool> m_ended{false};
  std::atomic<int> m_setup_reports{0};
  std::mutex m_mutex;  // guards m_messages
  std::vector<audio::AudioMessage> m_messages;
};

// Total samples of the messages tagged `source`.
std::size_t total_samples(const std::vector<audio::AudioMessage>& messages,
                          const std::string& source);

// How many of these level events lie above the -60 dBFS floor.
std::size_t audible_levels(const std::vector<testing::RecordingEventSink::Event>& events);

}  // namespace kiv::pulse_test
