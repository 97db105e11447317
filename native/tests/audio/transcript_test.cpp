#include "audio/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "audio/audio.h"
#include "audio/recorder.h"
#include "fakes.h"
#include "support/test_support.h"

namespace kiv::audio {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;
using kiv::testing::TempDir;

std::size_t count_words(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  for (std::string w; in >> w;) ++n;
  return n;
}

TEST(AppendTranscript, TagsEachChunkAndKeepsItsInnerWhiteSpace) {
  Transcript t;
  append_transcript(t, "Hello there.", "MIC");
  EXPECT_EQ(t.text, "[MIC] Hello there. ");
  append_transcript(t, "Hi,  how\nare you?", "SYSTEM");
  EXPECT_EQ(t.text, "[MIC] Hello there. [SYSTEM] Hi,  how\nare you? ");
}

TEST(AppendTranscript, KeepsTheLastWordsOnceOverTheCap) {
  Transcript t;
  // 93,498 words of filler, in chunks of 2 (tag + word), with a double blank to show that the
  // white space stays untouched until the cap applies.
  std::string filler;
  for (std::size_t i = 0; i < (kTranscriptWordCap - 2) / 2; ++i) {
    filler += "[MIC] w" + std::to_string(i) + "  ";
  }
  t.text = filler;
  ASSERT_EQ(count_words(t.text), kTranscriptWordCap - 2);

  append_transcript(t, "x", "SYSTEM");  // exactly the cap: untouched
  EXPECT_EQ(t.text, filler + "[SYSTEM] x ");

  append_transcript(t, "one two", "MIC");  // three words over: the oldest three go
  EXPECT_EQ(count_words(t.text), kTranscriptWordCap);
  EXPECT_EQ(t.text.substr(0, 12), "w1 [MIC] w2 ") << "starts mid-chunk, without its tag";
  EXPECT_TRUE(t.text.ends_with(" [SYSTEM] x [MIC] one two "));
  EXPECT_EQ(t.text.find("  "), std::string::npos) << "white space runs become single blanks";
}

TEST(AppendTranscript, CountsWordsAtUnicodeWhiteSpace) {
  Transcript t;
  std::string filler;
  for (std::size_t i = 0; i < kTranscriptWordCap - 1; ++i)
    filler += "a\u3000";  // ideographic space
  t.text = filler;
  append_transcript(t, "b", "MIC");  // +2 words: one over
  // Had the ideographic space not separated words, the filler would be one word and no cap apply.
  EXPECT_EQ(count_words(t.text), kTranscriptWordCap);
  EXPECT_EQ(t.text.find("\u3000"), std::string::npos);
  EXPECT_TRUE(t.text.ends_with("a a [MIC] b "));
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\u00a0text  here\u2003\n"), "text  here");
  EXPECT_EQ(trim_white_space("\u3000"), "");
  EXPECT_EQ(trim_white_space("\u00e9"), "\u00e9");
}

class DebugFile : public ::testing::Test {
 protected:
  fs::path folder() const { return dir.path() / "home" / "Documents" / "Tesmara"; }
  fs::path file() const { return folder() / "transcript_debug.txt"; }

  TempDir dir;
  App app = kiv::testing::make_test_app(dir.path());
};

TEST_F(DebugFile, HoldsAHeaderWithTheLocalTimeAndTheWholeTranscript) {
  Transcript t;
  t.text = "[MIC] Hello there. ";
  write_transcript_debug(app.env, t);
  const std::string content = read_file(file());
  const std::regex format(
      "=== Transcript Debug - \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ===\n"
      "\\[MIC\\] Hello there\\. \n\n");
  EXPECT_TRUE(std::regex_match(content, format)) << content;
  EXPECT_EQ(format_transcript_debug("[MIC] a ", "2025-03-04 09:05:07"),
            "=== Transcript Debug - 2025-03-04 09:05:07 ===\n[MIC] a \n\n");
  // Only the file itself is left in the folder: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(DebugFile, BlankTranscriptNeverWritesOrEmptiesTheFile) {
  Transcript t;
  t.text = " \n ";
  write_transcript_debug(app.env, t);
  EXPECT_FALSE(fs::exists(folder()));
  fs::create_directories(folder());
  std::ofstream(file()) << "earlier";
  write_transcript_debug(app.env, t);
  EXPECT_EQ(read_file(file()), "earlier");
}

TEST_F(DebugFile, ClearWithoutRecorderCreatesTheFolderOnly) {
  EXPECT_TRUE(clear_transcript_impl(app).ok());
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(get_transcript_impl(app), "");
  auto opened = open_transcript_debug_impl(app);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "no transcript recorded");
}

class RecordingLauncher final : public Launcher {
 public:
  Status open(const std::string& target) override {
    opened.push_back(target);
    if (fail) return Err("No such application (os error 2)");
    return {};
  }
  std::vector<std::string> opened;
  bool fail = false;
};

TEST_F(DebugFile, ClearEmptiesTranscriptAndFileAndOpenStillOpensIt) {
  auto backends = std::make_shared<AudioBackends>();
  backends->transcriber = std::make_shared<fakes::FakeTranscriber>();
  app.audio_backends = backends;
  auto launcher = std::make_shared<RecordingLauncher>();
  app.launcher = launcher;
  app.state->recorder = std::make_shared<AudioRecorder>(app);
  ::testing::internal::CaptureStdout();
  app.state->recorder->stop();  // an idle stop still prints and writes (nothing: it is blank)
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Recording stopped.\n");
  EXPECT_FALSE(fs::exists(file()));

  fs::create_directories(folder());
  std::ofstream(file()) << "=== Transcript Debug - x ===\n[MIC] old \n\n";
  ASSERT_TRUE(clear_transcript_impl(app).ok());
  EXPECT_EQ(read_file(file()), "");
  EXPECT_EQ(get_transcript_impl(app), "");

  auto opened = open_transcript_debug_impl(app);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "opened");
  EXPECT_EQ(launcher->opened, std::vector<std::string>{file().string()});

  launcher->fail = true;
  opened = open_transcript_debug_impl(app);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Failed to open file: No such application (os error 2)");
}

// The umask of the process for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }

 private:
  mode_t m_old;
};

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(DebugFile, FolderAndFileAreTheOwnersAloneWhateverTheUmask) {
  Transcript t;
  t.text = "[MIC] private words ";
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> folder_before;  // an existing folder, and file, with this mode
  };
  const Case cases[] = {
      {"new, open umask", 0, std::nullopt},
      {"new, strict umask", 0277, std::nullopt},
      {"existing, readable by everyone", 022, 0755},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder());
    if (c.folder_before) {
      fs::create_directories(folder());
      std::ofstream(file()) << "older copy";
      ::chmod(file().c_str(), 0644);
      ::chmod(folder().c_str(), *c.folder_before);
    }
    {
      ScopedUmask mask(c.umask);
      write_transcript_debug(app.env, t);
    }
    EXPECT_EQ(mode_of(folder()), 0700u) << c.name;
    EXPECT_EQ(mode_of(file()), 0600u) << c.name;
    EXPECT_NE(read_file(file()).find("private words"), std::string::npos) << c.name;
  }

  // A clear rewrites the file too, and keeps it private.
  ::chmod(file().c_str(), 0644);
  ::chmod(folder().c_str(), 0755);
  {
    ScopedUmask mask(0);
    ASSERT_TRUE(clear_transcript_impl(app).ok());
  }
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read_file(file()), "");
}

// A Tesmara folder that another account owns, or a link in its place, would let someone else read
// the conversation or choose where it goes: it is refused and left exactly as it is.
TEST_F(DebugFile, AFolderThatIsNotTheUsersOwnIsRefusedAndLeftAsItIs) {
  constexpr uid_t kNobody = 65534;
  const fs::path elsewhere = dir.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // puts a refused folder at folder()
    const char* why;
    fs::path where_a_file_must_not_appear;
    bool needs_root;
  };
  const Case cases[] = {
      {"a link to a folder of the user's",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directories(folder().parent_path());
         fs::create_symlink(elsewhere, folder());
       },
       "the folder is a symbolic link", elsewhere / "transcript_debug.txt", false},
      {"a folder of another account",
       [&] {
         fs::create_directories(folder());
         ::chmod(folder().c_str(), 0777);
         ASSERT_EQ(::chown(folder().c_str(), kNobody, kNobody), 0);
       },
       "the folder belongs to another account", file(), true},
  };
  Transcript t;
  t.text = "[MIC] private words ";
  // A copy that is written starts a new round of reporting.
  write_transcript_debug(app.env, t);
  ASSERT_TRUE(fs::exists(file()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0)
      GTEST_SKIP() << "handing a folder to another account needs root";
    fs::remove_all(folder());
    c.arrange();
    struct stat before {};
    ASSERT_EQ(::lstat(folder().c_str(), &before), 0);
    const std::string refused = std::string("Failed to create Tesmara directory: ") + c.why;

    // Every chunk tries again; the reason is given once.
    ::testing::internal::CaptureStderr();
    write_transcript_debug(app.env, t);
    write_transcript_debug(app.env, t);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Transcript debug file not written: " + refused + "\n");
    EXPECT_FALSE(fs::exists(c.where_a_file_must_not_appear));
    const auto error_of = [](const auto& result) {
      return result.ok() ? std::string("success") : result.error();
    };
    EXPECT_EQ(error_of(clear_transcript_impl(app)), refused);
    EXPECT_EQ(error_of(open_transcript_debug_impl(app)), refused);

    struct stat after {};
    ASSERT_EQ(::lstat(folder().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_TRUE(fs::is_empty(c.needs_root ? folder() : elsewhere));

    // Once the folder is the user's own again, the copy is written, and a later refusal is told.
    fs::remove_all(folder());
    write_transcript_debug(app.env, t);
    EXPECT_TRUE(fs::exists(file()));
  }
}

TEST_F(DebugFile, PathErrorsAreReported) {
  App homeless = app;
  homeless.env = Env();
  EXPECT_EQ(clear_transcript_impl(homeless).error(), "Could not find Documents directory");
  EXPECT_EQ(open_transcript_debug_impl(homeless).error(), "Could not find Documents directory");

  // A file where the folder should be.
  fs::create_directories(folder().parent_path());
  std::ofstream(folder()) << "in the way";
  const Status cleared = clear_transcript_impl(app);
  ASSERT_FALSE(cleared.ok());
  EXPECT_TRUE(cleared.error().starts_with("Failed to create Tesmara directory: "))
      << cleared.error();
  EXPECT_TRUE(cleared.error().ends_with(")") &&
              cleared.error().find("(os error ") != std::string::npos)
      << cleared.error();
}

}  // namespace
}  // namespace kiv::audio
