/*
 * Runs the whisper.cpp transcriber on a generated model file and checks what reaches the
 * transcript, the console and the debug file. The model is written once for the suite, and tests
 * place its bytes, whole or damaged, where the app looks for them. Where a definite text is
 * needed, a logits filter forces a fixed token sequence, so the model's weights do not matter.
 * Some tests go through transcription_thread, others call load_whisper_model and transcribe_chunk
 * directly. The closing tests check how the number of worker threads follows from CPU count and
 * cgroup limits, the latter read from an imitation cgroup tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "audio/audio.h"
#include "audio/model.h"
#include "audio/transcriber.h"
#include "audio/whisper_engine.h"
#include "support/forced_whisper_transcriber.h"
#include "support/test_support.h"
#include "support/whisper_test_model.h"

namespace kiv::audio {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ForcedWhisperTranscriber;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::whisper_test_timestamp;
using kiv::testing::whisper_test_token;

// Three seconds of a quiet tone at 16 kHz.
std::vector<float> three_seconds() {
  std::vector<float> samples(48'000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // 0.05 radians per sample at 16,000 samples a second give a tone of about 127 Hz. The 48,000
    // samples are just what the loop waits for, so one message causes one run.
    samples[i] = 0.1f * std::sin(static_cast<float>(i) * 0.05f);
  }
  return samples;
}

// The static members hold the generated model for the whole suite, while dir, app and transcript
// are new for each test, so a model that one test damages is not seen by the next.
class Whisper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder has to exist first, because generated() builds its path from s_dir.
    s_dir = new TempDir();
    s_model = new std::string(read_file(generated()));
  }
  static void TearDownTestSuite() {
    delete s_model;
    delete s_dir;
  }
  static fs::path generated() {
    const fs::path path = s_dir->path() / "generated.bin";
    // Only the first call, made by the suite's setup, writes the file; later callers get the same
    // one.
    if (!fs::exists(path)) {
      EXPECT_TRUE(kiv::testing::write_whisper_test_model(path).ok());
    }
    return path;
  }

  void place_model(const std::string& bytes) {
    fs::create_directories(model().parent_path());
    // Binary mode keeps the bytes unchanged, and the temporary stream closes at the end of the
    // statement, so the file is complete when the call returns.
    std::ofstream(model(), std::ios::binary) << bytes;
  }
  // Has to match the place where the app built on dir looks; the "missing" case below expects this
  // very path in the error line.
  fs::path model() const {
    return dir.path() / "bin" / "resources" / "models" / "ggml-base.en.bin";
  }

  struct Output {
    std::string out;
    std::string err;
  };
  // The caller picks the transcriber, forced or real; the rest of the path is the one the
  // program's loop takes.
  Output run_thread(std::shared_ptr<Transcriber> transcriber,
                    const std::vector<AudioMessage>& messages) {
    ChannelPair channel = make_audio_channel();
    for (const auto& m : messages) EXPECT_TRUE(channel.sender.send(m));
    // Closes the channel before the loop starts, so that it ends after the queued messages instead
    // of waiting for more.
    channel.sender.reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    transcription_thread(app, std::move(channel.receiver), transcript, std::move(transcriber));
    Output output;
    output.out = ::testing::internal::GetCapturedStdout();
    output.err = ::testing::internal::GetCapturedStderr();
    return output;
  }

  static TempDir* s_dir;
  static std::string* s_model;
  TempDir dir;
  App app = kiv::testing::make_test_app(dir.path());
  std::shared_ptr<Transcript> transcript = std::make_shared<Transcript>();
};

TempDir* Whisper::s_dir = nullptr;
std::string* Whisper::s_model = nullptr;

TEST_F(Whisper, GeneratedModelLoadsAndSpellsTheForcedTokensIntoTheTranscript) {
  place_model(*s_model);
  // Checked first, so that a model in the wrong place shows up here and not as a puzzling empty
  // transcript.
  ASSERT_TRUE(check_model_status_impl(app));
  // Timestamps enclose the text as one segment. Whisper counts them in steps of 0.02 s, so 150
  // stands for 3.00 s, the end of the chunk.
  const std::vector<whisper_token> tokens = {
      whisper_test_timestamp(0), whisper_test_token(" Hello"), whisper_test_token(" world"),
      whisper_test_token("."), whisper_test_timestamp(150)};
  // A negative id is no token; stop here rather than force it on the decoder.
  for (const whisper_token t : tokens) ASSERT_GE(t, 0);
  auto transcriber = std::make_shared<ForcedWhisperTranscriber>(kiv::testing::ForcedTokens{tokens});

  const Output output = run_thread(transcriber, {AudioMessage{three_seconds(), "microphone"}});
  EXPECT_EQ(output.err, "");
  // Two blanks follow the colon because the console line keeps the blank that begins the first
  // token. The transcript gets the trimmed text.
  EXPECT_EQ(output.out,
            "Transcription thread is running and waiting for audio.\n"
            "[MIC] Transcribed:  Hello world.\n"
            "Transcription thread has finished.\n");
  EXPECT_EQ(transcript->snapshot(), "[MIC] Hello world. ");
  const std::string debug =
      read_file(dir.path() / "home" / "Documents" / "Tesmara" / "transcript_debug.txt");
  // Start and end are compared separately because the header holds changing text between them.
  EXPECT_TRUE(debug.starts_with("=== Transcript Debug - ")) << debug;
  EXPECT_TRUE(debug.ends_with(" ===\n[MIC] Hello world. \n\n")) << debug;
}

TEST_F(Whisper, QuietSpeechIsTranscribedAndSilenceIsNot) {
  place_model(*s_model);
  auto transcriber = std::make_shared<ForcedWhisperTranscriber>(kiv::testing::ForcedTokens{
      {whisper_test_timestamp(0), whisper_test_token(" Hello"), whisper_test_timestamp(150)}});
  std::vector<float> quiet = three_seconds();  // peaks at 0.1; scaled to -40 dBFS (0.01)
  for (float& s : quiet) s *= 0.1f;
  // The forced tokens would give the silent chunk a text as well if it were run, so the absence of
  // a [SYSTEM] line shows that it was dropped beforehand.
  const Output output =
      run_thread(transcriber, {AudioMessage{std::vector<float>(48'000, 0.0f), "system"},
                               AudioMessage{quiet, "microphone"}});
  EXPECT_EQ(output.out,
            "Transcription thread is running and waiting for audio.\n"
            "[MIC] Transcribed:  Hello\n"
            "Transcription thread has finished.\n")
      << "the silent system chunk never reaches whisper.cpp";
  EXPECT_EQ(transcript->snapshot(), "[MIC] Hello ");
}

TEST_F(Whisper, EveryChunkStartsFromAFreshState) {
  auto loaded = load_whisper_model(generated());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // Takes the context out of the result and owns it until the test ends; both calls below only
  // borrow it.
  WhisperContextPtr ctx = std::move(loaded).value();
  kiv::testing::ForcedTokens forced{
      {whisper_test_timestamp(0), whisper_test_token(" Hi"), whisper_test_timestamp(150)}};
  whisper_full_params params = whisper_run_settings();
  params.logits_filter_callback = kiv::testing::forced_tokens_filter;
  // The filter receives a bare pointer, so forced has to outlive both transcribe_chunk calls.
  params.logits_filter_callback_user_data = &forced;
  const auto samples = three_seconds();
  ::testing::internal::CaptureStdout();
  const auto first = transcribe_chunk(ctx.get(), params, samples.data(), samples.size(), "SYSTEM");
  const auto second = transcribe_chunk(ctx.get(), params, samples.data(), samples.size(), "SYSTEM");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[SYSTEM] Transcribed:  Hi\n[SYSTEM] Transcribed:  Hi\n");
  // Asserted only after the capture has been collected: leaving the test earlier would keep stdout
  // redirected.
  ASSERT_TRUE(first.ok() && second.ok());
  // transcribe_chunk returns the text with its leading blank; trimming is left to the loop.
  EXPECT_EQ(*first, " Hi");
  EXPECT_EQ(*second, " Hi") << "nothing of the first chunk carries over";
}

TEST_F(Whisper, SegmentsAreJoinedWithOneBlankAndInvalidTextIsLeftOut) {
  auto loaded = load_whisper_model(generated());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The first two bytes of a three-byte UTF-8 character, so a segment made of them alone cannot be
  // valid text.
  const whisper_token half_character = whisper_test_token("\xe2\x9c");
  ASSERT_GE(half_character, 0);
  // Three segments between timestamp pairs; the middle one is not valid UTF-8.
  kiv::testing::ForcedTokens forced{
      {whisper_test_timestamp(0), whisper_test_token(" Hello"), whisper_test_timestamp(50),
       whisper_test_timestamp(50), half_character, whisper_test_timestamp(100),
       whisper_test_timestamp(100), whisper_test_token(" world"), whisper_test_timestamp(150)}};
  whisper_full_params params = whisper_run_settings();
  params.logits_filter_callback = kiv::testing::forced_tokens_filter;
  params.logits_filter_callback_user_data = &forced;
  const auto samples = three_seconds();
  ::testing::internal::CaptureStdout();
  const auto text = transcribe_chunk(loaded->get(), params, samples.data(), samples.size(), "MIC");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(text.ok()) << text.error();
  // One of the two blanks joins the segments, the other begins the token " world". The segment
  // left out adds no blank of its own, or there would be three.
  EXPECT_EQ(*text, " Hello  world");
}

TEST_F(Whisper, RealTranscriberRunsOnRandomWeightsWithoutCrashing) {
  place_model(*s_model);
  const Output output =
      run_thread(make_whisper_transcriber(), {AudioMessage{three_seconds(), "system"}});
  EXPECT_EQ(output.err, "Whisper worker threads: " + std::to_string(whisper_thread_count()) + "\n")
      << "only the thread count; whisper.cpp's own log stays off the console";
  // What the unforced decoder writes cannot be foretold, so only the first and last lines are
  // compared.
  EXPECT_TRUE(output.out.starts_with("Transcription thread is running and waiting for audio.\n"));
  EXPECT_TRUE(output.out.ends_with("Transcription thread has finished.\n"));
}

TEST_F(Whisper, MissingOrBrokenModelsEndTheThreadWithOneLine) {
  const std::string failed =
      "CRITICAL: Failed to load Whisper model: Failed to create a new whisper context.\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string err;
  };
  // The magic word is stored low byte first, so "ggml" stands as "lmgg" in the file. The cases
  // break the file at different depths, from its first bytes to two thirds of its length, yet each
  // gives the same single line.
  const Case cases[] = {
      {"missing", std::nullopt,
       "CRITICAL: Whisper model not found at \"" + model().string() + "\"\n"},
      {"garbage", std::string(100'000, '\x5a'), failed},
      {"ggml magic then garbage", std::string("lmgg") + std::string(5'000, '\xff'), failed},
      {"truncated", s_model->substr(0, s_model->size() * 2 / 3), failed},
      {"truncated in the vocabulary", s_model->substr(0, 100'000), failed},
  };
  for (const Case& c : cases) {
    // Clears away the previous case's model; when there is none, remove() just returns false.
    fs::remove(model());
    if (c.content) place_model(*c.content);
    const Output output =
        run_thread(make_whisper_transcriber(), {AudioMessage{three_seconds(), "microphone"}});
    // Even the loop's greeting is missing, since loading fails before it is printed.
    EXPECT_EQ(output.out, "") << c.name;
    EXPECT_EQ(output.err, c.err) << c.name;
  }
  // The transcript is shared by all the cases, so one check at the end covers them.
  EXPECT_EQ(transcript->snapshot(), "");
}

// ---- Worker threads
// ------------------------------------------------------------------------------------

TEST(WhisperThreadCount, FollowsTheCpusTheProcessMayUse) {
  struct Case {
    int cpus;
    std::optional<double> quota;
    int threads;
  };
  // One thread per CPU up to four, then lowered to the quota rounded down, but not below one: 8
  // CPUs with a quota of 1.5 give 1, and 0.5 rounds to 0 and is raised to 1. A quota of 6 cannot
  // lift 2 CPUs above 2.
  const Case cases[] = {
      {1, std::nullopt, 1}, {2, std::nullopt, 2}, {3, std::nullopt, 3}, {8, std::nullopt, 4},
      {8, 2.0, 2},          {8, 1.5, 1},          {8, 0.5, 1},          {2, 6.0, 2},
      {0, std::nullopt, 1},  // an unreadable mask still runs
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whisper_thread_count_for(c.cpus, c.quota), c.threads)
        << c.cpus << " CPUs, quota " << c.quota.value_or(-1);
  }
  // Depends on the machine that runs the test, so only the range can be checked, and that the
  // decoder's settings use the same number.
  const int here = whisper_thread_count();
  EXPECT_GE(here, 1);
  EXPECT_LE(here, 4);
  EXPECT_EQ(whisper_run_settings().n_threads, here);
}

TEST(CgroupCpuQuota, ReadsTheTightestLimitOnTheWayToTheRoot) {
  TempDir root;
  auto write = [&](const fs::path& relative, const std::string& text) {
    fs::create_directories((root.path() / relative).parent_path());
    std::ofstream(root.path() / relative) << text << "\n";
  };
  // cgroup v2: the container's own folder has no limit, its parent allows two CPUs.
  write("kubepods/pod1/cpu.max", "max 100000");
  // The quota is the first number divided by the second, time allowed per period: 200000 / 100000
  // = 2.0 CPUs.
  write("kubepods/cpu.max", "200000 100000");
  // cgroup v1: one and a half CPUs at the mount's root (a container sees only its own group).
  write("cpu,cpuacct/cpu.cfs_quota_us", "150000");
  // Version 1 splits the same pair over two files: 150000 / 100000 = 1.5.
  write("cpu,cpuacct/cpu.cfs_period_us", "100000");
  struct Case {
    const char* name;
    const char* proc_self_cgroup;
    std::optional<double> quota;
  };
  // The second path begins with kubepods/pod1 but leads out of it, so the limit of 2.0 there must
  // not count. The third names its controllers in another order than the folder "cpu,cpuacct", and
  // its group does not exist below the mount, so the value comes from the mount's root. "cpuset"
  // and "cpuacct" alone must not pass for "cpu".
  const Case cases[] = {
      {"v2 limit on a parent", "0::/kubepods/pod1\n", 2.0},
      {"v2 without any limit", "0::/kubepods/pod1/../../elsewhere\n", std::nullopt},
      {"v1 limit at the root of the mount", "4:memory:/x\n3:cpuacct,cpu:/docker/abc\n", 1.5},
      {"controllers that are not cpu", "2:cpuset:/\n1:cpuacct:/\n", std::nullopt},
      {"nothing readable", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cgroup_cpu_quota(root.path(), c.proc_self_cgroup), c.quota) << c.name;
  }
  // The controller mounted alone as "cpu", first unlimited, then with three CPUs.
  fs::remove_all(root.path() / "cpu,cpuacct");
  // In version 1 a quota of -1 means unlimited, so it has to give no value rather than a negative
  // number of CPUs.
  write("cpu/cpu.cfs_quota_us", "-1");
  write("cpu/cpu.cfs_period_us", "100000");
  EXPECT_EQ(cgroup_cpu_quota(root.path(), "3:cpu:/\n"), std::nullopt);
  // The period file stays as it was, so the result is 300000 / 100000 = 3.0.
  write("cpu/cpu.cfs_quota_us", "300000");
  EXPECT_EQ(cgroup_cpu_quota(root.path(), "3:cpu:/\n"), 3.0);
}

}  // namespace
}  // namespace kiv::audio
