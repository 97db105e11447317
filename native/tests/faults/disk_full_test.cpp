// A full disk under the settings file, the knowledge base, the transcript's debug copy and the
// speech model: each write fails with the system's text, leaves the earlier file exactly as it
// was (and no half-written file beside it), and works again once space is freed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audio/model.h"
#include "audio/transcript.h"
#include "base/file_write.h"
#include "core/config.h"
#include "main/settings_commands.h"
#include "rag/manager.h"
#include "small_filesystem.h"
#include "small_model.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace kiv::testing {
namespace {

namespace fs = std::filesystem;

// The system's text for a full disk, looked for as a part of each error so that a path or prefix
// around it does no harm. SQLite has a text of its own for this state, so the knowledge base test
// compares with that instead.
constexpr const char* kNoSpace = "No space left on device";
// Enough to start a file but not to finish one: the 64 KiB payloads below are eight times larger,
// so a write of one runs out of space.
constexpr std::uint64_t kFewBytes = 8 * 1024;

// The names in a folder (not recursive), without the filler the test wrote itself.
std::set<std::string> names_in(const fs::path& dir) {
  // A set, because folder iteration has no fixed order and the tests compare with exact lists of
  // names. A missing folder throws rather than reading as empty.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != ".filler") names.insert(name);
  }
  return names;
}

// A save that wrongly succeeds becomes "success", which lacks the expected text, so the check
// fails and its message shows why.
std::string text_of(const Status& status) { return status.ok() ? "success" : status.error(); }

// The rows of `documents` by their titles, through a connection of the test's own.
std::vector<std::string> document_titles(const fs::path& db_file) {
  std::vector<std::string> titles;
  sqlite3* db = nullptr;
  // Read-only, so a missing database is not created here. A failed open gives an empty list, which
  // cannot equal the titles the tests expect.
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT title FROM documents ORDER BY id", -1, &statement, nullptr);
    // A failed prepare leaves the statement null and the loop is skipped.
    while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite's text pointer lasts only until the next step, so the title is copied into the list
      // at once.
      titles.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    // Finalizing must come before closing, since a connection with a live statement refuses to
    // close. Both calls accept null.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return titles;
}

// ---- Settings ----------------------------------------------------------------------------------

TEST(DiskFullTest, SettingsSavesFailAndKeepTheEarlierFile) {
  TempDir root;
  // Mounted before the app is made, so that its files land on the small disk. The size leaves room
  // for an old and a new config side by side: with the long prompt in both, that is about 128 KiB
  // of the 256.
  SmallFilesystem disk(root.path() / "config", 256 * 1024);
  KIV_REQUIRE_MOUNTED(disk);
  App app = make_test_app(root.path());  // no session bus: the API key's master key is a file
  const fs::path dir = root.path() / "config" / config::kAppIdentifier;
  const fs::path file = dir / "config.json";
  // Creates config.json, so that the first failing save has an earlier file to keep.
  ASSERT_TRUE(config::save_groq_model(app, "first-model").ok());
  const std::string before = read_file(file);

  struct Case {
    const char* what;
    std::uint64_t leave;  // bytes left free
    // Runs twice per case, first on the full disk and then after space is freed, so it must be
    // repeatable.
    std::function<Status()> save;
    std::function<bool()> saved;  // the change reads back
  };
  const std::string long_prompt(64 * 1024, 'p');
  // The cases share one app and one file, each starting from what the last one saved. The key
  // comes last because its success may put a second file in the folder, which would break the
  // check for config.json alone.
  const std::vector<Case> cases = {
      {"a small change on a disk with no byte free", 0,
       [&] { return config::save_groq_model(app, "second-model"); },
       [&] { return config::get_groq_model(app) == "second-model"; }},
      {"a change larger than the few bytes left", kFewBytes,
       [&] { return config::save_custom_prompt(app, long_prompt); },
       [&] { return config::load_config(app).custom_prompt == long_prompt; }},
      {"the API key, whose master key file must be written first", 0,
       [&] {
         auto saved = settings::save_api_key(app, "gsk_live_disk_full_key");
         return saved.ok() ? Status() : Status(Err(saved.error()));
       },
       [&] { return settings::get_api_key(app) == Json("gsk_live_disk_full_key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read afresh for each case: the previous case ended with a successful save, so the file no
    // longer matches the first snapshot.
    const std::string earlier = read_file(file);
    disk.fill(c.leave);
    const Status full = c.save();
    EXPECT_NE(text_of(full).find(kNoSpace), std::string::npos) << text_of(full);
    EXPECT_EQ(read_file(file), earlier);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"config.json"}));
    EXPECT_EQ(read_file(file).find("gsk_live"), std::string::npos);

    disk.free_space();
    // The same app tries again without a restart, so a failed save must not leave it unable to
    // write.
    const Status freed = c.save();
    EXPECT_TRUE(freed.ok()) << text_of(freed);
    EXPECT_TRUE(c.saved());
  }
  EXPECT_NE(read_file(file), before);
  // By now the key has been saved and read back, yet its plain text must still not appear in
  // config.json.
  EXPECT_EQ(read_file(file).find("gsk_live"), std::string::npos);
}

// ---- Knowledge base ----------------------------------------------------------------------------

TEST(DiskFullTest, KnowledgeBaseIntakeFailsAndKeepsTheDatabase) {
  TempDir root;
  // The file to be imported lives off the small disk, so it takes none of its space and stays
  // readable while that disk is full.
  TempDir outside;
  SmallFilesystem disk(root.path() / "data", 1024 * 1024);
  KIV_REQUIRE_MOUNTED(disk);
  const fs::path store = root.path() / "data" / rag::kAppFolderName / rag::kStoreFolderName;
  const fs::path db_file = store / rag::kDatabaseFileName;
  const rag::LineLog quiet = [](std::string_view) {};
  auto opened = rag::RagManager::open(store, quiet);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto& manager = *opened.value();
  ASSERT_TRUE(manager.add_content("first.md", "Apples grow on trees").ok());
  const std::string before = read_file(db_file);

  const std::string big(64 * 1024, 'b');
  const fs::path big_file = outside.path() / "big.txt";
  // The temporary stream closes at the end of the statement, so the whole file is written before
  // it is imported.
  std::ofstream(big_file, std::ios::binary) << std::string(64 * 1024, 'f');

  disk.fill(kFewBytes);
  const auto content = manager.add_content("big.md", big);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error(), "database or disk is full");
  const auto files = manager.add_files({big_file.string()});
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), "database or disk is full");

  // The index must roll back along with the database: a text left here without a row would be
  // searchable until the next start only.
  EXPECT_EQ(manager.index_texts(), (std::vector<std::string>{"Apples grow on trees"}));
  auto listed = manager.list_documents();
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(read_file(db_file), before);
  // A journal left behind by the failed transaction would show up here as an extra name.
  EXPECT_EQ(names_in(store), (std::set<std::string>{"config.json", "kb.sqlite"}));
  EXPECT_EQ(document_titles(db_file), (std::vector<std::string>{"first.md"}));
  // A second start on the full disk opens the same rows.
  auto again = rag::RagManager::open(store, quiet);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value()->index_texts(), (std::vector<std::string>{"Apples grow on trees"}));
  // Drops the second manager, so that the writes below go through the first one alone, the one
  // that saw the failures.
  again.value().reset();

  disk.free_space();
  EXPECT_TRUE(manager.add_content("big.md", big).ok());
  const auto added = manager.add_files({big_file.string()});
  ASSERT_TRUE(added.ok()) << added.error();
  // Ordered by id, with each title once: the failed attempts left no rows, and the imported file
  // is titled by its name without the folder.
  EXPECT_EQ(document_titles(db_file), (std::vector<std::string>{"first.md", "big.md", "big.txt"}));
  EXPECT_EQ(manager.index_texts().size(), 3u);
}

// ---- Transcript debug copy ---------------------------------------------------------------------

TEST(DiskFullTest, TranscriptDebugCopyKeepsItsLastWholeVersion) {
  TempDir root;
  SmallFilesystem disk(root.path() / "home" / "Documents", 256 * 1024);
  KIV_REQUIRE_MOUNTED(disk);
  App app = make_test_app(root.path());
  audio::Transcript transcript;
  audio::append_transcript(transcript, "Hello there.", "MIC");
  audio::write_transcript_debug(app.env, transcript);
  const auto path = audio::transcript_debug_path(app.env);
  ASSERT_TRUE(path.ok()) << path.error();
  const std::string before = read_file(*path);
  // Also proves the snapshot is not empty, so the later comparisons cannot pass on two empty
  // reads.
  ASSERT_NE(before.find("[MIC] Hello there. "), std::string::npos);

  disk.fill(kFewBytes);
  const std::string long_text(64 * 1024, 'w');
  // The entry stays in the transcript even though the write below fails, which is why the last
  // write needs no second append.
  audio::append_transcript(transcript, long_text, "SYSTEM");
  // The copy's writer reports nothing by design; what it leaves on disk is what counts.
  audio::write_transcript_debug(app.env, transcript);
  EXPECT_EQ(read_file(*path), before);
  EXPECT_EQ(names_in(path->parent_path()), (std::set<std::string>{audio::kDebugFileName}));
  // The writer it goes through does see the failure.
  const Status direct = write_file_atomically(*path, std::string(64 * 1024, 'd'), 0600);
  EXPECT_NE(text_of(direct).find(kNoSpace), std::string::npos) << text_of(direct);
  EXPECT_EQ(read_file(*path), before);
  EXPECT_EQ(names_in(path->parent_path()), (std::set<std::string>{audio::kDebugFileName}));

  disk.free_space();
  audio::write_transcript_debug(app.env, transcript);
  const std::string after = read_file(*path);
  // Each entry is its tag, its text and a space, so the space before the blank line belongs to the
  // second entry.
  EXPECT_NE(after.find("[MIC] Hello there. [SYSTEM] " + long_text + " \n\n"), std::string::npos);
}

// ---- Speech model download ---------------------------------------------------------------------

TEST(DiskFullTest, ModelDownloadFailsAndKeepsTheInstalledModel) {
  const std::string installed = small_model_bytes(1);
  const std::string fresh = small_model_bytes(2);
  ASSERT_FALSE(installed.empty());
  // With equal bytes, keeping the old model and installing the new one would look the same.
  ASSERT_NE(installed, fresh);
  TempDir root;
  auto sink = std::make_shared<RecordingEventSink>();
  App app = make_test_app(root.path(), sink);
  const fs::path models =
      root.path() / "bin" / audio::kResourcesFolderName / audio::kModelsFolderName;
  // Room for the installed model and the complete download together, with 512 KiB to spare.
  SmallFilesystem disk(models, installed.size() + fresh.size() + 512 * 1024);
  KIV_REQUIRE_MOUNTED(disk);
  const fs::path model = models / audio::kModelFileName;
  std::ofstream(model, std::ios::binary) << installed;
  // Makes sure the installed model is whole before the disk is filled.
  ASSERT_EQ(read_file(model), installed);

  StandInServer server;
  server.serve("GET", "/m.bin", 200, fresh, "application/octet-stream");
  const audio::ModelSource source{server.url("/m.bin"), std::nullopt};

  disk.fill(kFewBytes);
  const Status full = audio::download_model_from(app, source);
  EXPECT_NE(text_of(full).find(kNoSpace), std::string::npos) << text_of(full);
  EXPECT_EQ(read_file(model), installed);
  EXPECT_EQ(names_in(models), (std::set<std::string>{audio::kModelFileName}));
  // Completion must not be announced for a failed download; the count of one at the end covers
  // both attempts.
  EXPECT_TRUE(sink->named(audio::kEventDownloadComplete).empty());

  disk.free_space();
  const Status freed = audio::download_model_from(app, source);
  EXPECT_TRUE(freed.ok()) << text_of(freed);
  EXPECT_EQ(read_file(model), fresh);
  EXPECT_EQ(sink->named(audio::kEventDownloadComplete).size(), 1u);
}

}  // namespace
}  // namespace kiv::testing
