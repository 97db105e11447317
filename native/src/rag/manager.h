#pragma once
// The knowledge-base engine: one SQLite connection to kb.sqlite and the in-memory index of every
// chunk text. One instance serves the whole process (see rag.h for the slot that holds it).
//
// Lock order: `db` before `index`. Intake, removal and rebuild take both; the search takes only
// `index`; the listing takes only `db`. Nothing takes `index` and then `db`.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "rag/rag_config.h"
#include "rag/search_index.h"
#include "rag/sqlite_db.h"

namespace kiv::rag {

// Limits, names, modes and texts of the knowledge base.
inline constexpr std::uint64_t kMaxDocumentBytes = 50ull * 1024 * 1024;
inline constexpr const char* kTooLargeSuffix = ": larger than 50 MiB";
inline constexpr const char* kDatabaseFileName = "kb.sqlite";
inline constexpr const char* kAppFolderName = "Tesmara";
inline constexpr const char* kStoreFolderName = "rag_store";
// The stored documents are the user's alone: folders 0700, files (the journals SQLite creates
// take the database file's mode) 0600.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr const char* kJournalSuffixes[] = {"-journal", "-wal", "-shm"};
inline constexpr const char* kStoreIsLinkText =
    "the knowledge-base folder rag_store is a symbolic link";
inline constexpr const char* kStoreNotOwnText =
    "the knowledge-base folder rag_store belongs to another user";
inline constexpr const char* kDatabaseIsLinkText =
    "the knowledge-base database kb.sqlite is a symbolic link";
inline constexpr const char* kDatabaseNotOwnText =
    "the knowledge-base database kb.sqlite belongs to another user";
inline constexpr const char* kDatabaseNotFileText =
    "the knowledge-base database kb.sqlite is not a regular file";

// One row of `documents` as the listing gives it.
struct DocumentRow {
  std::int64_t id = 0;
  std::string path;
  std::string title;
  std::string mime;
  std::uint64_t size = 0;
  std::int64_t added_at = 0;
};

template <class T>
struct Locked {
  explicit Locked(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
};

// The lower-case hexadecimal MD5 digest of the text (what the `sha256` column holds).
std::string chunk_hash(std::string_view text);
// The MIME type recorded for a file name's extension.
std::string mime_for_file_name(std::string_view file_name);
// The title of a file path: its last component, "Unknown" when it has none.
std::string title_for_path(std::string_view path);

class RagManager {
 public:
  // Opens (creating what is missing) the knowledge base in `store_dir` and loads the index.
  // The folder and the database are made the user's alone (as is the application's folder above
  // `store_dir`, when it is the user's own); a link or another account's folder or database in
  // their place fails the opening. Diagnostic lines go to `log`.
  static Result<std::unique_ptr<RagManager>> open(const std::filesystem::path& store_dir,
                                                  LineLog log);

  Result<std::uint64_t> add_files(const std::vector<std::string>& paths);
  Result<std::int64_t> add_content(const std::string& name, const std::string& content);
  Result<std::vector<std::string>> search(const std::string& query) const;
  Status delete_document(std::int64_t id);
  Status rebuild_index();
  Result<std::vector<DocumentRow>> list_documents() const;

  const RagConfig& config() const { return m_config; }
  const std::filesystem::path& store_dir() const { return m_store_dir; }
  // A copy of the index's texts, for checks.
  std::vector<std::string> index_texts() const;

 private:
  RagManager(RagConfig config, std::filesystem::path store_dir, Database db,
             SimpleSearchIndex index, LineLog log);
  Result<std::uint64_t> add_files_unguarded(const std::vector<std::string>& paths);
  Result<std::int64_t> add_content_unguarded(const std::string& name, const std::string& content);
  // Stores one document and its chunk in one transaction and appends the text to the index;
  // answers the document's id. Either all three happen or none does. `db` is held by the caller.
  Result<std::int64_t> store_document(Database& db, const std::string& path,
                                      const std::string& title, const std::string& mime,
                                      std::uint64_t size, std::string text, bool chunk_lines) const;
  // Reads every chunk text and swaps the new list in; `db` is held by the caller.
  Status reload_index(Database& db);
  // A diagnostic line never changes an outcome: one that cannot be written is dropped.
  void line(std::string_view text) const noexcept;

  RagConfig m_config;
  std::filesystem::path m_store_dir;
  std::shared_ptr<Locked<Database>> m_db;
  std::shared_ptr<Locked<SimpleSearchIndex>> m_index;
  LineLog m_log;
};

// The texts as a diagnostic line shows a list: quoted and escaped, in brackets.
std::string debug_list(const std::vector<std::string>& items);

// Writes each line to standard output in one write.
LineLog stdout_line_log();

}  // namespace kiv::rag
