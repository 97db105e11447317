// Both capture paths against the private PulseAudio server: "speaker" is the default sink (48 kHz
// stereo), "mic" the default source (a remap of the "mic_feed" sink's monitor, 48 kHz mono).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/pulse.h"
#include "audio/recorder.h"
#include "pulse/pulse_harness.h"

namespace kiv::pulse_test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::RecordingEventSink;
using kiv::testing::TempDir;

class PulseCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_system_speech = make_speech(s_dir->path(), "system",
                                  "The quarterly numbers look good, thank you all for joining.", 2);
    s_mic_speech =
        make_speech(s_dir->path(), "mic", "Could you repeat the second point please?", 1);
    s_silence = make_silence(s_dir->path(), "silence", 1.0, 2);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (!have_pulse_server()) GTEST_SKIP();
  }

  static TempDir* s_dir;
  static Sound s_system_speech;
  static Sound s_mic_speech;
  static Sound s_silence;

  TempDir m_root;
  std::shared_ptr<RecordingEventSink> m_sink = std::make_shared<RecordingEventSink>();
  App m_app = kiv::testing::make_test_app(m_root.path(), m_sink);
};

// How far the captured length of a played sound may stray from its own: the edges of the first and
// last fragment, and a little for scheduling.
double tolerance(const Sound& sound) { return 0.1 + 0.02 * sound.seconds; }

TempDir* PulseCapture::s_dir = nullptr;
Sound PulseCapture::s_system_speech;
Sound PulseCapture::s_mic_speech;
Sound PulseCapture::s_silence;

TEST_F(PulseCapture, RecordsSpeechFromMicrophoneAndSystemUntilStopped) {
  auto device = audio::make_pulse_microphone_backend()->default_input_device();
  ASSERT_NE(device, nullptr);
  auto name = device->name();
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(*name, source_description("mic"));
  auto config = device->default_input_config();
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->channels, 1u);
  EXPECT_EQ(config->sample_rate, 48000u);

  // The microphone's blocks go through the recorder's own callback, into a channel of their own.
  MicRecording mic;
  auto [mic_sender, mic_receiver] = audio::make_audio_channel();
  auto state = std::make_shared<audio::MicCallbackState>(audio::MicCallbackState{
      m_app, std::move(mic_sender), "microphone", config->channels, 0, config->sample_rate});
  auto stream = device->build_input_stream(
      *config,
      [record = mic.data_callback(), state](const float* samples, std::size_t count) {
        record(samples, count);
        audio::mic_data_callback(*state, samples, count);
      },
      mic.error_callback());
  state.reset();
  ASSERT_TRUE(stream.ok()) << stream.error();
  // The stream is built corked: nothing arrives before play.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mic.call_count(), 0u);
  auto mic_began = std::chrono::steady_clock::now();
  ASSERT_TRUE((*stream)->play().ok());

  LoopbackHarness loopback(audio::make_pulse_loopback_backend(), m_app);
  ::testing::internal::CaptureStdout();
  Status setup = loopback.start();
  ASSERT_TRUE(setup.ok()) << setup.error();

  std::thread mic_player([&] { EXPECT_TRUE(play(s_mic_speech, "mic_feed")); });
  EXPECT_TRUE(play(s_system_speech, "speaker"));
  mic_player.join();
  // Let the last fragments reach us.
  std::this_thread::sleep_for(300ms);

  auto stop_began = std::chrono::steady_clock::now();
  stream->reset();
  auto mic_ended = std::chrono::steady_clock::now();
  auto took = loopback.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 500ms);
  EXPECT_LT(took, 500ms);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Capturing system audio from default output device\n"
            "PulseAudio loopback capture initialized successfully\n"
            "PulseAudio loopback capture stopped\n");
  EXPECT_EQ(loopback.setup_reports(), 1);

  // The microphone delivers for as long as it runs, silence included; the callback turns each
  // block into a 16 kHz message (a third as many samples, rounded up per block).
  double mic_seconds = std::chrono::duration<double>(mic_ended - mic_began).count();
  EXPECT_NEAR(double(mic.sample_count()) / 48000.0, mic_seconds, 0.25);
  EXPECT_TRUE(mic.error_texts().empty());
  std::vector<audio::AudioMessage> mic_messages;
  while (auto m = mic_receiver.receive()) mic_messages.push_back(std::move(*m));
  ASSERT_EQ(mic_messages.size(), mic.call_count());
  for (const auto& m : mic_messages) ASSERT_EQ(m.source, "microphone");
  double mic_16k = double(total_samples(mic_messages, "microphone"));
  EXPECT_GE(mic_16k, double(mic.sample_count()) / 3.0);
  EXPECT_LE(mic_16k, double(mic.sample_count()) / 3.0 + double(mic_messages.size()));
  float peak = 0;
  for (const auto& m : mic_messages) {
    for (float s : m.samples) peak = std::max(peak, std::abs(s));
  }
  EXPECT_GT(peak, 0.05f) << "the speech played into mic_feed did not reach the microphone";
  EXPECT_GT(audible_levels(m_sink->named("mic-audio-level")), 10u);

  // System audio: only the stretch that played (no digital silence), tagged and at 16 kHz.
  auto messages = loopback.messages();
  ASSERT_FALSE(messages.empty());
  for (const auto& m : messages) ASSERT_EQ(m.source, "system");
  double system_seconds = double(total_samples(messages, "system")) / 16000.0;
  EXPECT_NEAR(system_seconds, s_system_speech.seconds, tolerance(s_system_speech));
  EXPECT_GT(audible_levels(m_sink->named("system-audio-level")), 10u);

  // Once stop has returned nothing more arrives, whatever plays.
  auto events_at_stop = m_sink->events().size();
  auto calls_at_stop = mic.call_count();
  std::thread late_mic([&] { play(s_mic_speech, "mic_feed"); });
  play(s_system_speech, "speaker");
  late_mic.join();
  EXPECT_EQ(m_sink->events().size(), events_at_stop);
  EXPECT_EQ(mic.call_count(), calls_at_stop);
  EXPECT_EQ(loopback.messages().size(), messages.size());
}

TEST_F(PulseCapture, DigitalSilenceSendsNothing) {
  LoopbackHarness loopback(audio::make_pulse_loopback_backend(), m_app);
  ASSERT_TRUE(loopback.start().ok());
  EXPECT_TRUE(play(s_silence, "speaker"));
  std::this_thread::sleep_for(100ms);
  loopback.stop();
  EXPECT_TRUE(loopback.messages().empty());
  EXPECT_TRUE(m_sink->named("system-audio-level").empty());
}

TEST_F(PulseCapture, MonitorAsDefaultSourceIsNoMicrophoneButSystemAudioIsCaptured) {
  // A machine without a microphone still has the monitors of its sinks as sources; one of them
  // may well be the default.
  ScopedDefaultSource no_microphone("speaker.monitor");
  EXPECT_EQ(audio::make_pulse_microphone_backend()->default_input_device(), nullptr);

  LoopbackHarness loopback(audio::make_pulse_loopback_backend(), m_app);
  Status setup = loopback.start();
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_TRUE(play(s_system_speech, "speaker"));
  std::this_thread::sleep_for(200ms);
  loopback.stop();
  EXPECT_NEAR(double(total_samples(loopback.messages(), "system")) / 16000.0,
              s_system_speech.seconds, tolerance(s_system_speech));
}

TEST_F(PulseCapture, SystemAudioOfAnyDefaultSinkFormatKeepsItsLength) {
  struct Case {
    const char* sink;
    std::uint32_t rate;
    int channels;
  };
  const Case cases[] = {{"mono_44k", 44100, 1}, {"surround_32k", 32000, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    ScopedDefaultSink sink(c.sink, c.rate, c.channels);
    LoopbackHarness loopback(audio::make_pulse_loopback_backend(), m_app);
    ASSERT_TRUE(loopback.start().ok());
    EXPECT_TRUE(play(s_system_speech, c.sink));
    std::this_thread::sleep_for(200ms);
    loopback.stop();
    // Processed with a rate or channel count other than the stream's, the same speech would come
    // out too long or too short.
    EXPECT_NEAR(double(total_samples(loopback.messages(), "system")) / 16000.0,
                s_system_speech.seconds, tolerance(s_system_speech));
  }
}

}  // namespace
}  // namespace kiv::pulse_test
