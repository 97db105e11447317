// The whole recording path on the private PulseAudio server: the recorder with the real capture
// paths, the real transcription thread and whisper.cpp on a generated model that spells known
// tokens, so that the transcript shows which source each chunk came from.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/model.h"
#include "audio/recorder.h"
#include "audio/transcriber.h"
#include "audio/whisper_engine.h"
#include "pulse/pulse_harness.h"
#include "support/forced_whisper_transcriber.h"
#include "support/whisper_test_model.h"

namespace kiv::pulse_test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::ForcedTokens;
using kiv::testing::ForcedWhisperTranscriber;
using kiv::testing::TempDir;
using kiv::testing::whisper_test_timestamp;
using kiv::testing::whisper_test_token;

class PulseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_pulse_server()) GTEST_SKIP();
    // As the program's start does: the transcription thread's first load must not write to the
    // environment while this thread starts players with it.
    audio::prepare_whisper_runtime();
    for (const char* token : {" Hello", "."}) {
      ASSERT_GE(kiv::testing::whisper_test_token(token), 0) << token;
    }
    auto model = audio::model_path(m_app);
    ASSERT_TRUE(model.ok());
    std::filesystem::create_directories(model->parent_path());
    ASSERT_TRUE(kiv::testing::write_whisper_test_model(*model).ok());
    // whisper.cpp with a logits filter that makes every chunk read " Hello.".
    auto transcriber = std::make_shared<ForcedWhisperTranscriber>(
        ForcedTokens{{whisper_test_timestamp(0), whisper_test_token(" Hello"),
                      whisper_test_token("."), whisper_test_timestamp(150)}});
    m_app.audio_backends =
        std::make_shared<audio::AudioBackends>(audio::AudioBackends{nullptr, nullptr, transcriber});
    // A chunk is three seconds of one source; the system path only counts what actually plays.
    m_system = make_speech(m_root.path(), "system",
                           "Welcome everyone. Today we review the launch plan and the budget.", 2);
    m_mic = make_speech(m_root.path(), "mic", "Sounds good to me.", 1);
    ASSERT_GT(m_system.seconds, 3.5);
  }

  // Starts a recording, plays both sounds, stops, and answers what start printed; the transcript
  // is complete on return.
  std::string record(audio::AudioRecorder& recorder) {
    ::testing::internal::CaptureStdout();
    Status started = recorder.start();
    std::string lines = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started.ok()) << started.error();
    std::thread mic_player([&] { EXPECT_TRUE(play(m_mic, "mic_feed")); });
    EXPECT_TRUE(play(m_system, "speaker"));
    mic_player.join();
    std::this_thread::sleep_for(300ms);
    recorder.stop();
    EXPECT_TRUE(audio::wait_for_transcription_threads(60s));
    return lines;
  }

  TempDir m_root;
  App m_app = kiv::testing::make_test_app(m_root.path());
  Sound m_system;
  Sound m_mic;
};

TEST_F(PulseEndToEnd, RecordingTranscribesMicrophoneAndSystemAudio) {
  audio::AudioRecorder recorder(m_app);
  std::string lines = record(recorder);
  EXPECT_NE(lines.find("Microphone device: Ok(\"" + source_description("mic") +
                       "\")\n✓ Microphone capture started\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("✓ System audio capture started (PulseAudio)\n"), std::string::npos)
      << lines;
  std::string transcript = recorder.transcript_snapshot();
  EXPECT_NE(transcript.find("[MIC] Hello."), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("[SYSTEM] Hello."), std::string::npos) << transcript;
}

TEST_F(PulseEndToEnd, WithoutMicrophoneOnlySystemAudioIsTranscribed) {
  ScopedDefaultSource no_microphone("speaker.monitor");
  audio::AudioRecorder recorder(m_app);
  std::string lines = record(recorder);
  EXPECT_NE(lines.find("No microphone found\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("✓ System audio capture started (PulseAudio)\n"), std::string::npos)
      << lines;
  std::string transcript = recorder.transcript_snapshot();
  EXPECT_NE(transcript.find("[SYSTEM] Hello."), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("[MIC]"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace kiv::pulse_test
