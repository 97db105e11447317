// The page's knowledge-base commands, with and without a manager, and the process-wide manager
// that start-up installs.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "rag/rag.h"
#include "rag_fixture.h"

namespace kiv::rag {
namespace {

using testing::query_rows;
using testing::RagStoreTest;
using testing::run_sql;

class RagCommandsTest : public RagStoreTest {
 protected:
  App app = ::kiv::testing::make_test_app(dir.path() / "home");
  testing::Lines command_lines;
  LineLog log = command_lines.log();
};

TEST_F(RagCommandsTest, WithoutAManagerEveryCommandButStatusIsRefused) {
  const Result<RagManager*> none = Err(kNotInitializedText);
  EXPECT_EQ(dump_json(commands::rag_status(app, none, log)),
            R"({"chunk_count":0,"doc_count":0,"last_indexed":"RAG not initialized",)"
            R"("rag_enabled":false})");
  EXPECT_EQ(commands::rag_list_files(none).error(), kNotInitializedText);
  EXPECT_EQ(commands::rag_delete_file(none, 1).error(), kNotInitializedText);
  EXPECT_EQ(commands::rag_add_files(none, {"/a"}, log).error(), kNotInitializedText);
  EXPECT_EQ(commands::rag_add_files_with_content(
                none, Json::parse(R"([{"name":"a","content":"b"}])"), log)
                .error(),
            kNotInitializedText);
  EXPECT_EQ(commands::rag_build_index(none, log).error(), kNotInitializedText);
  EXPECT_EQ(commands::test_rag_search(none, "query", log).error(), kNotInitializedText);
  EXPECT_EQ(
      command_lines.take(),
      (std::vector<std::string>{
          "kiv-shell: rag_status called, rag_enabled from main config: false",
          "kiv-shell: rag_add_files called with paths: [\"/a\"]",
          "kiv-shell: RAG manager not available: RAG manager not initialized",
          "RAG Add Files With Content: called with 1 files",
          "RAG Add Files With Content: manager error = RAG manager not initialized",
          "RAG Build Index: called", "RAG Build Index: manager error = RAG manager not initialized",
          "Test RAG Search: query = 'query'",
          "Test RAG Search: manager error = RAG manager not initialized"}));
}

TEST_F(RagCommandsTest, CommandsAddListSearchRemoveAndRebuild) {
  auto opened = open_store();
  ASSERT_NE(opened, nullptr);
  Result<RagManager*> manager = opened.get();
  ASSERT_TRUE(config::save_rag_enabled(app, true).ok());

  const Json files = Json::parse(R"([
      {"name": "prices.md", "content": "Price list: the basic plan costs 10 EUR"},
      {"name": "x"}, {"name": 1, "content": "y"}, {"title": "t", "text": "z"}, "bare", null,
      {"name": "copy.md", "content": "Price list: the basic plan costs 10 EUR"},
      {"name": "empty.txt", "content": "", "extra": true}])");
  auto added = commands::rag_add_files_with_content(manager, files, log);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, 2u);
  EXPECT_EQ(command_lines.take(),
            (std::vector<std::string>{
                "RAG Add Files With Content: called with 8 files",
                "RAG Add Files With Content: adding file 'prices.md' with content length 39",
                "RAG Add Files With Content: successfully added file 'prices.md'",
                "RAG Add Files With Content: adding file 'copy.md' with content length 39",
                "RAG Add Files With Content: error adding file 'copy.md': UNIQUE constraint "
                "failed: chunks.sha256",
                "RAG Add Files With Content: adding file 'empty.txt' with content length 0",
                "RAG Add Files With Content: successfully added file 'empty.txt'",
                "RAG Add Files With Content: added 2 files"}));
  EXPECT_EQ(*commands::rag_add_files_with_content(manager, Json::array(), log), 0u);

  // Newest first; the listing entry carries no mime or time, and its keys are in byte order.
  run_sql(db_file(), "UPDATE documents SET added_at = 100 WHERE title = 'prices.md'");
  auto listed = commands::rag_list_files(manager);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(dump_json(*listed), R"([{"id":2,"path":"empty.txt","size":0,"title":"empty.txt"},)"
                                R"({"id":1,"path":"prices.md","size":39,"title":"prices.md"}])");
  EXPECT_EQ(dump_json(commands::rag_status(app, manager, log)),
            R"({"chunk_count":0,"doc_count":2,"last_indexed":"Not implemented yet",)"
            R"("rag_enabled":true})");

  command_lines.take();
  auto found = commands::test_rag_search(manager, "[MIC] What is the PRICE?", log);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::vector<std::string>{"Price list: the basic plan costs 10 EUR"});
  auto nothing = commands::test_rag_search(manager, "nothing matches", log);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(
      command_lines.take(),
      (std::vector<std::string>{
          "Test RAG Search: query = '[MIC] What is the PRICE?'", "Test RAG Search: found 1 results",
          "Test RAG Search: query = 'nothing matches'", "Test RAG Search: found 0 results"}));
  EXPECT_TRUE(lines.contains("RAG: search called with query: '[MIC] What is the PRICE?'"));
  EXPECT_TRUE(lines.contains("RAG: result 0: Price list: the basic plan costs 10 EUR"));

  ASSERT_TRUE(commands::rag_delete_file(manager, 12345).ok());
  ASSERT_TRUE(commands::rag_delete_file(manager, 1).ok());
  EXPECT_EQ(dump_json(*commands::rag_list_files(manager)),
            R"([{"id":2,"path":"empty.txt","size":0,"title":"empty.txt"}])");
  EXPECT_TRUE(commands::test_rag_search(manager, "price", log)->empty());

  ASSERT_TRUE(commands::rag_build_index(manager, log).ok());
  auto zero = commands::rag_add_files(manager, {}, log);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, 0u);
  EXPECT_EQ(command_lines.take(),
            (std::vector<std::string>{"Test RAG Search: query = 'price'",
                                      "Test RAG Search: found 0 results", "RAG Build Index: called",
                                      "RAG Build Index: completed successfully",
                                      "kiv-shell: rag_add_files called with paths: []",
                                      "kiv-shell: rag_add_files result: Ok(0)"}));

  // Engine errors are the answers.
  auto again = commands::rag_add_files(manager, {"/no/such/file", "/no/such/file"}, log);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(command_lines.take().back(),
            "kiv-shell: rag_add_files result: Err(\"UNIQUE constraint failed: chunks.sha256\")");
  run_sql(db_file(), "ALTER TABLE chunks RENAME TO old_chunks");
  auto failed = commands::rag_build_index(manager, log);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(command_lines.take().back(), "RAG Build Index: error = " + failed.error());
  // A listing that fails counts as no documents in the status.
  run_sql(db_file(), "UPDATE documents SET title = NULL");
  EXPECT_EQ(commands::rag_list_files(manager).error(),
            "Invalid column type Null at index: 2, name: title");
  EXPECT_EQ(commands::rag_status(app, manager, log)["doc_count"], 0);
}

TEST_F(RagCommandsTest, StartUpInstallsOneManagerThatTheCommandsFind) {
  App no_home = app;
  no_home.env.unset("XDG_DATA_HOME");
  no_home.env.unset("HOME");
  auto failed = init_rag_manager(no_home);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to get data directory");
  EXPECT_EQ(rag_manager().error(), kNotInitializedText);

  // A search on another thread may look for the manager while it is being installed.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (auto found = rag_manager()) (void)(*found)->config().top_k;
    }
  });
  ::testing::internal::CaptureStdout();
  auto opened = init_rag_manager(app);
  stop = true;
  reader.join();
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto added = rag_add_files_with_content_impl(
      app, Json::parse(R"([{"name":"installed.md","content":"installed text"}])"));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(*added, 1u);
  EXPECT_NE(printed.find("RAG: Search index now contains 0 documents\n"), std::string::npos);
  EXPECT_NE(printed.find("RAG Add Files With Content: added 1 files\n"), std::string::npos);

  auto manager = rag_manager();
  ASSERT_TRUE(manager.ok());
  EXPECT_EQ((*manager)->store_dir(), dir.path() / "home" / "data" / "Tesmara" / "rag_store");
  EXPECT_FALSE(init_rag_manager(app).ok()) << "the installed manager is never replaced";
  EXPECT_EQ(rag_manager().value(), *manager);
}

// Names, paths, texts and queries come from outside. A control character in them is printed
// escaped, so that one diagnostic stays one line and nothing reaches the terminal as a command;
// the text itself is still there whole.
TEST_F(RagCommandsTest, OutsideTextInDiagnosticsIsEscapedAndStaysOnOneLine) {
  auto opened = open_store();
  ASSERT_NE(opened, nullptr);
  Result<RagManager*> manager = opened.get();
  const std::string forged = "notes\nRAG: forged line \x1b[31mred\x1b[0m\r\t\\\xC2\x9B.txt";
  const std::string escaped =
      "notes\\nRAG: forged line \\u{1b}[31mred\\u{1b}[0m\\r\\t\\\\\\u{9b}.txt";
  const std::filesystem::path file = dir.path() / forged;
  std::ofstream(file) << "file body\nsecond line";
  ASSERT_TRUE(commands::rag_add_files(manager, {file.string()}, log).ok());
  Json files = Json::array();
  files.push_back(Json{{"name", forged}, {"content", "content body\n\x1b[2J"}});
  files.push_back(Json{{"name", forged}, {"content", "content body\n\x1b[2J"}});
  EXPECT_EQ(*commands::rag_add_files_with_content(manager, files, log), 1u);
  ASSERT_TRUE(commands::test_rag_search(manager, "body\nRAG: forged \x1b[31m", log).ok());
  opened = open_store();

  std::vector<std::string> printed = lines.take();
  for (auto& line : command_lines.take()) printed.push_back(line);
  for (const auto& line : printed) {
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      ASSERT_FALSE(
          byte < 0x20 || byte == 0x7F ||
          (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0))
          << "a control character at byte " << i << " of: " << line;
    }
  }
  const std::string folder = dir.path().string() + "/";
  for (const std::string& expected : std::vector<std::string>{
           "RAG: Processing file: " + folder + escaped,
           "RAG: Creating chunk for doc_id 1 with content: 'file body\\nsecond line'",
           "RAG: adding content to search index: 'content body\\n\\u{1b}[2J'",
           "RAG Add Files With Content: adding file '" + escaped + "' with content length 17",
           "RAG Add Files With Content: error adding file '" + escaped +
               "': UNIQUE constraint failed: chunks.sha256",
           "Test RAG Search: query = 'body\\nRAG: forged \\u{1b}[31m'",
           "RAG: search called with query: 'body\\nRAG: forged \\u{1b}[31m'",
           "SimpleSearchIndex: searching for 'body\\nRAG: forged \\u{1b}[31m' (cleaned: "
           "'body\\nrag: forged \\u{1b}[31m') in 2 documents",
           "SimpleSearchIndex: document 0: file body\\nsecond line",
           "RAG: result 1: content body\\n\\u{1b}[2J",
           "RAG: Loading chunk 0 into search index: file body\\nsecond line",
           "kiv-shell: rag_add_files called with paths: [\"" + folder + escaped + "\"]",
       }) {
    EXPECT_NE(std::find(printed.begin(), printed.end(), expected), printed.end()) << expected;
  }
}

// Intake, removal and rebuild on the command thread while searches run on others: every
// search sees a whole index, and the index ends equal to the database.
class RagConcurrency : public RagStoreTest {};

TEST_F(RagConcurrency, SearchesRunBesideIntakeRemovalAndRebuild) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      while (!stop) {
        auto found = manager->search("[MIC] shared words");
        ASSERT_TRUE(found.ok());
        for (const auto& text : *found) ASSERT_NE(text.find("shared"), std::string::npos);
        ++searches;
      }
    });
  }
  std::thread lister([&] {
    while (!stop) ASSERT_TRUE(manager->list_documents().ok());
  });
  for (int i = 0; i < 40; ++i) {
    auto id = manager->add_content("doc" + std::to_string(i), "shared words " + std::to_string(i));
    ASSERT_TRUE(id.ok());
    if (i % 5 == 0) {
      ASSERT_TRUE(manager->delete_document(*id).ok());
    }
    if (i % 7 == 0) {
      ASSERT_TRUE(manager->rebuild_index().ok());
    }
  }
  while (searches < 10) std::this_thread::yield();
  stop = true;
  for (auto& t : searchers) t.join();
  lister.join();
  EXPECT_EQ(manager->index_texts(), query_rows(db_file(), "SELECT text FROM chunks ORDER BY id"));
  EXPECT_EQ(manager->index_texts().size(), 32u);
}

}  // namespace
}  // namespace kiv::rag
