/*
 * Checks read_regular_file against a table of paths, each built by the case's own function in a
 * fresh temporary folder. Outcome, text, errno and file type are compared together, so a refused
 * path must still report what kind of thing it names, while a path that cannot be opened reports
 * its errno and type 0.
 */
#include "base/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed when the statement ends, so the content is on the file before the
// path is handed to the reader.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheCap) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    std::size_t max_bytes;
    FileReadOutcome outcome;
    std::string text;
    int error;
    mode_t type;  // what the caller is told the path names
  };
  // The cap is inclusive: four bytes pass a cap of 4, while a cap of 3 gives kTooLarge with empty
  // text, not the first three bytes.
  const Case cases[] = {
      {"a regular file",
       [](const fs::path& d) {
         write_text(d / "f", "abc\n");
         return d / "f";
       },
       4, FileReadOutcome::kText, "abc\n", 0, S_IFREG},
      {"an empty file",
       [](const fs::path& d) {
         write_text(d / "f", "");
         return d / "f";
       },
       0, FileReadOutcome::kText, "", 0, S_IFREG},
      {"one byte over the cap",
       [](const fs::path& d) {
         write_text(d / "f", "abcd");
         return d / "f";
       },
       3, FileReadOutcome::kTooLarge, "", 0, S_IFREG},
      // The size of a /proc file reads as 0; the cap must hold for what is read all the same.
      {"a file whose size is not told",
       [](const fs::path&) { return fs::path("/proc/self/status"); }, 8, FileReadOutcome::kTooLarge,
       "", 0, S_IFREG},
      {"a link to a regular file",
       [](const fs::path& d) {
         write_text(d / "target", "linked");
         // Links are followed, so the type reported is that of the target.
         fs::create_symlink(d / "target", d / "link");
         return d / "link";
       },
       kNoFileSizeLimit, FileReadOutcome::kText, "linked", 0, S_IFREG},
      {"a folder", [](const fs::path& d) { return d; }, kNoFileSizeLimit,
       FileReadOutcome::kNotRegular, "", 0, S_IFDIR},
      // A FIFO without a writer would hold a blocking open forever.
      {"a FIFO",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
         return d / "pipe";
       },
       kNoFileSizeLimit, FileReadOutcome::kNotRegular, "", 0, S_IFIFO},
      {"a link to an endless device",
       [](const fs::path& d) {
         // /dev/zero delivers bytes without end and no cap is set here, so the type has to be
         // checked before reading.
         fs::create_symlink("/dev/zero", d / "zero");
         return d / "zero";
       },
       kNoFileSizeLimit, FileReadOutcome::kNotRegular, "", 0, S_IFCHR},
      {"nothing", [](const fs::path& d) { return d / "missing"; }, kNoFileSizeLimit,
       FileReadOutcome::kFailed, "", ENOENT, 0},
      {"a link that points nowhere",
       [](const fs::path& d) {
         // The link itself exists; ENOENT is about its target.
         fs::create_symlink(d / "missing", d / "dangling");
         return d / "dangling";
       },
       kNoFileSizeLimit, FileReadOutcome::kFailed, "", ENOENT, 0},
      {"a path through a file",
       [](const fs::path& d) {
         write_text(d / "f", "x");
         return d / "f" / "below";
       },
       kNoFileSizeLimit, FileReadOutcome::kFailed, "", ENOTDIR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, because several of them use the same name "f".
    testing::TempDir dir;
    const FileRead read = read_regular_file(c.make(dir.path()), c.max_bytes);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.text, c.text);
    EXPECT_EQ(read.error, c.error);
    // The mode carries permission bits too; the mask leaves only the type.
    EXPECT_EQ(read.mode & S_IFMT, c.type);
  }
}

}  // namespace
}  // namespace kiv
