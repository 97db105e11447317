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
#include "support/whisper_test_model.h"

namespace kiv::pulse_test {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// whisper.cpp with a logits filter that makes every chunk read " Hello.".
class SpellingTranscriber final : public audio::Transcriber {
 public:
  Result<std::unique_ptr<audio::ChunkTranscriber>> load(const App& app) override {
    auto path = audio::model_path(app);
    if (!path) return Err(path.error());
    auto ctx = audio::load_whisper_model(*path);
    if (!ctx) return Err(ctx.error());
    return std::unique_ptr<audio::ChunkTranscriber>(
        std::make_unique<Chunk>(std::move(*ctx), &m_tokens));
  }

 private:
  class Chunk final : public audio::ChunkTranscriber {
   public:
    Chunk(audio::WhisperContextPtr ctx, kiv::testing::ForcedTokens* tokens)
        : m_ctx(std::move(ctx)), m_params(audio::whisper_run_settings()) {
      m_params.logits_filter_callback = kiv::testing::forced_tokens_filter;
      m_params.logits_filter_callback_user_data = tokens;
    }
    Result<std::string> transcribe_chunk(const std::vector<float>& samples,
                                         const std::string& label) override {
      return audio::transcribe_chunk(m_ctx.get(), m_params, samples.data(), samples.size(), label);
    }

   private:
    audio::WhisperContextPtr m_ctx;
    whisper_full_params m_params;
  };

  kiv::testing::ForcedTokens m_tokens{
      {kiv::testing::whisper_test_timestamp(0), kiv::testing::whisper_test_token(" Hello"),
       kiv::testing::whisper_test_token("."), kiv::testing::whisper_test_timestamp(150)}};
};

class PulseEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_pulse_server()) GTEST_SKIP();
    for (const char* token : {" Hello", "."}) {
      ASSERT_GE(kiv::testing::whisper_test_token(token), 0) << token;
    }
    auto model = audio::model_path(m_app);
    ASSERT_TRUE(model.ok());
    std::filesystem::create_directories(model->parent_path());
    ASSERT_TRUE(kiv::testing::write_whisper_test_model(*model).ok());
    m_app.audio_backends = std::make_shared<audio::AudioBackends>(
        audio::AudioBackends{nullptr, nullptr, std::make_shared<SpellingTranscriber>()});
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
