// The knowledge base's store: opening and its files, the settings file, the start-up repair,
// intake, listing, removal and rebuild, against a real kb.sqlite in a temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "rag/rag_config.h"
#include "rag_fixture.h"

namespace kiv::rag {
namespace {

using ::kiv::testing::read_file;
using testing::query_rows;
using testing::RagStoreTest;
using testing::run_sql;

// The stream closes when the function returns, so the bytes are in the file before the store is
// opened. Binary mode and truncation make the content exactly the bytes given.
void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The first manager lives in an inner block, so it is closed before the files are recorded and
// opened again.
TEST_F(RagStoreTest, FirstStartCreatesTheFilesAndASecondStartRewritesNothing) {
  {
    auto manager = open_store();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(lines.take(), (std::vector<std::string>{
                                "RAG: Attempting to load chunks from database...",
                                "RAG: Found 0 chunks in database",
                                "RAG: No chunks found, checking for documents without chunks...",
                                "RAG: Search index now contains 0 documents"}));
    struct stat info {};
    ASSERT_EQ(::stat(store().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder holds the user's documents";
    // Compared byte for byte, including the missing line break at the end, since this is the text
    // a user finds and edits.
    EXPECT_EQ(read_file(store() / "config.json"),
              "{\n  \"enabled\": false,\n  \"top_k\": 5,\n  \"chunk_size\": 1200,\n"
              "  \"chunk_overlap\": 200,\n  \"embedder_name\": \"bge-small-en-v1.5\",\n"
              "  \"embedder_version\": \"1.0\"\n}");
    EXPECT_EQ(default_rag_config_text().size(), 151u);
    // The third row is the index SQLite creates by itself for the UNIQUE hash column. It has no
    // SQL text, hence NULL. That constraint is what refuses a text that is already stored.
    EXPECT_EQ(
        query_rows(db_file(), "SELECT name, sql FROM sqlite_master ORDER BY name"),
        (std::vector<std::string>{
            "chunks|CREATE TABLE chunks (id INTEGER PRIMARY KEY, doc_id INTEGER, ord INTEGER, "
            "text TEXT, sha256 TEXT UNIQUE, FOREIGN KEY(doc_id) REFERENCES documents(id))",
            "documents|CREATE TABLE documents (id INTEGER PRIMARY KEY, path TEXT, title TEXT, "
            "mime TEXT, size INTEGER, added_at INTEGER)",
            "sqlite_autoindex_chunks_1|NULL"}));
    ASSERT_TRUE(manager->add_content("one.md", "First text").ok());
    ASSERT_TRUE(manager->add_content("two.md", "Second text").ok());
  }
  // Taken after the first manager has closed and before the second opens, so a difference later on
  // can come only from the second start.
  const std::string config_before = read_file(store() / "config.json");
  const std::string db_before = read_file(db_file());
  struct stat config_info {};
  ASSERT_EQ(::stat((store() / "config.json").c_str(), &config_info), 0);
  lines.take();

  auto again = open_store();
  ASSERT_NE(again, nullptr);
  // With chunks present, the search for documents without chunks is skipped and its line is
  // missing. Chunks are numbered from 0 in these lines.
  EXPECT_EQ(lines.take(),
            (std::vector<std::string>{"RAG: Attempting to load chunks from database...",
                                      "RAG: Found 2 chunks in database",
                                      "RAG: Loading chunk 0 into search index: First text",
                                      "RAG: Loading chunk 1 into search index: Second text",
                                      "RAG: Search index now contains 2 documents"}));
  EXPECT_EQ(again->index_texts(), (std::vector<std::string>{"First text", "Second text"}));
  EXPECT_EQ(read_file(store() / "config.json"), config_before);
  EXPECT_EQ(read_file(db_file()), db_before);
  struct stat config_after {};
  ASSERT_EQ(::stat((store() / "config.json").c_str(), &config_after), 0);
  // Equal content is not enough: writing the same bytes again would change the modification time,
  // and replacing the file by a new one would change its inode.
  EXPECT_EQ(config_after.st_mtim.tv_nsec, config_info.st_mtim.tv_nsec);
  EXPECT_EQ(config_after.st_ino, config_info.st_ino);
}

TEST(RagConfigTest, OnlyAWholeWellTypedRecordIsTaken) {
  // The six fields come without braces, so that each case can wrap them, add to them or put
  // something after them.
  const std::string six = R"("enabled": true, "top_k": 3, "chunk_size": 10, "chunk_overlap": 2, )"
                          R"("embedder_name": "n", "embedder_version": "v")";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> top_k;  // nothing: the file is refused
  };
  // A record may be an object in any key order or an array in field order. Unknown keys are
  // skipped, even with repeated keys inside their value, but that value must still be valid JSON.
  // A repeated known key, a missing field, a byte order mark or anything but white space after the
  // record refuses the file.
  const std::vector<Case> cases = {
      {"{" + six + "}", 3},
      {" \t\r\n{" + six + "}\n\t ", 3},
      {R"({"top_k": 3, "enabled": true, "embedder_version": "v", "chunk_size": 10, )"
       R"("chunk_overlap": 2, "embedder_name": "n"})",
       3},
      {"{" + six + R"(, "extra": {"nested": [1, {"a": 1, "a": 2}]}})", 3},
      {R"([true, 7, 10, 2, "n", "v"])", 7},
      {"{" + six + "} x", std::nullopt},
      {"{" + six + "}" + std::string("\0 x", 3), std::nullopt},
      {"{" + six + "}" + std::string(1, '\0'), std::nullopt},
      {"\xEF\xBB\xBF{" + six + "}", std::nullopt},
      {"", std::nullopt},
      {R"({"top_k": 3})", std::nullopt},
      {"{" + six + R"(, "top_k": 4})", std::nullopt},
      {"{" + six + R"(, "extra": })", std::nullopt},
      {R"([true, 7, 10, 2, "n"])", std::nullopt},
      {R"([true, 7, 10, 2, "n", "v", 1])", std::nullopt},
      {R"("just a string")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rag_config(c.text);
    // Stops on a mismatch, so below this point a parsed record also has an expected value to
    // compare with.
    ASSERT_EQ(parsed.has_value(), c.top_k.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->top_k, *c.top_k) << c.text;
    }
  }
  // The other four fields, so that each top_k can be put in as raw text and the number's spelling
  // is what is tested.
  const std::string rest =
      R"("chunk_size": 10, "chunk_overlap": 2, "embedder_name": "n", "embedder_version": "v")";
  // Numbers with a fraction or an exponent are refused even when their value is whole, as in "5.0"
  // and "1e3". The last entry is 2^64, one more than an unsigned 64-bit field can hold.
  for (const std::string top_k :
       {"-1", "2.5", "5.0", "1e3", "null", "\"5\"", "18446744073709551616"}) {
    EXPECT_FALSE(parse_rag_config(R"({"enabled": true, "top_k": )" + top_k + ", " + rest + "}"))
        << top_k;
  }
  // Both ends of the range are taken. Comparing the text shows that the largest value keeps every
  // digit and does not pass through a floating-point number.
  for (const std::string top_k : {"0", "18446744073709551615"}) {
    auto parsed = parse_rag_config(R"({"enabled": true, "top_k": )" + top_k + ", " + rest + "}");
    ASSERT_TRUE(parsed) << top_k;
    EXPECT_EQ(std::to_string(parsed->top_k), top_k);
  }
  // There is no conversion between types: 1 does not count as true, and null does not count as a
  // text.
  EXPECT_FALSE(parse_rag_config(R"({"enabled": 1, "top_k": 3, )" + rest + "}"));
  EXPECT_FALSE(
      parse_rag_config(R"({"enabled": true, "top_k": 3, "chunk_size": 10, "chunk_overlap": 2, )"
                       R"("embedder_name": null, "embedder_version": "v"})"));
}

TEST_F(RagStoreTest, TheSettingsFileDecidesTheLimitOrIsLeftAloneOrStopsTheOpening) {
  std::filesystem::create_directories(store());
  // A refused file gives the defaults and stays byte for byte as it was.
  const std::string broken = "{\"top_k\": 3}";
  write_bytes(store() / "config.json", broken);
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  // The default of 5 and not the 3 in the file: a refused record is dropped as a whole, and no
  // field of it is used.
  EXPECT_EQ(manager->config().top_k, 5u);
  EXPECT_EQ(read_file(store() / "config.json"), broken);
  // The store is closed before its settings file is replaced, and the new content takes effect
  // with the next opening.
  manager.reset();

  write_bytes(store() / "config.json",
              R"({"enabled": false, "top_k": 3, "chunk_size": 1, "chunk_overlap": 1, )"
              R"("embedder_name": "x", "embedder_version": "y"})");
  manager = open_store();
  ASSERT_NE(manager, nullptr);
  // Each text serves as name and content. The four differ, as a repeated content would be refused.
  for (const char* text : {"apple one", "apple two", "apple three", "apple four"}) {
    ASSERT_TRUE(manager->add_content(text, text).ok());
  }
  // The limit of 3 from the file cuts four matches to the first three in the order they were
  // added. "enabled" is false here, and the search answers all the same.
  auto found = manager->search("apple");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, (std::vector<std::string>{"apple one", "apple two", "apple three"}));
  manager.reset();

  // Not UTF-8, or not a file that can be read: the knowledge base does not open.
  write_bytes(store() / "config.json", "{\"top_k\": \xff}");
  // Broken JSON falls back to the defaults, but bytes that are not UTF-8 stop the opening. The two
  // failures must stay apart.
  auto refused = RagManager::open(store(), lines.log());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the knowledge-base settings file is not valid UTF-8");
  std::filesystem::remove(store() / "config.json");
  // A folder in place of the file fails when it is read, and the system's own message is passed on
  // instead of the defaults being used.
  std::filesystem::create_directory(store() / "config.json");
  refused = RagManager::open(store(), lines.log());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Is a directory (os error 21)");
}

// The settings file holds six values. One larger than the cap is refused without being read,
// even a sparse file of 1 TiB that takes no room on disk but would take all memory to read.
TEST_F(RagStoreTest, ASettingsFileLargerThanTheCapStopsTheOpeningUnread) {
  std::filesystem::create_directories(store());
  const auto file = store() / "config.json";
  std::string padded = R"({"enabled": false, "top_k": 3, "chunk_size": 1, "chunk_overlap": 1, )"
                       R"("embedder_name": "x", "embedder_version": "y"})";
  // Blanks after the record are valid JSON, so a file of exactly the cap still parses, and its
  // top_k of 3 proves that it was read.
  padded.resize(kMaxRagConfigBytes, ' ');
  write_bytes(file, padded);
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->config().top_k, 3u);
  manager.reset();

  // One byte more, and again a blank, so the size is the one thing that can refuse this file.
  write_bytes(file, padded + " ");
  auto refused = RagManager::open(store(), lines.log());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kRagConfigTooLargeText);

  constexpr off_t kTebibyte = off_t{1} << 40;
  // Growing a file with truncate leaves a hole instead of writing data. A file system that cannot
  // hold such a size fails here with an explanation, not later with a puzzling one.
  ASSERT_EQ(::truncate(file.c_str(), kTebibyte), 0)
      << "this file system cannot hold a sparse file of 1 TiB";
  refused = RagManager::open(store(), lines.log());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kRagConfigTooLargeText);
  // The refused file keeps its size, so the opening has neither cut it nor replaced it with the
  // defaults.
  EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(kTebibyte));
}

TEST_F(RagStoreTest, AStoreThatCannotBeOpenedNamesTheReason) {
  std::filesystem::create_directories(store().parent_path());
  // A plain file takes the place of the store folder; its parent exists, so the folder itself is
  // the obstacle.
  write_bytes(store(), "a file where the folder belongs");
  auto opened = RagManager::open(store(), lines.log());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "Not a directory (os error 20)");

  std::filesystem::remove(store());
  std::filesystem::create_directories(store());
  // A page full of the same letter lacks the header SQLite looks for, so the failure comes from
  // reading the database and not from a missing file.
  write_bytes(db_file(), std::string(4096, 'x'));
  opened = RagManager::open(store(), lines.log());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "file is not a database");
  // A failed opening must not leave default settings behind, so they may be written only after the
  // database has proved readable.
  EXPECT_FALSE(std::filesystem::exists(store() / "config.json"));
}

TEST_F(RagStoreTest, DocumentsWithoutChunksGetTheirTitleAsChunkOnceWithoutCollisions) {
  create_empty_store();
  // Four documents and no chunks: two plain titles, one NULL title and one title that repeats the
  // first. The repair has to deal with all of them in one opening.
  run_sql(db_file(),
          "INSERT INTO documents (id, path, title, mime, size, added_at) VALUES "
          "(1, 'a', 'Alpha', 'text/plain', 1, 10), (2, 'b', NULL, 'text/plain', 1, 10), "
          "(3, 'c', 'Beta', 'text/plain', 1, 10), (4, 'd', 'Alpha', 'text/plain', 1, 10);");
  {
    auto manager = open_store();
    ASSERT_NE(manager, nullptr);
    // The second "Alpha" would repeat a chunk text: that document stays without a chunk rather
    // than the whole knowledge base staying closed.
    EXPECT_EQ(manager->index_texts(), (std::vector<std::string>{"Alpha", "Beta"}));
    auto printed = lines.take();
    // The first two lines, on loading and on the count of 0, are skipped. Document 2 gets no line
    // at all because it has no title to use, while document 4 is announced before its collision
    // shows.
    EXPECT_EQ(std::vector<std::string>(printed.begin() + 2, printed.end()),
              (std::vector<std::string>{
                  "RAG: No chunks found, checking for documents without chunks...",
                  "RAG: Found document 1 without chunks, creating placeholder chunk",
                  "RAG: Found document 3 without chunks, creating placeholder chunk",
                  "RAG: Found document 4 without chunks, creating placeholder chunk",
                  "RAG: Document 4 keeps no placeholder chunk: its title is already a stored "
                  "chunk text",
                  "RAG: Search index now contains 2 documents"}));
  }
  // Each placeholder is the first chunk of its document, with ord 0, and carries the same hash as
  // a text added in the usual way, so adding "Alpha" later would be refused as a duplicate.
  EXPECT_EQ(query_rows(db_file(), "SELECT doc_id, ord, text, sha256 FROM chunks ORDER BY id"),
            (std::vector<std::string>{"1|0|Alpha|" + chunk_hash("Alpha"),
                                      "3|0|Beta|" + chunk_hash("Beta")}));
  // The hash has 32 hex digits, 128 bits, although its column is named sha256 and a SHA-256 would
  // need 64. These fixed values must hold, because stored rows are compared with new texts by
  // hash: with another function, a text already in the database would be taken a second time.
  EXPECT_EQ(chunk_hash(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(chunk_hash("The quick brown fox jumps over the lazy dog"),
            "9e107d9d372bb6826bd81d3542a419d6");

  // Once chunks exist, no repair runs again, even though documents 2 and 4 still have none. A
  // chunk whose text is NULL is neither loaded nor counted.
  run_sql(db_file(), "INSERT INTO chunks (doc_id, ord, text, sha256) VALUES (2, 0, NULL, 'n')");
  auto again = open_store();
  ASSERT_NE(again, nullptr);
  // Meaningful because the lines of the earlier opening were taken above, so the log holds those
  // of this opening alone.
  EXPECT_FALSE(lines.contains("RAG: No chunks found, checking for documents without chunks..."));
  EXPECT_TRUE(lines.contains("RAG: Found 2 chunks in database"));
}

TEST(RagNamesTest, TitleAndMimeComeFromTheFileName) {
  struct Case {
    const char* path;
    const char* title;
    const char* mime;
  };
  // Both slashes separate folders, and a trailing separator or "." is passed over to reach the
  // name before it. A path that ends in ".." or holds just a root or drive gives "Unknown".
  // Extensions match in lower case only, the last one decides, and a name like ".md" has none.
  const Case cases[] = {
      {"/docs/notes.txt", "notes.txt", "text/plain"},
      {"/docs/Report.PDF", "Report.PDF", "application/octet-stream"},
      {"notes.TXT", "notes.TXT", "application/octet-stream"},
      {"/a/archive.tar.md", "archive.tar.md", "text/markdown"},
      {"/a/.md", ".md", "application/octet-stream"},
      {"/a/notes.", "notes.", "application/octet-stream"},
      {"/a/page.html", "page.html", "text/html"},
      {"/a/page.htm", "page.htm", "application/octet-stream"},
      {"/a/b.docx", "b.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/a/b.json", "b.json", "application/json"},
      {"/a/b.pdf", "b.pdf", "application/pdf"},
      {"/a/b.csv", "b.csv", "text/csv"},
      {"/a/b.markdown", "b.markdown", "application/octet-stream"},
      {"C:\\docs\\", "docs", "application/octet-stream"},
      {"C:\\docs\\.", "docs", "application/octet-stream"},
      {"/docs/./", "docs", "application/octet-stream"},
      {"/docs/..", "Unknown", "application/octet-stream"},
      {"/", "Unknown", "application/octet-stream"},
      {"C:\\", "Unknown", "application/octet-stream"},
      {"C:", "Unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_for_path(c.path), c.title) << c.path;
    // The type is derived from the title and not from the path, so a dot in a folder's name cannot
    // be taken for an extension.
    EXPECT_EQ(mime_for_file_name(title_for_path(c.path)), c.mime) << c.path;
  }
}

TEST_F(RagStoreTest, FilesAreStoredWithTheirTextSizeAndMimeAndMissingOnesAsPlaceholders) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  const auto files = dir.path() / "files";
  // A folder with a document's extension, used below to see what happens when a path cannot be
  // read as a file.
  std::filesystem::create_directories(files / "folder.md");
  write_bytes(files / "notes.txt", "plain notes");
  write_bytes(files / "bom.md", "\xEF\xBB\xBFwith a mark");
  // The two bytes after the header are not valid UTF-8. The file is still accepted, but with an
  // empty text.
  write_bytes(files / "Report.PDF", "%PDF-1.4 \xff\xfe binary");
  const std::string missing = (files / "plan.txt").string();
  // Drops the lines of the opening, so that the first line read further down belongs to add_files.
  lines.take();

  auto added = manager->add_files({(files / "notes.txt").string(), (files / "bom.md").string(),
                                   (files / "Report.PDF").string(), missing});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, 4u);
  const std::string placeholder =
      "PLACEHOLDER: Please add your content for file: " + missing +
      "\n\nTo add real content, you can:\n1. Copy your file content\n2. Create a new file with "
      "that content\n3. Add it through the file picker";
  // The fixed wording takes 177 bytes and the path adds its own. Since the path is part of the
  // text, two different missing files do not collide.
  EXPECT_EQ(placeholder.size(), 177 + missing.size());
  // The size is that of the file's bytes, so the PDF has 18 although its text is empty, and the
  // byte order mark counts towards 14 and stays in the text. A missing file has its whole path as
  // title and the placeholder's length as size.
  EXPECT_EQ(
      query_rows(
          db_file(),
          "SELECT d.path, d.title, d.mime, d.size, c.ord, c.text, length(c.sha256) = "
          "32 AND c.sha256 = lower(c.sha256) FROM documents d JOIN chunks c ON c.doc_id = d.id "
          "ORDER BY d.id"),
      (std::vector<std::string>{
          (files / "notes.txt").string() + "|notes.txt|text/plain|11|0|plain notes|1",
          (files / "bom.md").string() + "|bom.md|text/markdown|14|0|\xEF\xBB\xBFwith a mark|1",
          (files / "Report.PDF").string() + "|Report.PDF|application/octet-stream|18|0||1",
          missing + "|" + missing + "|text/plain|" + std::to_string(placeholder.size()) + "|0|" +
              placeholder + "|1"}));
  EXPECT_EQ(query_rows(db_file(), "SELECT sha256 FROM chunks WHERE doc_id = 1"),
            std::vector<std::string>{chunk_hash("plain notes")});
  // The index holds one entry per stored chunk in the order of the call, including the empty text,
  // so it stays in step with the table.
  EXPECT_EQ(manager->index_texts(),
            (std::vector<std::string>{"plain notes", "\xEF\xBB\xBFwith a mark", "", placeholder}));
  const auto printed = lines.take();
  // Makes the fixed positions read below valid.
  ASSERT_GE(printed.size(), 7u);
  EXPECT_EQ(printed[0], "RAG: Adding files: [\"" + (files / "notes.txt").string() + "\", \"" +
                            (files / "bom.md").string() + "\", \"" +
                            (files / "Report.PDF").string() + "\", \"" + missing + "\"]");
  // The content joins the search index after its chunk has been stored. In the other order, a
  // refused chunk would be found by searches without being in the database.
  EXPECT_EQ(
      std::vector<std::string>(printed.begin() + 1, printed.begin() + 5),
      (std::vector<std::string>{"RAG: Processing file: " + (files / "notes.txt").string(),
                                "RAG: Creating chunk for doc_id 1 with content: 'plain notes'",
                                "RAG: Chunk created successfully",
                                "RAG: adding content to search index: 'plain notes'"}));

  // A folder reads as an empty text, which is stored already: the call ends there, and neither
  // the folder nor the file after it is stored.
  auto refused =
      manager->add_files({(files / "folder.md").string(), (files / "notes.txt").string()});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "UNIQUE constraint failed: chunks.sha256");
  // The folder's document row must go together with its refused chunk; otherwise the count would
  // be 5.
  EXPECT_EQ(query_rows(db_file(), "SELECT count(*) FROM documents"), std::vector<std::string>{"4"});
  EXPECT_EQ(manager->index_texts().size(), 4u);

  // No files is a success with a count of 0, and the line with the list is still written.
  auto empty = manager->add_files({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(lines.take().back(), "RAG: Adding files: []");
}

// A document and its chunk are stored together or not at all. Without that, a refused text would
// leave a document that is listed but that no search can find.
TEST_F(RagStoreTest, ARefusedChunkLeavesNoDocumentBehind) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  struct Step {
    const char* name;
    const char* content;
    bool stored;
  };
  // The content alone decides, so a new name does not help a repeated text. Case counts as a
  // difference, and the empty text is a text like any other: stored once, refused the second time.
  const Step steps[] = {
      {"a.md", "same text", true}, {"b.md", "same text", false}, {"c.md", "Same text", true},
      {"empty1", "", true},        {"empty2", "", false},        {"d.md", "other", true},
  };
  std::int64_t last_id = 0;
  for (const auto& step : steps) {
    auto id = manager->add_content(step.name, step.content);
    ASSERT_EQ(id.ok(), step.stored) << step.name;
    if (id) {
      // Ids have to keep rising across the refused steps too, because the listing of rows below
      // relies on id order being the order of adding.
      EXPECT_GT(*id, last_id);
      last_id = *id;
    } else {
      EXPECT_EQ(id.error(), "UNIQUE constraint failed: chunks.sha256");
    }
  }
  // Content added directly is recorded as text/plain even under a name ending in .md, unlike a
  // file added by its path. Sizes are in bytes: "same text" has 9.
  EXPECT_EQ(query_rows(db_file(), "SELECT title, mime, size FROM documents ORDER BY id"),
            (std::vector<std::string>{"a.md|text/plain|9", "c.md|text/plain|9",
                                      "empty1|text/plain|0", "d.md|text/plain|5"}));
  EXPECT_EQ(manager->index_texts(),
            (std::vector<std::string>{"same text", "Same text", "", "other"}));
  // Every listed document can be found.
  auto listed = manager->list_documents();
  ASSERT_TRUE(listed.ok());
  // One document has one chunk here, so equal counts mean that no document is without its text in
  // the index.
  EXPECT_EQ(listed->size(), manager->index_texts().size());

  // The same missing path twice: the first is stored, the call ends at the second, and the
  // path after it is not looked at.
  const std::string missing = (dir.path() / "gone.txt").string();
  // Both placeholders for the same path have the same text, so the second runs into the hash
  // constraint just like real content.
  auto added = manager->add_files({missing, missing, (dir.path() / "later.txt").string()});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "UNIQUE constraint failed: chunks.sha256");
  // Files stored before the failure stay stored: each file stands for itself, and the call as a
  // whole is not undone.
  EXPECT_EQ(query_rows(db_file(), "SELECT count(*) FROM documents WHERE path = '" + missing + "'"),
            std::vector<std::string>{"1"});
  EXPECT_FALSE(lines.contains("RAG: Processing file: " + (dir.path() / "later.txt").string()));
}

TEST_F(RagStoreTest, TooLargeATextIsRefusedAndNothingIsStored) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  // One byte over the limit, so a comparison that is off by one would show here or in the last
  // step, which adds exactly the limit.
  const std::string big(kMaxDocumentBytes + 1, 'a');
  auto refused = manager->add_content("huge.txt", big);
  ASSERT_FALSE(refused.ok());
  // The message starts with the name given to add_content, and for a file with its full path, so
  // the user can tell which item of a list was refused.
  EXPECT_EQ(refused.error(), "huge.txt: larger than 50 MiB");
  const auto file = dir.path() / "huge.txt";
  write_bytes(file, big);
  auto refused_file = manager->add_files({file.string()});
  ASSERT_FALSE(refused_file.ok());
  EXPECT_EQ(refused_file.error(), file.string() + ": larger than 50 MiB");
  EXPECT_EQ(query_rows(db_file(), "SELECT count(*) FROM documents"), std::vector<std::string>{"0"});
  EXPECT_TRUE(manager->index_texts().empty());
  // Exactly the limit is taken.
  ASSERT_TRUE(manager->add_content("full.txt", std::string(kMaxDocumentBytes, 'b')).ok());
}

TEST_F(RagStoreTest, ListingIsNewestFirstAndABadRowFailsItWithItsReason) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  auto empty = manager->list_documents();
  // No documents is an empty list and not an error.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(
      lines.take(),
      (std::vector<std::string>{
          "RAG: Attempting to load chunks from database...", "RAG: Found 0 chunks in database",
          "RAG: No chunks found, checking for documents without chunks...",
          "RAG: Search index now contains 0 documents", "RAG: Listing files from database",
          "RAG: Found 0 documents in database"}));

  // The times do not follow the ids, so the expected order 2, 1, 3 can come only from sorting by
  // added_at. The sizes include the largest value SQLite can store, and one time is negative.
  run_sql(db_file(),
          "INSERT INTO documents (id, path, title, mime, size, added_at) VALUES "
          "(1, 'p1', 't1', 'text/plain', 0, 100), (2, 'p2', '', 'text/markdown', "
          "9223372036854775807, 300), (3, 'p3', 't3', 'text/plain', 5, -7)");
  auto listed = manager->list_documents();
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, 2);
  EXPECT_EQ((*listed)[0].title, "");
  // Sizes are read as unsigned numbers, while times keep their sign, as the -7 below shows.
  EXPECT_EQ((*listed)[0].size, 9223372036854775807ull);
  EXPECT_EQ((*listed)[0].mime, "text/markdown");
  EXPECT_EQ((*listed)[0].added_at, 300);
  EXPECT_EQ((*listed)[1].id, 1);
  EXPECT_EQ((*listed)[2].added_at, -7);

  // The first field is an assignment that goes into an UPDATE as it stands; the second is the
  // whole message expected from the listing.
  struct Case {
    const char* set;
    const char* error;
  };
  // SQLite stores values of another type in a typed column, so 1.5 and 'abc' really get there. The
  // index in a message counts the selected columns from 0: id, path, title, mime, size, added_at.
  // The two casts make texts with broken UTF-8, one with an invalid byte at index 1 and one cut
  // off inside a character that starts at index 2.
  const Case cases[] = {
      {"title = NULL", "Invalid column type Null at index: 2, name: title"},
      {"size = -1", "Integer -1 out of range at index 4"},
      {"size = 1.5", "Invalid column type Real at index: 4, name: size"},
      {"size = 'abc'", "Invalid column type Text at index: 4, name: size"},
      {"path = CAST(X'61FF62' AS TEXT)",
       "Conversion error from type Text at index: 1, invalid utf-8 sequence of 1 bytes from index "
       "1"},
      {"mime = CAST(X'6162E282' AS TEXT)",
       "Conversion error from type Text at index: 3, incomplete utf-8 byte sequence from index 2"},
      {"added_at = X'00'", "Invalid column type Blob at index: 5, name: added_at"},
  };
  for (const auto& c : cases) {
    run_sql(db_file(), std::string("UPDATE documents SET ") + c.set + " WHERE id = 3");
    lines.take();
    auto failed = manager->list_documents();
    ASSERT_FALSE(failed.ok()) << c.set;
    EXPECT_EQ(failed.error(), c.error) << c.set;
    // The closing line with the count is missing, as it belongs to a listing that succeeded.
    EXPECT_EQ(lines.take(), std::vector<std::string>{"RAG: Listing files from database"});
    // Row 3 is made whole again, so that each case has exactly one bad column.
    run_sql(db_file(),
            "UPDATE documents SET path = 'p3', title = 't3', mime = 'text/plain', size = 5, "
            "added_at = -7 WHERE id = 3");
  }
  // Of two bad rows, the first in the listing's order is reported.
  run_sql(db_file(),
          "UPDATE documents SET size = -2 WHERE id = 1; "
          "UPDATE documents SET title = NULL WHERE id = 2");
  // Row 2 has the later time and comes first in the listing, so its NULL title is reported and not
  // the negative size of row 1. One bad row fails the whole list; the good row is not returned
  // alone.
  auto first = manager->list_documents();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Invalid column type Null at index: 2, name: title");

  // Opening still succeeds without the column, because loading and repairing do not need it. The
  // listing is what fails, with SQLite's message, the statement and the offset of the unknown
  // name: 24 bytes come before "mime".
  run_sql(db_file(), "ALTER TABLE documents RENAME COLUMN mime TO kind");
  manager = open_store();
  ASSERT_NE(manager, nullptr);
  auto broken = manager->list_documents();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(),
            "no such column: mime in SELECT id, path, title, mime, size, added_at FROM documents "
            "ORDER BY added_at DESC at offset 24");
}

TEST_F(RagStoreTest, RemovalAndRebuildReloadTheIndexFromTheDatabase) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  std::vector<std::int64_t> ids;
  for (const char* text : {"alpha text", "beta text", "gamma text"}) {
    auto id = manager->add_content(text, text);
    ASSERT_TRUE(id.ok());
    // The ids are kept because the removal below goes by id and not by name.
    ids.push_back(*id);
  }
  ASSERT_TRUE(manager->delete_document(ids[1]).ok());
  // The removal alone brings the index up to date; no rebuild is called in between.
  EXPECT_EQ(manager->index_texts(), (std::vector<std::string>{"alpha text", "gamma text"}));
  // The chunk has to go with its document. A row left behind would return to the index with the
  // next reload and would block the same text from being added again.
  EXPECT_EQ(
      query_rows(db_file(), "SELECT count(*) FROM chunks WHERE doc_id = " + std::to_string(ids[1])),
      std::vector<std::string>{"0"});
  auto found = manager->search("beta");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());

  // An id that matches nothing changes nothing and succeeds.
  const std::string db_before = read_file(db_file());
  ASSERT_TRUE(manager->delete_document(9999).ok());
  EXPECT_EQ(manager->index_texts(), (std::vector<std::string>{"alpha text", "gamma text"}));

  // A document without a chunk goes too; chunks another tool wrote join on rebuild in chunk id
  // order, and one whose text is NULL is left out.
  run_sql(db_file(),
          "INSERT INTO documents (id, path, title, mime, size, added_at) VALUES "
          "(50, 'x', 'x', 'text/plain', 0, 1), (51, 'y', 'y', 'text/plain', 0, 1);"
          "INSERT INTO chunks (doc_id, ord, text, sha256) VALUES (51, 0, NULL, 'n'), "
          "(51, 1, 'delta text', 'd')");
  // Document 50 has no chunk, so removing it must not depend on finding one.
  ASSERT_TRUE(manager->delete_document(50).ok());
  EXPECT_EQ(query_rows(db_file(), "SELECT count(*) FROM documents WHERE id = 50"),
            std::vector<std::string>{"0"});
  lines.take();
  ASSERT_TRUE(manager->rebuild_index().ok());
  // The count is of texts loaded: alpha, gamma and delta. The NULL chunk of document 51 is not
  // included.
  EXPECT_EQ(lines.take(), (std::vector<std::string>{"RAG: Rebuilding search index...",
                                                    "RAG: Rebuilt search index with 3 documents"}));
  EXPECT_EQ(manager->index_texts(),
            (std::vector<std::string>{"alpha text", "gamma text", "delta text"}));

  // A reload that cannot read the chunks is an error, and searches keep the index they had.
  run_sql(db_file(), "ALTER TABLE chunks RENAME TO chunks_gone");
  auto failed = manager->rebuild_index();
  ASSERT_FALSE(failed.ok());
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves open what follows it.
  EXPECT_EQ(failed.error().rfind("no such table: chunks", 0), 0u) << failed.error();
  // The new texts must be read completely before the old index is given up. Clearing it first
  // would leave searches empty after a failed reload.
  EXPECT_EQ(manager->index_texts(),
            (std::vector<std::string>{"alpha text", "gamma text", "delta text"}));
  // The line with the new count is written after a successful reload, so here only the starting
  // line appears.
  EXPECT_EQ(lines.take(), std::vector<std::string>{"RAG: Rebuilding search index..."});
}

TEST_F(RagStoreTest, AnEmptyDatabaseRebuildsToAnEmptyIndex) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  lines.take();
  // Nothing to load is a success with a count of 0, not a failure.
  ASSERT_TRUE(manager->rebuild_index().ok());
  EXPECT_EQ(lines.take().back(), "RAG: Rebuilt search index with 0 documents");
  EXPECT_TRUE(manager->index_texts().empty());
}

}  // namespace
}  // namespace kiv::rag
