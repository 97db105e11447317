// Losing the PulseAudio server in the middle of a recording. The test runs a server of its own so
// that killing it leaves the shared one alone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/pulse.h"
#include "pulse/pulse_harness.h"

namespace kiv::pulse_test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::RecordingEventSink;
using kiv::testing::TempDir;

bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(PulseServerLoss, CaptureEndsWithErrorsAndStartsAgainOnceTheServerIsBack) {
  TempDir root;
  auto sink = std::make_shared<RecordingEventSink>();
  App app = kiv::testing::make_test_app(root.path(), sink);
  Sound speech = make_speech(root.path(), "speech", "Let us pick this up again tomorrow.", 2);
  PrivatePulseServer server(root.path() / "pulse");
  ASSERT_TRUE(server.start());

  auto device = audio::make_pulse_microphone_backend()->default_input_device();
  ASSERT_NE(device, nullptr);
  MicRecording mic;
  auto config = device->default_input_config();
  ASSERT_TRUE(config.ok());
  auto stream = device->build_input_stream(*config, mic.data_callback(), mic.error_callback());
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  device.reset();

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LoopbackHarness lost(audio::make_pulse_loopback_backend(), app);
  ASSERT_TRUE(lost.start().ok());
  ASSERT_TRUE(eventually([&] { return mic.call_count() > 5; }));

  server.kill_now();
  // Both paths notice on their own: the loopback thread ends, the microphone reports the error.
  EXPECT_TRUE(eventually([&] { return lost.ended(); }));
  EXPECT_TRUE(eventually([&] { return !mic.error_texts().empty(); }));
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "PulseAudio capture error: Connection terminated\n");
  EXPECT_EQ(out,
            "Capturing system audio from default output device\n"
            "PulseAudio loopback capture initialized successfully\n");
  EXPECT_EQ(mic.error_texts(), std::vector<std::string>{"Connection terminated"});

  // Stopping what is left still returns promptly.
  auto stop_began = std::chrono::steady_clock::now();
  stream->reset();
  EXPECT_LT(lost.stop(), 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 500ms);
  EXPECT_EQ(lost.setup_reports(), 1);

  // While the server is away a start finds no microphone and the loopback set-up fails once,
  // before it would name the output device.
  EXPECT_EQ(audio::make_pulse_microphone_backend()->default_input_device(), nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    LoopbackHarness refused(audio::make_pulse_loopback_backend(), app);
    Status setup = refused.start();
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error(), "Connection refused");
    refused.stop();
    EXPECT_EQ(refused.setup_reports(), 1);
    EXPECT_TRUE(refused.messages().empty());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "PulseAudio capture error: Connection refused\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Back again: a new start connects afresh and captures.
  ASSERT_TRUE(server.start());
  auto again = audio::make_pulse_microphone_backend()->default_input_device();
  ASSERT_NE(again, nullptr);
  MicRecording mic_again;
  auto stream_again =
      again->build_input_stream(*config, mic_again.data_callback(), mic_again.error_callback());
  ASSERT_TRUE(stream_again.ok()) << stream_again.error();
  ASSERT_TRUE((*stream_again)->play().ok());
  LoopbackHarness restarted(audio::make_pulse_loopback_backend(), app);
  ASSERT_TRUE(restarted.start().ok());
  EXPECT_TRUE(play(speech, "speaker"));
  std::this_thread::sleep_for(200ms);
  restarted.stop();
  stream_again->reset();
  EXPECT_GT(mic_again.sample_count(), 0u);
  EXPECT_NEAR(double(total_samples(restarted.messages(), "system")) / 16000.0, speech.seconds,
              0.1 + 0.02 * speech.seconds);
}

}  // namespace
}  // namespace kiv::pulse_test
