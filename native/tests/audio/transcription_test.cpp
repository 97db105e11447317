/*
 * Drives transcription_thread on the test's own thread with a fake transcriber and compares the
 * transcript, console output and debug file it leaves with exact expectations. The fixture's run()
 * queues the messages, closes the sending side and only then enters the loop, so the loop meets a
 * finished stream and returns. Tests that need particular texts or errors swap the fixture's
 * transcriber before run(); the fake's log then shows which chunks reached it. Transcript and
 * debug file belong to the fixture, so a test that runs the loop repeatedly sees them accumulate
 * unless it clears them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "audio/transcriber.h"
#include "audio/transcript.h"
#include "fakes.h"
#include "support/test_support.h"

namespace kiv::audio {
namespace {

using kiv::testing::read_file;
using kiv::testing::TempDir;
using Samples = std::vector<float>;

// The transcript is a snapshot of the fixture's shared object, so it also holds text from earlier
// runs in the same test.
struct LoopRun {
  std::string out;
  std::string err;
  std::string transcript;
};

// Runs the thread's body to its end over the given messages, on this thread.
class TranscriptionLoop : public ::testing::Test {
 protected:
  LoopRun run(const std::vector<AudioMessage>& messages) {
    ChannelPair channel = make_audio_channel();
    // Nobody receives yet, so the channel has to take the whole list before the loop starts.
    for (const auto& m : messages) EXPECT_TRUE(channel.sender.send(m));
    // Dropping the sender closes the channel. Without this the loop would wait on this very thread
    // for messages that nobody could send.
    channel.sender.reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The receiver is given away, but transcript and transcriber stay shared, so the tests can
    // inspect both after the loop has returned.
    transcription_thread(app, std::move(channel.receiver), transcript, transcriber);
    LoopRun result;
    result.out = ::testing::internal::GetCapturedStdout();
    result.err = ::testing::internal::GetCapturedStderr();
    result.transcript = transcript->snapshot();
    return result;
  }

  std::filesystem::path debug_file() const {
    return dir.path() / "home" / "Documents" / "Tesmara" / "transcript_debug.txt";
  }

  // Has to stand before app, whose initialiser reads dir.path(): members are initialised in the
  // order of declaration.
  TempDir dir;
  App app = kiv::testing::make_test_app(dir.path());
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
  std::shared_ptr<fakes::FakeTranscriber> transcriber = std::make_shared<fakes::FakeTranscriber>();
};

AudioMessage message(std::size_t samples, const std::string& source, float value = 1.0f) {
  return AudioMessage{Samples(samples, value), source};
}

TEST_F(TranscriptionLoop, TranscribesEachSourceOnceItHoldsThreeSeconds) {
  // The two sources fill separate buffers: the microphone reaches 30,000 + 17,999 + 1 = 48,000
  // while the system still holds 20,000, so MIC comes first in the log although the messages
  // interleave.
  const LoopRun run = this->run({
      message(30'000, "microphone", 1), message(20'000, "system", 2),
      message(17'999, "microphone", 1),  // 47,999: not yet
      message(1, "microphone", 1),       // 48,000 exactly
      message(40'000, "system", 2),      // 60,000: the whole buffer goes
      message(47'999, "microphone", 3),  // left over when the channel closes
  });
  const std::vector<std::pair<std::string, std::size_t>> expected = {{"MIC", 48'000},
                                                                     {"SYSTEM", 60'000}};
  EXPECT_EQ(transcriber->log.snapshot(), expected);
  EXPECT_EQ(run.transcript, "[MIC] chunk 1 [SYSTEM] chunk 2 ");
  EXPECT_EQ(run.out,
            "Transcription thread is running and waiting for audio.\n"
            "Transcription thread has finished.\n");
  EXPECT_EQ(run.err, "");
  const std::string file = read_file(debug_file());
  // The leading newline ties the text to the start of a line, and the header line before it is
  // left out of the search.
  EXPECT_NE(file.find("\n[MIC] chunk 1 [SYSTEM] chunk 2 \n\n"), std::string::npos) << file;
}

TEST_F(TranscriptionLoop, EmptiesTheBufferCompletelyAfterEachRun) {
  // Had the 2,000 samples above the limit stayed behind, the next 47,000 would make 49,000 and go
  // at once. The second entry of 47,000 + 1,000 = 48,000 shows that the buffer started from zero.
  run({message(50'000, "microphone", 1), message(47'000, "microphone", 2),
       message(1'000, "microphone", 3)});
  const std::vector<std::pair<std::string, std::size_t>> expected = {{"MIC", 50'000},
                                                                     {"MIC", 48'000}};
  EXPECT_EQ(transcriber->log.snapshot(), expected);
}

TEST_F(TranscriptionLoop, DiscardsUnknownSources) {
  // Each message is long enough to start a run by itself, so an empty log means the messages were
  // dropped, not that they are still waiting. Names match by exact case.
  const LoopRun run =
      this->run({message(48'000, "Microphone"), message(48'000, "speaker"), message(48'000, "")});
  EXPECT_TRUE(transcriber->log.snapshot().empty());
  EXPECT_EQ(run.transcript, "");
}

TEST_F(TranscriptionLoop, PhantomAndBlankTextsChangeNothing) {
  struct Case {
    std::string text;
    std::string out_line;  // the loop's own line, if any
    std::string appended;
  };
  // Text made up only of the word "you" is dropped with a notice and blank text without one.
  // Anything else is trimmed, labelled and followed by one blank.
  const Case cases[] = {
      {"  You.  ", "[MIC] Ignored phantom 'you' sequence.\n", ""},
      {"you you", "[MIC] Ignored phantom 'you' sequence.\n", ""},
      {"YOU?", "[MIC] Ignored phantom 'you' sequence.\n", ""},
      {" Thank you.", "", "[MIC] Thank you. "},
      {"you're", "", "[MIC] you're "},
      {"...", "", "[MIC] ... "},
      {"", "", ""},
      {" \t\n ", "", ""},
  };
  for (const Case& c : cases) {
    // Both outlast a run; a file left by the previous case would satisfy the exists() check below.
    transcript->text.clear();
    std::filesystem::remove(debug_file());
    transcriber = std::make_shared<fakes::FakeTranscriber>(
        [&](const Samples&, const std::string&) -> Result<std::string> { return c.text; });
    const LoopRun run = this->run({message(48'000, "microphone")});
    EXPECT_EQ(run.transcript, c.appended) << c.text;
    EXPECT_EQ(run.out, "Transcription thread is running and waiting for audio.\n" + c.out_line +
                           "Transcription thread has finished.\n")
        << c.text;
    EXPECT_EQ(std::filesystem::exists(debug_file()), !c.appended.empty()) << c.text;
  }
}

TEST_F(TranscriptionLoop, FailedRunLeavesNoTraceAndTheNextChunkWorks) {
  int calls = 0;
  transcriber = std::make_shared<fakes::FakeTranscriber>(
      [&](const Samples&, const std::string&) -> Result<std::string> {
        // The failed chunk is used up, not retried: two chunks give two log entries but only the
        // second text. The counter is captured by reference and outlives the run.
        if (++calls == 1) return Err("decoder failed");
        return std::string(" Hello there.");
      });
  const LoopRun run = this->run({message(48'000, "system"), message(48'000, "system")});
  EXPECT_EQ(run.transcript, "[SYSTEM] Hello there. ");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(transcriber->log.snapshot().size(), 2u);
}

TEST_F(TranscriptionLoop, NearSilenceIsDroppedWithoutARun) {
  auto block = [](std::initializer_list<std::pair<std::size_t, float>> runs) {
    Samples samples;
    for (const auto& [count, value] : runs) samples.insert(samples.end(), count, value);
    return samples;
  };
  Samples dither(48'000);
  for (std::size_t i = 0; i < dither.size(); ++i) dither[i] = i % 3 == 0 ? -0.0009f : 0.0009f;
  Samples speech(48'000);  // peaks at -40 dBFS
  for (std::size_t i = 0; i < speech.size(); ++i) {
    // An amplitude of 0.01 is 20 * log10(0.01) = -40 dB against a full scale of 1.0, about eleven
    // times the 0.0009 that has to be dropped.
    speech[i] = 0.01f * std::sin(static_cast<float>(i) * 0.08f);
  }
  struct Case {
    const char* name;
    Samples chunk;
    bool runs;
  };
  // In the last case 40,000 + 1 + 7,999 samples make exactly one chunk, and a single value of 0.2
  // is enough to keep it.
  const Case cases[] = {
      {"all zero", Samples(48'000, 0.0f), false},
      {"dither within 0.0009", dither, false},
      {"speech at -40 dBFS", speech, true},
      {"one loud sample in a quiet buffer", block({{40'000, 0.0005f}, {1, 0.2f}, {7'999, 0.0f}}),
       true},
  };
  for (const Case& c : cases) {
    transcriber = std::make_shared<fakes::FakeTranscriber>(
        [](const Samples&, const std::string&) -> Result<std::string> {
          return std::string(" words");
        });
    // The silent chunk's buffer is emptied: 47,999 samples after it are not yet three seconds.
    const LoopRun run =
        this->run({AudioMessage{c.chunk, "system"}, AudioMessage{Samples(47'999, 0.5f), "system"}});
    // If a dropped chunk stayed in the buffer, the loud samples after it would bring it to 95,999
    // and cause a run, so 0 proves that it was emptied.
    EXPECT_EQ(transcriber->log.snapshot().size(), c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(run.out,
              "Transcription thread is running and waiting for audio.\n"
              "Transcription thread has finished.\n")
        << c.name << ": a dropped chunk prints nothing";
  }
}

TEST_F(TranscriptionLoop, LoadFailureIsTheOnlyLine) {
  // Loading comes before the loop's greeting, so a failure ends the thread with stdout empty and
  // the queued message untouched.
  transcriber->load_error = "CRITICAL: Whisper model not found at \"/nowhere\"";
  const LoopRun run = this->run({message(48'000, "microphone")});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "CRITICAL: Whisper model not found at \"/nowhere\"\n");
  EXPECT_TRUE(transcriber->log.snapshot().empty());
}

TEST(IsPhantomYou, OnlyTheWordYouRepeated) {
  struct Case {
    const char* text;
    bool phantom;
  };
  // Case, punctuation and blanks, Unicode ones included, are ignored, but at least one "you" must
  // remain, and each must stand as a word of its own. Other letters or digits make the text real
  // speech.
  const Case cases[] = {
      {"you", true},
      {" You. ", true},
      {"you you", true},
      {"YOU?", true},
      {"You, you... YOU!", true},
      {"\u00a0you\u3000", true},
      {"Thank you.", false},
      {"you're", false},
      {"...", false},
      {"", false},
      {"   ", false},
      {"youyou", false},
      {"you 2", false},
      {"yöu", false},
      {"Y\u00d6U", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_phantom_you(c.text), c.phantom) << c.text;
}

}  // namespace
}  // namespace kiv::audio
