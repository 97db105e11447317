// The knowledge base's folder and files are the user's alone: folders 0700 and files 0600, also
// when an earlier run or another program left them readable by others, and no link is followed
// where the database is written.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "rag_fixture.h"

namespace kiv::rag {
namespace {

namespace fs = std::filesystem;
using ::kiv::testing::read_file;
using testing::query_rows;
using testing::RagStoreTest;

constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

void write_bytes(const fs::path& file, const std::string& bytes, mode_t mode) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(file.c_str(), mode);
}

// The usual umask, under which files created without an explicit mode are readable by everyone.
class PrivateStoreTest : public RagStoreTest {
 protected:
  PrivateStoreTest() : m_umask(::umask(022)) {}
  ~PrivateStoreTest() override { ::umask(m_umask); }

 private:
  mode_t m_umask;
};

TEST_F(PrivateStoreTest, WhatIsCreatedAndWhatWasLeftOpenIsMadePrivate) {
  // A fresh store.
  {
    auto manager = open_store();
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(manager->add_content("a.md", "first").ok());
  }
  EXPECT_EQ(mode_of(store().parent_path()), 0700u);
  EXPECT_EQ(mode_of(store()), 0700u);
  EXPECT_EQ(mode_of(db_file()), 0600u);
  EXPECT_EQ(mode_of(store() / "config.json"), 0600u);

  // Leftovers of an earlier version: everything readable by others, SQLite's side files too.
  ::chmod(store().parent_path().c_str(), 0755);
  ::chmod(store().c_str(), 0755);
  ::chmod(db_file().c_str(), 0644);
  ::chmod((store() / "config.json").c_str(), 0644);
  for (const char* suffix : {"-wal", "-shm"}) write_bytes(db_file().string() + suffix, "", 0644);
  {
    auto manager = open_store();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->index_texts(), std::vector<std::string>{"first"});
    ASSERT_TRUE(manager->add_content("b.md", "second").ok());
  }
  for (const fs::path& folder : {store().parent_path(), store()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const std::string& file :
       {db_file().string(), db_file().string() + "-wal", db_file().string() + "-shm",
        (store() / "config.json").string()}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }

  // The journal SQLite writes during a change takes the database file's mode.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM chunks;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const fs::path journal = db_file().string() + "-journal";
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(mode_of(journal), 0600u);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A link where the folder or the database belongs could send the stored documents anywhere: the
// opening fails, and nothing is written where the link points.
TEST_F(PrivateStoreTest, LinksInTheStoreAreRefusedAndNeverWrittenThrough) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "folder");
  ::chmod((elsewhere / "folder").c_str(), 0755);
  write_bytes(elsewhere / "victim", "", 0644);

  struct Case {
    const char* name;
    fs::path link;    // what is made a link
    fs::path target;  // what it points at
    const char* error;
  };
  const Case cases[] = {
      {"folder", store(), elsewhere / "folder", kStoreIsLinkText},
      {"database to a file", db_file(), elsewhere / "victim", kDatabaseIsLinkText},
      {"database to nothing", db_file(), elsewhere / "planted.sqlite", kDatabaseIsLinkText},
  };
  for (const auto& c : cases) {
    fs::remove_all(store());
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    auto opened = RagManager::open(store(), lines.log());
    EXPECT_FALSE(opened.ok()) << c.name;
    if (!opened.ok()) {
      EXPECT_EQ(opened.error(), c.error) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.name;
  }
  EXPECT_EQ(mode_of(elsewhere / "folder"), 0755u);
  EXPECT_TRUE(fs::is_empty(elsewhere / "folder"));
  EXPECT_EQ(fs::file_size(elsewhere / "victim"), 0u) << "nothing was written through the link";
  EXPECT_EQ(mode_of(elsewhere / "victim"), 0644u);
  EXPECT_FALSE(fs::exists(elsewhere / "planted.sqlite"));

  // A link further up, such as a data folder moved to another disk, is the user's own
  // arrangement and is followed.
  fs::remove_all(dir.path() / "data");
  fs::create_directories(dir.path() / "real-data");
  fs::create_symlink(dir.path() / "real-data", dir.path() / "data");
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->add_content("a.md", "kept").ok());
  EXPECT_EQ(query_rows(dir.path() / "real-data" / "Tesmara" / "rag_store" / "kb.sqlite",
                       "SELECT text FROM chunks"),
            std::vector<std::string>{"kept"});
}

TEST_F(PrivateStoreTest, AFolderOrDatabaseOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  create_empty_store();
  ASSERT_EQ(::chown(db_file().c_str(), kNobody, kNobody), 0);
  auto opened = RagManager::open(store(), lines.log());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kDatabaseNotOwnText);

  ASSERT_EQ(::chown(db_file().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(store().c_str(), kNobody, kNobody), 0);
  ::chmod(store().c_str(), 0755);
  opened = RagManager::open(store(), lines.log());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kStoreNotOwnText);
  EXPECT_EQ(mode_of(store()), 0755u) << "another account's folder is left as it is";
}

}  // namespace
}  // namespace kiv::rag
