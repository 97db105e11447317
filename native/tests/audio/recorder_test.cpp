/*
 * Drives the recording commands and the microphone callback against fake audio devices and
 * compares printed lines, state, events and transcript. The fixture puts the fakes behind one App,
 * so samples go from a fake device through the channel to a transcription thread and into the
 * transcript as tagged chunks. Stopping ends capture, which closes the channel; the thread then
 * works off what is queued and ends by itself, so tests stop first and wait for the threads
 * afterwards. The MicDataCallback tests leave the recorder out and read the channel and the event
 * sink directly.
 */
#include "audio/recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>

#include "audio/transcriber.h"
#include "fakes.h"
#include "support/test_support.h"

namespace kiv::audio {
namespace {

using kiv::testing::RecordingEventSink;
using kiv::testing::TempDir;
using Samples = std::vector<float>;
using namespace std::chrono_literals;

// Polls until `done` holds or a generous time has passed.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The recorder's own lines: the transcription threads print theirs whenever they get to it.
std::string recorder_lines(const std::string& out) {
  std::string kept;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    // The line keeps its break, so the kept pieces join up exactly; a last line without one runs
    // to the end of the text.
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(at, end - at);
    if (!line.starts_with("Transcription thread ")) kept += line;
    at = end;
  }
  return kept;
}

// Gives each test its own App, folder and fakes. The fakes are shared with the backends the App
// uses, so a test can change a script, swap a backend or read a counter after the App is set up.
class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    app = kiv::testing::make_test_app(dir.path(), sink);
    backends->microphone = microphone;
    backends->loopback = loopback;
    backends->transcriber = transcriber;
    app.audio_backends = backends;
  }
  ~Recorder() override {
    (void)stop_recording_impl(*app.state);
    // The thread count takes no App, so a thread left over here would show up in the next test's
    // count. The wait follows the stop because a thread ends only once its channel is closed.
    EXPECT_TRUE(wait_for_transcription_threads(10s)) << "a transcription thread did not finish";
  }

  Status start() { return start_recording_impl(app, *app.state); }
  void stop() { (void)stop_recording_impl(*app.state); }

  // Start (or stop) with its standard output captured.
  std::pair<Status, std::string> start_captured() {
    ::testing::internal::CaptureStdout();
    Status status = start();
    return {status, recorder_lines(::testing::internal::GetCapturedStdout())};
  }
  std::string stop_captured() {
    ::testing::internal::CaptureStdout();
    stop();
    return recorder_lines(::testing::internal::GetCapturedStdout());
  }

  TempDir dir;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  App app;
  std::shared_ptr<AudioBackends> backends = std::make_shared<AudioBackends>();
  std::shared_ptr<fakes::FakeMicrophone> microphone = std::make_shared<fakes::FakeMicrophone>();
  std::shared_ptr<fakes::FakeLoopback> loopback = std::make_shared<fakes::FakeLoopback>();
  std::shared_ptr<fakes::FakeTranscriber> transcriber = std::make_shared<fakes::FakeTranscriber>();
};

TEST_F(Recorder, StopWithoutRecorderDoesNothing) {
  EXPECT_EQ(stop_captured(), "");
  EXPECT_EQ(app.state->recorder, nullptr);
  EXPECT_FALSE(is_recording_impl(*app.state));
  EXPECT_EQ(get_transcript_impl(app), "");
}

TEST_F(Recorder, StartPrintsWhatItStartedAndStartingAgainChangesNothing) {
  const auto [status, out] = start_captured();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(out,
            "Microphone device: Ok(\"Fake Mic\")\n"
            "✓ Microphone capture started\n"
            "✓ System audio capture started (PulseAudio)\n");
  EXPECT_TRUE(is_recording_impl(*app.state));
  const auto recorder = app.state->recorder;

  const auto [again, again_out] = start_captured();
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(again_out, "");
  EXPECT_EQ(app.state->recorder, recorder);
  EXPECT_EQ(loopback->runs, 1);
  EXPECT_EQ(microphone->live_streams(), 1);
  EXPECT_EQ(running_transcription_threads(), 1u);

  EXPECT_EQ(stop_captured(), "Recording stopped.\n");
  EXPECT_FALSE(is_recording_impl(*app.state));
  EXPECT_EQ(microphone->live_streams(), 0);
  EXPECT_EQ(loopback->finished, 1) << "stop joins the system-audio thread";
  EXPECT_TRUE(wait_for_transcription_threads(5s)) << "the channel closes once capture is gone";
  EXPECT_EQ(app.state->recorder, recorder) << "the recorder stays for the next start";
}

// A microphone that is missing or can't be set up costs only its own success line: start still
// succeeds and system audio is recorded. After a failed name lookup even the microphone capture
// starts.
TEST_F(Recorder, MicrophoneTroublesStillRecordSystemAudio) {
  struct Case {
    const char* name;
    fakes::MicScript script;
    std::string out;
  };
  fakes::MicScript none;
  none.has_device = false;
  fakes::MicScript unnamed;
  unnamed.name = Err("device disappeared");
  fakes::MicScript no_config;
  no_config.config = Err("no default config");
  fakes::MicScript unbuildable;
  unbuildable.build_error = "sample format not supported";
  // The sound server's texts are outside text and are escaped within their line.
  fakes::MicScript odd_name;
  // Quotation marks, line break, escape character and carriage return must each be printed as
  // visible text, which keeps the name on one line.
  odd_name.name = std::string("Mic \"2\"\n\x1b[31m\r");
  fakes::MicScript odd_error;
  odd_error.name = Err("gone\nforged");
  const std::string system_line = "✓ System audio capture started (PulseAudio)\n";
  const Case cases[] = {
      {"no device", none, "No microphone found\n" + system_line},
      {"name lookup fails", unnamed,
       "Microphone device: Err(device disappeared)\n✓ Microphone capture started\n" + system_line},
      {"no default config", no_config, "Microphone device: Ok(\"Fake Mic\")\n" + system_line},
      {"stream not buildable", unbuildable, "Microphone device: Ok(\"Fake Mic\")\n" + system_line},
      {"a name with control characters", odd_name,
       "Microphone device: Ok(\"Mic \\\"2\\\"\\n\\u{1b}[31m\\r\")\n✓ Microphone capture "
       "started\n" +
           system_line},
      {"an error with a line break", odd_error,
       "Microphone device: Err(gone\\nforged)\n✓ Microphone capture started\n" + system_line},
  };
  for (const Case& c : cases) {
    microphone->m_script = c.script;
    const auto [status, out] = start_captured();
    EXPECT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_TRUE(is_recording_impl(*app.state)) << c.name;
    // Without this stop the next case's start would find a recording in progress, print nothing
    // and miss its expected lines.
    stop();
  }
}

TEST_F(Recorder, FailedSystemAudioSetUpPrintsNoSuccessLine) {
  backends->loopback = std::make_shared<fakes::FakeLoopback>(Err("no monitor source"));
  const auto [status, out] = start_captured();
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(out, "Microphone device: Ok(\"Fake Mic\")\n✓ Microphone capture started\n");
  EXPECT_TRUE(is_recording_impl(*app.state)) << "the microphone goes on alone";
}

TEST_F(Recorder, AHangingSystemAudioSetUpNeverHoldsUpTheWindowsCommands) {
  auto hanging = std::make_shared<fakes::HangingLoopback>();
  backends->loopback = hanging;
  // Rather a failed assertion than a test that hangs: the set-up is released on every way out.
  struct Release {
    std::shared_ptr<fakes::HangingLoopback> loopback;
    // On the normal way out this is the second release, after the explicit one below, so release()
    // has to bear being called twice.
    ~Release() { loopback->release(); }
  } release{hanging};

  ::testing::internal::CaptureStdout();
  const auto started_at = std::chrono::steady_clock::now();
  std::thread starter([this] { EXPECT_TRUE(start().ok()); });
  // Only from here on is the start known to be inside the set-up, the moment the stop and the
  // commands are meant to hit.
  EXPECT_TRUE(hanging->wait_until_entered(5s));
  // A stop issued meanwhile waits for the start instead of getting lost in the middle of it.
  std::thread stopper([this] { stop(); });

  // The synchronous commands run on the window's thread; each must answer at once, not after the
  // set-up wait (two seconds).
  const auto answers_quickly = [](auto command) {
    const auto before = std::chrono::steady_clock::now();
    command();
    // 100 ms is a twentieth of the two-second wait, so a command that waited for the start would
    // show up clearly.
    return std::chrono::steady_clock::now() - before < 100ms;
  };
  EXPECT_TRUE(answers_quickly([&] { EXPECT_EQ(get_transcript_impl(app), ""); }));
  EXPECT_TRUE(answers_quickly([&] { EXPECT_TRUE(clear_transcript_impl(app).ok()); }));
  EXPECT_TRUE(answers_quickly([&] { (void)is_recording_impl(*app.state); }));
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, kLoopbackSetupWait)
      << "the start was still waiting while the commands answered";

  // Joined before the release, so the start runs into its timeout; releasing first could let the
  // set-up answer in time.
  starter.join();  // gives up on the set-up after kLoopbackSetupWait
  hanging->release();
  // With both threads joined before the capture is read, neither of their lines can still be on
  // its way.
  stopper.join();
  const std::string out = recorder_lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(out,
            "Microphone device: Ok(\"Fake Mic\")\n"
            "✓ Microphone capture started\n"
            "Recording stopped.\n")
      << "no success line for a set-up that never answered in time";
  EXPECT_FALSE(is_recording_impl(*app.state)) << "the stop came after the start";
  EXPECT_EQ(microphone->live_streams(), 0);
}

// A stream that can be built but not played fails the whole start, unlike the microphone troubles
// above. A recorder and a waiting transcription thread are left behind, and the test shows two
// ways to end that thread: a new start and a stop.
TEST_F(Recorder, MicrophoneStartFailureLeavesHalfStartedUntilTheNextStartOrStop) {
  microphone->m_script.play_error = "device busy";
  const auto [status, out] = start_captured();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "device busy");
  EXPECT_EQ(out, "Microphone device: Ok(\"Fake Mic\")\n");
  EXPECT_FALSE(is_recording_impl(*app.state));
  EXPECT_EQ(loopback->runs, 0);
  EXPECT_NE(app.state->recorder, nullptr) << "the recorder stays even though start failed";
  EXPECT_EQ(running_transcription_threads(), 1u) << "its transcription thread waits";

  // The next start replaces the sending end, which closes the waiting thread's channel.
  microphone->m_script.play_error.reset();
  ASSERT_TRUE(start().ok());
  // The old thread ends in its own time after its channel closes, so two may be counted for a
  // moment; hence the polling.
  EXPECT_TRUE(eventually([] { return running_transcription_threads() == 1; }));
  stop();
  EXPECT_TRUE(wait_for_transcription_threads(5s));

  // And a stop after a half-started start closes it too.
  microphone->m_script.play_error = "device busy";
  EXPECT_FALSE(start().ok());
  EXPECT_EQ(running_transcription_threads(), 1u);
  EXPECT_EQ(stop_captured(), "Recording stopped.\n");
  EXPECT_TRUE(wait_for_transcription_threads(5s));
}

// Chunk 1 holds the first thread at the gate while chunk 2 waits behind it in the channel.
// Stopping and starting again leaves that thread its queue and adds a second thread. Once the gate
// opens, both old chunks must appear in order, followed by chunk 3 from the second recording, in
// one transcript.
TEST_F(Recorder, QueuedAudioIsTranscribedAfterStopAndTheTranscriptSurvivesRestarts) {
  // The first run waits at a gate, so the second chunk is still queued when recording stops.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  backends->transcriber = std::make_shared<fakes::FakeTranscriber>(
      [&](const Samples& samples, const std::string&) -> Result<std::string> {
        // Only the chunk filled with 1.0 waits; wait() gives up the mutex meanwhile, so the test
        // can take it to open the gate.
        if (samples[0] == 1.0f) {
          std::unique_lock lock(gate_mutex);
          gate.wait(lock, [&] { return open; });
        }
        return " chunk " + std::to_string(static_cast<int>(samples[0]));
      });

  ASSERT_TRUE(start().ok());
  microphone->latest()->deliver(Samples(48'000, 1.0f));
  microphone->latest()->deliver(Samples(48'000, 2.0f));
  stop();
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(running_transcription_threads(), 2u) << "two recordings, two threads";
  {
    // Set under the mutex, so the change can't fall between the thread's check and its wait, where
    // notify_all would be missed.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  EXPECT_TRUE(eventually([&] {
    return get_transcript_impl(app) == "[MIC] chunk 1 [MIC] chunk 2 ";
  })) << get_transcript_impl(app);
  // Sent only after the first two chunks have arrived; with two threads at work, an earlier
  // delivery could be transcribed before them.
  microphone->latest()->deliver(Samples(48'000, 3.0f));
  EXPECT_TRUE(eventually([&] {
    return get_transcript_impl(app) == "[MIC] chunk 1 [MIC] chunk 2 [MIC] chunk 3 ";
  })) << get_transcript_impl(app);
  stop();
  EXPECT_TRUE(wait_for_transcription_threads(5s));
  EXPECT_EQ(get_transcript_impl(app), "[MIC] chunk 1 [MIC] chunk 2 [MIC] chunk 3 ");

  ASSERT_TRUE(clear_transcript_impl(app).ok());
  EXPECT_EQ(get_transcript_impl(app), "");
}

TEST_F(Recorder, SystemAudioReachesTheTranscript) {
  loopback->feed = [] { return Samples(16'000, 5.0f); };
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(eventually([&] { return get_transcript_impl(app).starts_with("[SYSTEM] chunk 5 "); }))
      << get_transcript_impl(app);
}

// ---- Microphone callback
// --------------------------------------------------------------------------

struct MicRun {
  std::vector<std::size_t> message_sizes;
  std::vector<float> levels;
};

// Runs the callback once per block on the calling thread. The messages stay queued until the last
// block is through and are then drained in order.
MicRun feed_callback(std::uint32_t channels, std::uint32_t rate,
                     const std::vector<Samples>& blocks) {
  auto sink = std::make_shared<RecordingEventSink>();
  TempDir dir;
  ChannelPair channel = make_audio_channel();
  MicCallbackState state{kiv::testing::make_test_app(dir.path(), sink),
                         channel.sender,
                         "microphone",
                         channels,
                         0,
                         rate};
  // The state has its own copy of the sender. Both must be dropped, this one and state.sender
  // below, or the receive loop would wait for another message instead of ending.
  channel.sender.reset();
  for (const Samples& block : blocks) mic_data_callback(state, block.data(), block.size());
  state.sender.reset();
  MicRun run;
  while (auto message = channel.receiver.receive()) {
    EXPECT_EQ(message->source, "microphone");
    run.message_sizes.push_back(message->samples.size());
  }
  for (const auto& event : sink->named("mic-audio-level"))
    run.levels.push_back(event.payload.get<float>());
  return run;
}

TEST(MicDataCallback, ConvertsEveryBlockAndReportsTheLevelEveryFewBlocks) {
  struct Case {
    const char* name;
    std::uint32_t channels;
    std::uint32_t rate;
    Samples block;
    std::size_t message_size;
    std::size_t levels_of_eight;
    float level;
  };
  // Each case sends eight equal blocks. For 963 stereo samples at 48 kHz, 481 whole frames remain,
  // and 481 / 3 = 160.33 is rounded up to 161. A level at every fourth block makes two in eight;
  // at every eighteenth block it makes none. A block shorter than one frame still yields a
  // message, with no samples, and a level of -60.
  const Case cases[] = {
      {"mono 16 kHz, unchanged, level every block", 1, 16'000, Samples(160, 1.0f), 160, 8, 0.0f},
      {"stereo 48 kHz, every fourth block", 2, 48'000, Samples(960, 1.0f), 160, 2, 0.0f},
      {"stereo odd count drops the last half frame", 2, 48'000, Samples(963, 1.0f), 161, 2, 0.0f},
      {"fewer samples than channels", 2, 16'000, Samples(1, 1.0f), 0, 8, -60.0f},
      {"44.1 kHz mono", 1, 44'100, Samples(441, 0.0f), 160, 2, -60.0f},
      {"192 kHz, every eighteenth block", 1, 192'000, Samples(1920, 1.0f), 160, 0, 0.0f},
  };
  for (const Case& c : cases) {
    const MicRun run = feed_callback(c.channels, c.rate, std::vector<Samples>(8, c.block));
    EXPECT_EQ(run.message_sizes, std::vector<std::size_t>(8, c.message_size)) << c.name;
    EXPECT_EQ(run.levels, std::vector<float>(c.levels_of_eight, c.level)) << c.name;
  }
}

// Simply widened to double, the float nearest to 20 * log10(0.5) would print with a longer tail of
// digits; the payload must print as the float does.
TEST(MicDataCallback, TheLevelEventCarriesTheFloatsShortestText) {
  auto sink = std::make_shared<RecordingEventSink>();
  TempDir dir;
  ChannelPair channel = make_audio_channel();
  MicCallbackState state{
      kiv::testing::make_test_app(dir.path(), sink), channel.sender, "microphone", 1, 0, 16'000};
  const Samples block(160, 0.5f);
  mic_data_callback(state, block.data(), block.size());
  const auto events = sink->named("mic-audio-level");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(dump_json(events[0].payload), "-6.0206003");
}

// With the receiver destroyed, the sent block has nowhere to go. The callback returns nothing to
// check, so reaching the last line is the test.
TEST(MicDataCallback, KeepsGoingWhenNobodyReceives) {
  TempDir dir;
  ChannelPair channel = make_audio_channel();
  MicCallbackState state{
      kiv::testing::make_test_app(dir.path()), channel.sender, "microphone", 1, 0, 16'000};
  { AudioReceiver gone = std::move(channel.receiver); }
  const Samples block(10, 0.5f);
  mic_data_callback(state, block.data(), block.size());
  SUCCEED();
}

TEST(StreamErrorCallback, PrintsTheErrorOnly) {
  ::testing::internal::CaptureStderr();
  stream_error_callback("Connection terminated");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Stream error: Connection terminated\n");
}

// ---- Many callers at once (also run under ThreadSanitizer)
// ----------------------------------------

class RecorderConcurrency : public Recorder {};

// Eight threads each issue 40 random commands, 320 in all. What a single command does depends on
// the interleaving, so their results are ignored and only the end state and the shape of the
// transcript are checked.
TEST_F(RecorderConcurrency, ManyThreadsStartStopAndRead) {
  microphone->m_script.feed = [] { return Samples(1'600, 7.0f); };
  loopback->feed = [] { return Samples(1'600, 8.0f); };
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        switch (random() % 5) {
          case 0:
            (void)start();
            break;
          case 1:
            stop();
            break;
          case 2:
            (void)is_recording_impl(*app.state);
            break;
          case 3:
            (void)get_transcript_impl(app);
            break;
          default:
            (void)clear_transcript_impl(app);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The last command to take effect may have been a start, so this stop brings the recorder to a
  // known state.
  stop();
  EXPECT_FALSE(is_recording_impl(*app.state));
  EXPECT_TRUE(wait_for_transcription_threads(20s));
  EXPECT_EQ(microphone->live_streams(), 0);
  const std::string transcript = get_transcript_impl(app);
  // Whatever survived the clears is whole chunks only.
  for (std::size_t at = 0; at < transcript.size();) {
    const std::string_view rest = std::string_view(transcript).substr(at);
    ASSERT_TRUE(rest.starts_with("[MIC] chunk 7 ") || rest.starts_with("[SYSTEM] chunk 8 "))
        << transcript;
    // "[MIC] chunk 7 " has 14 characters and "[SYSTEM] chunk 8 " has 17, so each step lands on the
    // next tag, and a torn chunk fails the assertion above.
    at += rest.starts_with("[MIC]") ? 14 : 17;
  }
}

}  // namespace
}  // namespace kiv::audio
