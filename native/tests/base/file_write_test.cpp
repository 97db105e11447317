/*
 * Checks that writing files and tightening permissions act on the entry itself, without following
 * links or reusing what already stands under a name. The PlantedNames tests put links or files
 * under the temporary names that the writer will try next, foretold by next_temp_names, and then
 * check that a file elsewhere keeps its bytes and mode. They cover the atomic write, a temporary
 * file under a fixed name and placing a file only when none is there. The remaining tests run
 * restrict_own_folder and restrict_own_file over tables and compare the reported owner and the
 * mode afterwards.
 */
#include "base/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_names.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

void write_text(const fs::path& path, const std::string& text, mode_t mode) {
  // The mode is set after writing because the umask would take bits from it at creation, and
  // because a mode of 0 would keep the stream from opening the file.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Uses lstat, so for a link it gives the link's own mode, 0777 on Linux, and not the target's. A
// missing entry gives 0, the same as a file without any permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Someone's file elsewhere that a planted link points at: it must keep its bytes and its mode.
class PlantedNames : public ::testing::Test {
 protected:
  PlantedNames() {
    fs::create_directories(folder);
    fs::create_directories(victim.parent_path());
    // 0640 differs from the 0600 and 0644 that the tests ask for, so a mode set through a link
    // would show.
    write_text(victim, "9 bytes!\n", 0640);
  }
  void expect_victim_untouched() const {
    EXPECT_EQ(read_file(victim), "9 bytes!\n");
    EXPECT_EQ(mode_of(victim), 0640u);
  }
  // What is in the folder but the planted entries.
  std::vector<std::string> own_entries(const std::vector<fs::path>& planted) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      // The iterator yields folder joined with the name, and whole paths are compared, so planted
      // entries must be spelled with the same folder.
      if (std::find(planted.begin(), planted.end(), entry.path()) == planted.end()) {
        names.push_back(entry.path().filename());
      }
    }
    return names;
  }

  // Declared first because the three paths below are built from it.
  TempDir root;
  const fs::path folder = root.path() / "shared";
  const fs::path destination = folder / "transcript_debug.txt";
  const fs::path victim = root.path() / "private" / "notes.txt";
};

TEST_F(PlantedNames, ATemporaryFileNeverUsesWhatStandsUnderItsName) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& planted)> plant;
    bool prepared_file = false;
  };
  // Its parent folder exists, so opening a planted link for writing would create this file; the
  // test checks below that it does not appear.
  const fs::path dangling = root.path() / "private" / "created-through-a-link";
  const Case cases[] = {
      {"a link to someone's file", [&](const fs::path& p) { fs::create_symlink(victim, p); }},
      {"a link to nothing yet", [&](const fs::path& p) { fs::create_symlink(dangling, p); }},
      {"a hard link to someone's file",
       [&](const fs::path& p) { fs::create_hard_link(victim, p); }},
      {"a file prepared in advance", [&](const fs::path& p) { write_text(p, "prepared", 0666); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes links and names, not what they lead to, so the victim survives the reset, even with
    // a hard link to it in the folder.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Three names are taken, so the writer has to pass over each of them and succeed with a later
    // one.
    const auto planted = testing::next_temp_names({destination}, 3);
    for (const auto& p : planted) c.plant(p);

    const Status written = write_file_atomically(destination, "the transcript", 0600);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(read_file(destination), "the transcript");
    EXPECT_EQ(mode_of(destination), 0600u);
    // In the hard link case the planted name is the victim itself, so writing to it or changing
    // its mode would show here.
    expect_victim_untouched();
    EXPECT_FALSE(fs::exists(fs::symlink_status(dangling)));
    for (const auto& p : planted) {
      // symlink_status looks at the entry itself; a plain exists() would follow a planted link to
      // nothing and report it as gone.
      EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << "someone else's entry stays: " << p;
      if (c.prepared_file) {
        EXPECT_EQ(read_file(p), "prepared");
        EXPECT_EQ(mode_of(p), 0666u);
      }
    }
    // Only the destination is left, so the writer's own temporary file was moved into place and
    // not copied.
    EXPECT_EQ(own_entries(planted), std::vector<std::string>{"transcript_debug.txt"});
  }
}

TEST_F(PlantedNames, ATemporaryFileGivesUpAfterTheLastName) {
  // With as many planted names as there are attempts, no free one is left. The write has to fail
  // with the error of the last collision and leave no destination behind.
  const auto planted = testing::next_temp_names({destination}, kMaxTempNameAttempts);
  for (const auto& p : planted) fs::create_symlink(victim, p);
  const Status written = write_file_atomically(destination, "the transcript", 0600);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
  expect_victim_untouched();
}

TEST_F(PlantedNames, AFileUnderAFixedNameReplacesALeftoverInsteadOfWritingThroughIt) {
  const fs::path part = folder / "model.bin.part";
  // The second round also finds the destination from the first, so commit() has to replace an
  // existing file.
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    if (link) {
      fs::create_symlink(victim, part);
    } else {
      write_text(part, "an earlier download", 0644);
    }
    auto file = TempFile::create_at(part, 0644);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write("fresh").ok());
    // Tells a replaced link from a followed one: through a link the content would read "fresh" as
    // well, but the entry would still be a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(part)));
    EXPECT_EQ(read_file(part), "fresh");
    ASSERT_TRUE(file->commit(destination).ok());
    EXPECT_EQ(read_file(destination), "fresh");
    EXPECT_EQ(mode_of(destination), 0644u);
    // commit() moves the file, so nothing remains under the fixed name and the next round can
    // plant its own leftover there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    expect_victim_untouched();
  }
  // Given up without being put in place, the file is removed.
  {
    auto file = TempFile::create_at(part, 0644);
    ASSERT_TRUE(file.ok());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
}

TEST_F(PlantedNames, PuttingInPlaceOnlyWhenAbsentKeepsAFileThatIsThere) {
  const fs::path key = folder / "master.key";
  for (const char* content : {"first", "second"}) {
    auto file = TempFile::create(key, 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write(content).ok());
    // Succeeds in both rounds: a file that is already there is not an error. A caller that needs
    // the content in force has to read the key back, since its own may have been discarded.
    ASSERT_TRUE(file->commit_if_absent(key).ok());
  }
  EXPECT_EQ(read_file(key), "first");
  // The second round's temporary file is gone too, although it was not put in place.
  EXPECT_EQ(own_entries({}), std::vector<std::string>{"master.key"});
}

TEST(RestrictOwnFolder, ClosesOnlyARealFolderOfTheUsersOwn) {
  TempDir root;
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    std::optional<FolderOwner> owner;  // nullopt: an error
    std::string error;
    mode_t mode_after;
  };
  // Only a real folder of the caller's own is changed. A link is reported as kLink without an
  // error, while a missing path and a plain file are errors; the file keeps its 0644, and 0 stands
  // for the missing entry.
  const Case cases[] = {
      {"an open folder",
       [&] {
         fs::create_directory(root.path() / "open");
         ::chmod((root.path() / "open").c_str(), 0755);
         return root.path() / "open";
       },
       FolderOwner::kSelf, "", 0700},
      {"a folder its owner cannot even read",
       [&] {
         fs::create_directory(root.path() / "closed");
         ::chmod((root.path() / "closed").c_str(), 0);
         return root.path() / "closed";
       },
       FolderOwner::kSelf, "", 0700},
      {"a link to a folder",
       [&] {
         fs::create_directory_symlink(elsewhere, root.path() / "link");
         return root.path() / "link";
       },
       FolderOwner::kLink, "", 0777},
      {"nothing", [&] { return root.path() / "missing"; }, std::nullopt,
       "No such file or directory (os error 2)", 0},
      {"a file",
       [&] {
         write_text(root.path() / "file", "x", 0644);
         return root.path() / "file";
       },
       std::nullopt, "Not a directory (os error 20)", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    const auto owner = restrict_own_folder(path, 0700);
    if (c.owner) {
      ASSERT_TRUE(owner.ok()) << owner.error();
      EXPECT_EQ(*owner, *c.owner);
    } else {
      ASSERT_FALSE(owner.ok());
      EXPECT_EQ(owner.error(), c.error);
    }
    EXPECT_EQ(mode_of(path), c.mode_after);
  }
  EXPECT_EQ(mode_of(elsewhere), 0755u) << "the link was not followed";

  // Skipping leaves the test here, so it has to come after the table, which needs no special
  // rights.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root";
  const fs::path theirs = root.path() / "theirs";
  fs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0755);
  // The new owner only has to differ from root, the account that runs this part.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const auto owner = restrict_own_folder(theirs, 0700);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, FolderOwner::kOther);
  // Root could have changed this mode, so the untouched 0755 shows that ownership decides, not
  // whether chmod would succeed.
  EXPECT_EQ(mode_of(theirs), 0755u);
}

TEST(RestrictOwnFile, ClosesOnlyARegularFileOfTheUsersOwn) {
  TempDir root;
  const fs::path target = root.path() / "target";
  write_text(target, "x", 0644);
  struct Case {
    const char* name;
    // Called once the loop reaches the case, so the entries do not exist while the table is being
    // built.
    std::function<fs::path()> make;
    bool create;
    FileOwner owner;
    mode_t mode_after;  // of the name itself (a link's is 0777); 0 for nothing
  };
  const Case cases[] = {
      {"an open file",
       [&] {
         write_text(root.path() / "open", "x", 0644);
         return root.path() / "open";
       },
       false, FileOwner::kSelf, 0600},
      {"a file its owner cannot even read",
       [&] {
         write_text(root.path() / "closed", "x", 0);
         return root.path() / "closed";
       },
       false, FileOwner::kSelf, 0600},
      {"nothing", [&] { return root.path() / "missing"; }, false, FileOwner::kAbsent, 0},
      {"nothing, created", [&] { return root.path() / "made"; }, true, FileOwner::kSelf, 0600},
      {"a link to a file, with create too",
       [&] {
         // Creation is asked for here as well, and still neither the link nor its target may be
         // touched.
         fs::create_symlink(target, root.path() / "link");
         return root.path() / "link";
       },
       true, FileOwner::kLink, 0777},
      {"a folder",
       [&] {
         fs::create_directory(root.path() / "folder");
         ::chmod((root.path() / "folder").c_str(), 0755);
         return root.path() / "folder";
       },
       false, FileOwner::kNotRegular, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    const auto owner = restrict_own_file(path, 0600, c.create);
    // Unlike with folders, a missing file or one of the wrong type is an ordinary answer here,
    // kAbsent or kNotRegular, so each case must return a value.
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(*owner, c.owner);
    EXPECT_EQ(mode_of(path), c.mode_after);
  }
  EXPECT_EQ(mode_of(target), 0644u) << "the link was not followed";
}

}  // namespace
}  // namespace kiv
