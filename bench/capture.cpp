// CPU cost of the capture path (mix to mono, level, resample to 16 kHz, send) per second of
// captured audio at 48 kHz stereo, for the microphone and for system audio. The goal is under 1 %
// of one core for each.
//
// 1. The per-block work on synthetic 10 ms blocks, against a plain copy of each block into a new
//    vector (the least any capture path does) measured in the same run.
// 2. The real threads while the private PulseAudio server (PULSE_SERVER) plays noise: for system
//    audio the polling thread's own CPU time, for the microphone the stream thread's CPU time
//    (read inside the callback) on a 48 kHz stereo source made for the run; both also as the
//    whole process's CPU time over the same stretch.
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse.h"
#include "audio/pulse_loopback.h"
#include "audio/recorder.h"
#include "bench_util.h"
#include "support/test_support.h"

// Measures capture cost first with generated blocks fed straight into the two processing paths,
// then with live streams while paplay plays a noise file made by sox. In both parts a capture path
// sends into an audio channel and a drain thread empties it, counting samples. The drain loops end
// when receive() gives nothing more, so each section lets go of its sender before it joins its
// drain thread. The live part also changes the sound server's default source and modules, and puts
// them back at the end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kiv::audio::AudioMessage;

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kChannels = 2;
constexpr std::size_t kBlockFrames = 480;  // 10 ms, the fragment size both streams ask for
constexpr int kRounds = 15;
constexpr int kBlocksPerRound = 1000;  // 10 s of audio per round
// The length of the noise file. The measured stretch is one second shorter: 300 ms for the player
// to start plus 6 s of measuring end at 6.3 s, while the noise is still playing.
constexpr double kCaptureSeconds = 7.0;

// Works for the calling thread with CLOCK_THREAD_CPUTIME_ID, and for another thread with the id
// pthread_getcpuclockid gives.
double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system time of all threads in this process. Child processes such as paplay are not in
// RUSAGE_SELF, so the player's own work stays out of the figure.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<float> noise_block(std::uint32_t seed) {
  std::vector<float> block(kBlockFrames * kChannels);
  // The xorshift steps below would stay at zero forever from a zero state, so the lowest bit is
  // forced on.
  std::uint32_t x = seed | 1;
  for (float& s : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The remainder runs from 0 to 20000, which maps to -1 to 1 and then to -0.3 to 0.3: 15000
    // gives 0.5 and then 0.15.
    s = (float(x % 20001) / 10000.0f - 1.0f) * 0.3f;
  }
  return block;
}

// Starts a program found through PATH, with its output discarded. With `wait` the answer is the
// exit status, or -1 if it could not be started or was ended by a signal. Without `wait` it is the
// process id, which the caller has to reap with waitpid.
int run(const std::vector<std::string>& argv, bool wait = true) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The child gets this process's environment, PULSE_SERVER included, so pactl and paplay talk to
  // the same server as the benchmark.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (!wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the command through the shell and answers its standard output without trailing newlines and
// spaces, so that a module number can be passed on as an argument. The text is empty when the
// command prints nothing or popen fails.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Microseconds per 10 ms block for `work`, median over rounds, alternating with the reference.
template <class F, class G>
std::pair<double, double> us_per_block(F&& work, G&& reference) {
  return kiv::bench::alternating_per_call<std::micro>(kRounds, kBlocksPerRound, work, reference);
}

// For example, 20 µs per block is 2,000 µs per second of audio, or 0.2 % of a core.
void report_synthetic(const char* what, std::pair<double, double> m) {
  // 100 blocks make one second of audio: µs per block × 100 = µs of CPU per audio second.
  double percent = m.first * 100.0 / 1e6 * 100.0;
  std::printf(
      "%-28s %8.2f us/block  %6.3f %% of a core   copy reference %6.2f us/block  ratio %.1f\n",
      what, m.first, percent, m.second, m.first / m.second);
}

void synthetic() {
  std::vector<std::vector<float>> blocks;
  // The blocks are made beforehand, so generating noise is not part of any timing.
  for (std::uint32_t i = 0; i < 16; ++i) blocks.push_back(noise_block(i + 1));
  std::size_t sink = 0;                 // main thread only
  std::atomic<std::size_t> drained{0};  // the receiving threads
  auto copy = [&](int i) {
    const auto& b = blocks[std::size_t(i) % blocks.size()];
    std::vector<float> out(b.begin(), b.end());
    sink += out.size();
  };

  // System audio: the polling thread's per-packet work.
  {
    auto [sender, receiver] = kiv::audio::make_audio_channel();
    std::thread drain([&, receiver = std::move(receiver)]() mutable {
      while (auto m = receiver.receive()) drained += m->samples.size();
    });
    {
      kiv::audio::pulse::LoopbackPacketProcessor processor(
          std::move(sender), std::make_shared<kiv::NullEventSink>(), kChannels, kRate);
      report_synthetic("system audio, per block", us_per_block(
                                                      [&](int i) {
                                                        // The index is the call's number within its round,
                                                        // so the work and the copy go through the same
                                                        // blocks in the same order.
                                                        const auto& b =
                                                            blocks[std::size_t(i) % blocks.size()];
                                                        // The size is in samples, not frames: 960 for a
                                                        // stereo block of 480 frames.
                                                        processor.process(b.data(), b.size());
                                                      },
                                                      copy));
    }
    // The processor took over the sender and is gone with the scope above. Joining inside that
    // scope would leave the drain thread waiting for more messages.
    drain.join();
  }
  // Microphone: the recorder's data callback.
  {
    kiv::testing::TempDir dir;
    kiv::App app = kiv::testing::make_test_app(dir.path());
    // The callback state gets the app rather than a sink of its own, so the sink is replaced here
    // to match the one given to the system audio processor.
    app.events = std::make_shared<kiv::NullEventSink>();
    auto [sender, receiver] = kiv::audio::make_audio_channel();
    std::thread drain([&, receiver = std::move(receiver)]() mutable {
      while (auto m = receiver.receive()) drained += m->samples.size();
    });
    {
      kiv::audio::MicCallbackState state{app, std::move(sender), "microphone", kChannels, 0, kRate};
      report_synthetic("microphone, per block",
                       us_per_block(
                           [&](int i) {
                             const auto& b = blocks[std::size_t(i) % blocks.size()];
                             kiv::audio::mic_data_callback(state, b.data(), b.size());
                           },
                           copy));
    }
    drain.join();
  }
  // Printing the sum gives the copies a visible result, so they can't be dropped as unused work.
  // Two reports of 15 rounds with 1000 copies of 960 samples make 28,800,000.
  std::printf("(checksum %zu, %zu samples sent)\n", sink, drained.load());
}

// Runs `capture` for kCaptureSeconds while noise plays into `sink_name`; prints the CPU figures.
void report_real(const char* what, double thread_cpu, double process_cpu, double audio_seconds) {
  // Both shares are relative to the audio handled, not to the clock on the wall: 0.03 s of CPU
  // time for 6 s of audio is 0.5 %.
  std::printf(
      "%-28s thread %6.3f %% of a core   whole process %6.3f %% of a core   (%.1f s of audio)\n",
      what, thread_cpu / audio_seconds * 100.0, process_cpu / audio_seconds * 100.0, audio_seconds);
}

void real_server(const std::string& noise_file) {
  kiv::testing::TempDir dir;
  kiv::App app = kiv::testing::make_test_app(dir.path());

  // System audio from the default sink's monitor.
  {
    auto [sender, receiver] = kiv::audio::make_audio_channel();
    std::atomic<std::size_t> received{0};
    std::thread drain([&, receiver = std::move(receiver)]() mutable {
      while (auto m = receiver.receive()) received += m->samples.size();
    });
    auto flag = std::make_shared<kiv::audio::RecordingFlag>();
    // Set without the mutex because the capture thread, which shares the flag, doesn't exist yet.
    flag->value = true;
    std::promise<bool> ready;
    auto backend = kiv::audio::make_pulse_loopback_backend();
    std::thread capture([&, sender = std::move(sender)]() mutable {
      // The promise carries the set-up result to the main thread and can be set only once; a
      // second call would throw.
      backend->run(std::move(sender), app, flag, [&](kiv::Status s) { ready.set_value(s.ok()); });
    });
    clockid_t thread_clock{};
    // Lets the main thread read the capture thread's CPU time from outside. The id is of use only
    // while that thread lives, so both readings are taken before the join.
    pthread_getcpuclockid(capture.native_handle(), &thread_clock);
    if (!ready.get_future().get()) {
      std::printf("system audio: set-up failed\n");
    } else {
      pid_t player = run({"paplay", "-d", "speaker", noise_file}, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      double t0 = thread_cpu_seconds(thread_clock), p0 = process_cpu_seconds();
      std::size_t r0 = received.load();
      std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds - 1.0));
      double t1 = thread_cpu_seconds(thread_clock), p1 = process_cpu_seconds();
      // The channel carries mono samples at 16 kHz, so 96,000 of them are 6 s of audio.
      double audio = double(received.load() - r0) / 16000.0;
      report_real("system audio, real server", t1 - t0, p1 - p0, audio);
      int status = 0;
      waitpid(player, &status, 0);
    }
    {
      // Done after a failed set-up as well, so both cases share the same shutdown. The capture
      // thread is joined first because it holds the sender that keeps the drain thread going.
      std::lock_guard lock(flag->mutex);
      flag->value = false;
    }
    capture.join();
    drain.join();
  }

  // The microphone, on a 48 kHz stereo source made for the run (the test server's is mono).
  std::string previous_source = output_of("pactl get-default-source");
  // Whatever is played into this null sink comes out of its monitor, which the remap source below
  // offers as a microphone. The sink has to be loaded first, since the source names it as master.
  // pactl prints the module's number, kept for unloading.
  std::string sink_module = output_of(
      "pactl load-module module-null-sink sink_name=bench_mic_feed rate=48000 channels=2 "
      "norewinds=1");
  std::string source_module = output_of(
      "pactl load-module module-remap-source master=bench_mic_feed.monitor "
      "source_name=bench_mic");
  // The backend is asked for the default input device, so the new source must be the default
  // before that.
  run({"pactl", "set-default-source", "bench_mic"});
  {
    auto device = kiv::audio::make_pulse_microphone_backend()->default_input_device();
    auto config = device ? device->default_input_config() : kiv::Err("no microphone");
    // The callback state and the frame count below are fixed to two channels and kRate, so any
    // other format would give wrong figures.
    if (!config || config->channels != 2 || config->sample_rate != kRate) {
      std::printf("microphone: no 48 kHz stereo source to measure\n");
    } else {
      auto [sender, receiver] = kiv::audio::make_audio_channel();
      std::atomic<std::size_t> received{0};
      std::thread drain([&, receiver = std::move(receiver)]() mutable {
        while (auto m = receiver.receive()) received += m->samples.size();
      });
      // Shared between the stream's callback and the main thread under the mutex. A negative
      // `first` means that no block has been seen since measuring was switched on.
      struct Measure {
        std::mutex mutex;
        bool on = false;
        double first = -1, last = -1;
        std::size_t frames = 0;
      };
      auto measure = std::make_shared<Measure>();
      auto state = std::make_shared<kiv::audio::MicCallbackState>(
          kiv::audio::MicCallbackState{app, std::move(sender), "microphone", 2, 0, kRate});
      auto stream = device->build_input_stream(
          *config,
          [state, measure](const float* samples, std::size_t count) {
            kiv::audio::mic_data_callback(*state, samples, count);
            // This clock belongs to the calling thread, so it has to be read inside the callback.
            double now = thread_cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
            std::lock_guard lock(measure->mutex);
            if (!measure->on) return;
            if (measure->first < 0) {
              // The reading comes after this block's work, so the block only marks the start and
              // its frames are not counted. With three blocks of 480 frames, the time from first
              // to last covers two blocks and `frames` is 960.
              measure->first = now;
            } else {
              measure->frames += count / 2;
            }
            measure->last = now;
          },
          [](const std::string&) {});
      // Leaves the callback's copy as the only owner of the state and its sender, so that
      // destroying the stream closes the channel.
      state.reset();
      if (stream && (*stream)->play().ok()) {
        pid_t player = run({"paplay", "-d", "bench_mic_feed", noise_file}, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double p0 = process_cpu_seconds();
        {
          std::lock_guard lock(measure->mutex);
          measure->on = true;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(kCaptureSeconds - 1.0));
        double p1 = process_cpu_seconds();
        {
          std::lock_guard lock(measure->mutex);
          measure->on = false;
          // Reported under the lock with measuring off, so the callback can't change the values
          // while they are read.
          report_real("microphone, real server", measure->last - measure->first, p1 - p0,
                      double(measure->frames) / kRate);
        }
        int status = 0;
        waitpid(player, &status, 0);
      } else {
        std::printf("microphone: the stream did not start\n");
      }
      // Destroys the stream with its callback, and so the sender. The join below depends on it.
      if (stream) stream->reset();
      drain.join();
    }
  }
  // The old default comes back before bench_mic disappears, and the source is unloaded before the
  // sink it reads from. An empty number means the module was not loaded, so there is nothing to
  // unload.
  run({"pactl", "set-default-source", previous_source});
  if (!source_module.empty()) run({"pactl", "unload-module", source_module});
  if (!sink_module.empty()) run({"pactl", "unload-module", sink_module});
}

}  // namespace

int main() {
  kiv::bench::print_cpus();
  synthetic();
  // Without this variable pactl and paplay would reach the user's ordinary sound server, and
  // real_server would change its default source. The synthetic figures need no server and are
  // already printed, so this still counts as success.
  if (std::getenv("PULSE_SERVER") == nullptr) {
    std::printf("PULSE_SERVER is not set: the real-server figures need the private server\n");
    return 0;
  }
  // Holds the noise file, so it has to live until real_server returns.
  kiv::testing::TempDir dir;
  std::string noise = (dir.path() / "noise.wav").string();
  if (run({"sox", "-n", "-r", "48000", "-c", "2", noise, "synth", std::to_string(kCaptureSeconds),
           "whitenoise", "vol", "0.3"}) != 0) {
    std::printf("sox could not make the noise file\n");
    return 1;
  }
  real_server(noise);
  return 0;
}
