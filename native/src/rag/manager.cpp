#include "rag/manager.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "base/debug_text.h"
#include "base/file_read.h"
#include "base/file_write.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace kiv::rag {
namespace {

constexpr const char* kCreateDocuments =
    "CREATE TABLE IF NOT EXISTS documents ("
    "id INTEGER PRIMARY KEY, path TEXT, title TEXT, mime TEXT, size INTEGER, added_at INTEGER)";
constexpr const char* kCreateChunks =
    "CREATE TABLE IF NOT EXISTS chunks ("
    "id INTEGER PRIMARY KEY, doc_id INTEGER, ord INTEGER, text TEXT, sha256 TEXT UNIQUE, "
    "FOREIGN KEY(doc_id) REFERENCES documents(id))";
constexpr const char* kSelectChunkTexts = "SELECT text FROM chunks";
constexpr const char* kSelectDocumentsWithoutChunks =
    "SELECT id, title FROM documents WHERE id NOT IN (SELECT DISTINCT doc_id FROM chunks)";
constexpr const char* kInsertDocument =
    "INSERT INTO documents (path, title, mime, size, added_at) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertChunk =
    "INSERT INTO chunks (doc_id, ord, text, sha256) VALUES (?, ?, ?, ?)";
constexpr const char* kDeleteChunks = "DELETE FROM chunks WHERE doc_id = ?";
constexpr const char* kDeleteDocument = "DELETE FROM documents WHERE id = ?";
constexpr const char* kSelectDocuments =
    "SELECT id, path, title, mime, size, added_at FROM documents ORDER BY added_at DESC";

constexpr const char* kPlaceholderHead = "PLACEHOLDER: Please add your content for file: ";
constexpr const char* kPlaceholderTail =
    "\n\nTo add real content, you can:\n1. Copy your file content\n2. Create a new file with that "
    "content\n3. Add it through the file picker";
constexpr const char* kTextPlain = "text/plain";

std::string too_large(std::string_view name) { return std::string(name) + kTooLargeSuffix; }

std::int64_t now_unix_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A diagnostic line that shows outside text (a name, a path, a document's text, a query): the
// head, the text with its control characters escaped so that the line stays one line, the tail.
std::string line_showing(std::string_view head, std::string_view text, std::string_view tail = {}) {
  std::string line;
  line.reserve(head.size() + text.size() + tail.size());
  line.append(head);
  append_debug_escaped(line, text);
  line.append(tail);
  return line;
}

// The chunk texts of the database in the order SQLite yields them. Values that are not valid
// UTF-8 text are left out. A failed step ends the list; its message is kept for callers that
// must not take a short list for a whole one.
struct ChunkTexts {
  std::vector<std::string> texts;
  std::optional<std::string> step_error;
};

Result<ChunkTexts> load_chunk_texts(Database& db) {
  auto statement = db.prepare(kSelectChunkTexts);
  if (!statement) return std::move(statement).take_error();
  ChunkTexts out;
  for (;;) {
    auto row = statement->step();
    if (!row) {
      out.step_error = row.error();
      break;
    }
    if (!*row) break;
    if (statement->column_type(0) != SQLITE_TEXT) continue;
    std::string_view text = statement->column_bytes(0);
    if (!is_valid_utf8(text)) continue;
    out.texts.emplace_back(text);
  }
  return out;
}

// One row of the repair query, or nothing when it cannot be read as an id and a title.
std::optional<std::pair<std::int64_t, std::string>> read_id_title_row(const Statement& row) {
  if (row.column_type(0) != SQLITE_INTEGER || row.column_type(1) != SQLITE_TEXT) {
    return std::nullopt;
  }
  std::string_view title = row.column_bytes(1);
  if (!is_valid_utf8(title)) return std::nullopt;
  return std::make_pair(row.column_int64(0), std::string(title));
}

Status insert_chunk(Database& db, std::int64_t doc_id, std::string_view text) {
  auto insert = db.prepare(kInsertChunk);
  if (!insert) return std::move(insert).take_error();
  const std::string hash = chunk_hash(text);
  for (Status s : {insert->bind_int64(1, doc_id), insert->bind_int(2, 0),
                   insert->bind_text(3, text), insert->bind_text(4, hash)}) {
    if (!s) return s;
  }
  return insert->run();
}

// Gives every document without a chunk one chunk holding its title, all in one transaction. A
// title equal to a stored chunk text cannot be stored twice; that document is left as it is
// rather than failing the whole knowledge base.
Result<std::vector<std::string>> repair_documents_without_chunks(Database& db, const LineLog& log) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto select = db.prepare(kSelectDocumentsWithoutChunks);
    if (!select) return std::move(select).take_error();
    for (;;) {
      auto row = select->step();
      if (!row || !*row) break;
      if (auto read = read_id_title_row(*select)) rows.push_back(std::move(*read));
    }
  }
  std::vector<std::string> added;
  if (rows.empty()) return added;
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::move(transaction).take_error();
  for (auto& [id, title] : rows) {
    log("RAG: Found document " + std::to_string(id) +
        " without chunks, creating placeholder chunk");
    if (auto status = insert_chunk(db, id, title); !status) {
      if (db.last_error_code() == SQLITE_CONSTRAINT_UNIQUE) {
        log("RAG: Document " + std::to_string(id) +
            " keeps no placeholder chunk: its title is already a stored chunk text");
        continue;
      }
      return std::move(status).take_error();
    }
    added.push_back(std::move(title));
  }
  if (auto status = transaction->commit(); !status) return std::move(status).take_error();
  return added;
}

// The folder and every missing folder above it. The knowledge base's own folder must be a real
// folder of the user's and is made private, whatever mode it was left with. The application's
// folder above it is made private too when it is the user's own; a link there is the user's own
// arrangement and is left as it is.
Status open_private_store_dir(const std::filesystem::path& store_dir) {
  const std::filesystem::path app_dir = store_dir.parent_path();
  if (auto made = create_folders(app_dir, kPrivateFolderMode); !made) return made;
  (void)restrict_own_folder(app_dir, kPrivateFolderMode);
  if (::mkdir(store_dir.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    return Err(os_error_text(errno));
  }
  auto owner = restrict_own_folder(store_dir, kPrivateFolderMode);
  if (!owner) return std::move(owner).take_error();
  switch (*owner) {
    case FolderOwner::kSelf:
      return {};
    case FolderOwner::kLink:
      return Err(kStoreIsLinkText);
    case FolderOwner::kOther:
      break;
  }
  return Err(kStoreNotOwnText);
}

// Makes kb.sqlite (created when missing) and any journal SQLite left beside it the user's alone
// before SQLite opens the database. SQLite gives the journals it creates the database file's
// mode, so they are private from then on too.
Status prepare_database_files(const std::filesystem::path& file) {
  auto owner = restrict_own_file(file, kPrivateFileMode, true);
  if (!owner) return std::move(owner).take_error();
  switch (*owner) {
    case FileOwner::kSelf:
      break;
    case FileOwner::kLink:
      return Err(kDatabaseIsLinkText);
    case FileOwner::kOther:
      return Err(kDatabaseNotOwnText);
    case FileOwner::kAbsent:
    case FileOwner::kNotRegular:
      return Err(kDatabaseNotFileText);
  }
  // A journal that is a link or not the user's is left alone: SQLite opens journals without
  // following links and fails on such a file itself.
  for (const char* suffix : kJournalSuffixes) {
    (void)restrict_own_file(file.string() + suffix, kPrivateFileMode, false);
  }
  return {};
}

// Opens kb.sqlite in the (checked) folder. Told not to follow links, SQLite refuses a path that
// passes through any link, and the user's data folder may well be one: it is handed the folder's
// real path instead, and the file's name, which must not be a link.
Result<Database> open_database(const std::filesystem::path& store_dir) {
  const std::filesystem::path file = store_dir / kDatabaseFileName;
  if (auto prepared = prepare_database_files(file); !prepared) {
    return std::move(prepared).take_error();
  }
  std::error_code ec;
  const std::filesystem::path real_dir = std::filesystem::canonical(store_dir, ec);
  if (ec) return Err(os_error_text(ec.value()));
  int failure = SQLITE_OK;
  auto db = Database::open(real_dir / kDatabaseFileName, &failure);
  if (!db && failure == SQLITE_CANTOPEN_SYMLINK) return Err(kDatabaseIsLinkText);
  return db;
}

// Runs an intake operation, turning an exception (memory running out, most likely) into its error
// text. The rows of a document not yet committed are rolled back as the exception leaves its
// transaction, and a text joins the index only after its commit, so nothing half-done remains.
template <class Operation>
auto guarded(Operation&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

// The text of a file for intake: its bytes when it is a regular file that holds valid UTF-8,
// else empty (folders, devices and pipes give no text and are never waited on).
Result<std::string> read_document_text(const std::string& path) {
  FileRead read = read_regular_file(path, kMaxDocumentBytes);
  if (read.outcome == FileReadOutcome::kTooLarge) return Err(too_large(path));
  if (read.outcome != FileReadOutcome::kText || !is_valid_utf8(read.text)) return std::string();
  return std::move(read.text);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

Error invalid_column_type(const Statement& row, int column) {
  return Err(std::string("Invalid column type ") + storage_class_name(row.column_type(column)) +
             " at index: " + std::to_string(column) + ", name: " + row.column_name(column));
}

Result<std::int64_t> read_integer_column(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_INTEGER) return invalid_column_type(row, column);
  return row.column_int64(column);
}

Result<std::string> read_text_column(const Statement& row, int column) {
  if (row.column_type(column) != SQLITE_TEXT) return invalid_column_type(row, column);
  std::string_view bytes = row.column_bytes(column);
  if (auto fault = first_utf8_fault(bytes)) {
    std::string detail =
        fault->length == 0
            ? "incomplete utf-8 byte sequence from index " + std::to_string(fault->offset)
            : "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
                  std::to_string(fault->offset);
    return Err("Conversion error from type Text at index: " + std::to_string(column) + ", " +
               detail);
  }
  return std::string(bytes);
}

Result<DocumentRow> read_document_row(const Statement& row) {
  DocumentRow out;
  auto id = read_integer_column(row, 0);
  if (!id) return std::move(id).take_error();
  out.id = *id;
  for (auto [column, field] : {std::pair{1, &out.path}, {2, &out.title}, {3, &out.mime}}) {
    auto text = read_text_column(row, column);
    if (!text) return std::move(text).take_error();
    *field = std::move(*text);
  }
  auto size = read_integer_column(row, 4);
  if (!size) return std::move(size).take_error();
  if (*size < 0) return Err("Integer " + std::to_string(*size) + " out of range at index 4");
  out.size = static_cast<std::uint64_t>(*size);
  auto added_at = read_integer_column(row, 5);
  if (!added_at) return std::move(added_at).take_error();
  out.added_at = *added_at;
  return out;
}

}  // namespace

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  return out + "]";
}

std::string chunk_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string title_for_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string_view part = path.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty() || parts.back() == "..") return "Unknown";
  // A bare drive such as C: names no file.
  const std::string_view last = parts.back();
  const bool leads_path = path.substr(0, last.size()) == last;
  if (parts.size() == 1 && leads_path && last.size() == 2 && last[1] == ':' &&
      ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'))) {
    return "Unknown";
  }
  return std::string(last);
}

std::string mime_for_file_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = file_name.substr(dot + 1);
  static constexpr std::pair<std::string_view, const char*> kTable[] = {
      {"md", "text/markdown"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"txt", "text/plain"},
      {"pdf", "application/pdf"},
      {"csv", "text/csv"},
  };
  for (const auto& [known, mime] : kTable) {
    if (extension == known) return mime;
  }
  return "application/octet-stream";
}

LineLog stdout_line_log() {
  return [](std::string_view text) {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
}

RagManager::RagManager(RagConfig config, std::filesystem::path store_dir, Database db,
                       SimpleSearchIndex index, LineLog log)
    : m_config(std::move(config)),
      m_store_dir(std::move(store_dir)),
      m_db(std::make_shared<Locked<Database>>(std::move(db))),
      m_index(std::make_shared<Locked<SimpleSearchIndex>>(std::move(index))),
      m_log(std::move(log)) {}

Result<std::unique_ptr<RagManager>> RagManager::open(const std::filesystem::path& store_dir,
                                                     LineLog log) {
  if (auto status = open_private_store_dir(store_dir); !status) {
    return std::move(status).take_error();
  }
  auto db = open_database(store_dir);
  if (!db) return std::move(db).take_error();
  for (const char* create : {kCreateDocuments, kCreateChunks}) {
    if (auto status = db->exec(create); !status) return std::move(status).take_error();
  }
  auto config = load_or_create_rag_config(store_dir);
  if (!config) return std::move(config).take_error();

  SimpleSearchIndex index;
  log("RAG: Attempting to load chunks from database...");
  auto loaded = load_chunk_texts(*db);
  if (!loaded) return std::move(loaded).take_error();
  log("RAG: Found " + std::to_string(loaded->texts.size()) + " chunks in database");
  for (std::size_t i = 0; i < loaded->texts.size(); ++i) {
    log(line_showing("RAG: Loading chunk " + std::to_string(i) + " into search index: ",
                     loaded->texts[i]));
    index.add_document(std::move(loaded->texts[i]));
  }
  if (index.count() == 0) {
    log("RAG: No chunks found, checking for documents without chunks...");
    auto repaired = repair_documents_without_chunks(*db, log);
    if (!repaired) return std::move(repaired).take_error();
    for (auto& title : *repaired) index.add_document(std::move(title));
  }
  log("RAG: Search index now contains " + std::to_string(index.count()) + " documents");
  return std::unique_ptr<RagManager>(new RagManager(std::move(*config), store_dir, std::move(*db),
                                                    std::move(index), std::move(log)));
}

Result<std::int64_t> RagManager::store_document(Database& db, const std::string& path,
                                                const std::string& title, const std::string& mime,
                                                std::uint64_t size, std::string text,
                                                bool chunk_lines) const {
  // The document and its chunk are stored together or not at all, so a refused chunk (a text
  // stored before) never leaves a listed document that no search can find.
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::move(transaction).take_error();
  auto insert = db.prepare(kInsertDocument);
  if (!insert) return std::move(insert).take_error();
  for (Status s :
       {insert->bind_text(1, path), insert->bind_text(2, title), insert->bind_text(3, mime),
        insert->bind_int64(4, static_cast<std::int64_t>(size)),
        insert->bind_int64(5, now_unix_seconds())}) {
    if (!s) return std::move(s).take_error();
  }
  if (auto status = insert->run(); !status) return std::move(status).take_error();
  const std::int64_t id = db.last_insert_rowid();
  if (chunk_lines) {
    line(line_showing("RAG: Creating chunk for doc_id " + std::to_string(id) + " with content: '",
                      text, "'"));
  }
  if (auto status = insert_chunk(db, id, text); !status) return std::move(status).take_error();
  // Whatever can fail on the index's side happens before the commit: a text that cannot join the
  // index is not stored either. Nothing but this operation, which holds `db`, adds to the index
  // or replaces it, so the room made here is still there after the commit.
  // After the commit nothing may fail, so even the line is made before it.
  SimpleSearchIndex::Entry entry(std::move(text));
  const std::string index_line =
      line_showing("RAG: adding content to search index: '", entry.text(), "'");
  {
    std::lock_guard lock(m_index->mutex);
    m_index->value.reserve_more(1);
  }
  if (auto status = transaction->commit(); !status) return std::move(status).take_error();
  if (chunk_lines) line("RAG: Chunk created successfully");
  std::lock_guard lock(m_index->mutex);
  line(index_line);
  m_index->value.append_reserved(std::move(entry));
  return id;
}

Result<std::uint64_t> RagManager::add_files(const std::vector<std::string>& paths) {
  return guarded([&] { return add_files_unguarded(paths); });
}

Result<std::uint64_t> RagManager::add_files_unguarded(const std::vector<std::string>& paths) {
  line("RAG: Adding files: " + debug_list(paths));
  std::lock_guard db_lock(m_db->mutex);
  std::uint64_t count = 0;
  for (const std::string& path : paths) {
    line(line_showing("RAG: Processing file: ", path));
    std::string title;
    std::string mime;
    std::string text;
    std::uint64_t size = 0;
    struct stat info {};
    // The system reads a path only up to its first NUL byte, so a path that holds one would name
    // another file: its metadata cannot be read, as for any malformed path.
    const bool malformed = path.find('\0') != std::string::npos;
    if (malformed || ::stat(path.c_str(), &info) != 0) {
      title = path;
      mime = kTextPlain;
      text = kPlaceholderHead + path + kPlaceholderTail;
      size = text.size();
    } else {
      if (::stat(path.c_str(), &info) != 0) return Err(os_error_text(errno));
      size = static_cast<std::uint64_t>(info.st_size);
      if (S_ISREG(info.st_mode) && size > kMaxDocumentBytes) return Err(too_large(path));
      title = title_for_path(path);
      mime = mime_for_file_name(title);
      auto read = read_document_text(path);
      if (!read) return std::move(read).take_error();
      text = std::move(*read);
    }
    auto id = store_document(m_db->value, path, title, mime, size, std::move(text), true);
    if (!id) return std::move(id).take_error();
    ++count;
  }
  return count;
}

Result<std::int64_t> RagManager::add_content(const std::string& name, const std::string& content) {
  return guarded([&] { return add_content_unguarded(name, content); });
}

Result<std::int64_t> RagManager::add_content_unguarded(const std::string& name,
                                                       const std::string& content) {
  line(line_showing("RAG: Adding content with title: '", name, "'"));
  if (content.size() > kMaxDocumentBytes) return Err(too_large(name));
  std::lock_guard db_lock(m_db->mutex);
  return store_document(m_db->value, name, name, kTextPlain, content.size(), content, false);
}

Result<std::vector<std::string>> RagManager::search(const std::string& query) const {
  line(line_showing("RAG: search called with query: '", query, "'"));
  std::lock_guard lock(m_index->mutex);
  const SimpleSearchIndex& index = m_index->value;
  line("RAG: search index contains " + std::to_string(index.count()) + " documents");
  const auto& texts = index.documents();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    line(line_showing("RAG: search index doc " + std::to_string(i) + ": ", texts[i]));
  }
  std::vector<std::string> result = index.search(query, m_config.top_k, &m_log);
  line("RAG: search returned " + std::to_string(result.size()) + " results");
  for (std::size_t i = 0; i < result.size(); ++i) {
    line(line_showing("RAG: result " + std::to_string(i) + ": ", result[i]));
  }
  return result;
}

Status RagManager::reload_index(Database& db) {
  // Read into a new list and swap it in whole: a failed read keeps the index searches rely on.
  auto loaded = load_chunk_texts(db);
  if (!loaded) return std::move(loaded).take_error();
  if (loaded->step_error) return Err(*loaded->step_error);
  SimpleSearchIndex fresh;
  for (auto& text : loaded->texts) fresh.add_document(std::move(text));
  std::lock_guard lock(m_index->mutex);
  m_index->value = std::move(fresh);
  return {};
}

Status RagManager::delete_document(std::int64_t id) {
  std::lock_guard db_lock(m_db->mutex);
  Database& db = m_db->value;
  for (const char* sql : {kDeleteChunks, kDeleteDocument}) {
    auto statement = db.prepare(sql);
    if (!statement) return std::move(statement).take_error();
    if (auto status = statement->bind_int64(1, id); !status) return status;
    if (auto status = statement->run(); !status) return status;
  }
  return reload_index(db);
}

Status RagManager::rebuild_index() {
  line("RAG: Rebuilding search index...");
  std::lock_guard db_lock(m_db->mutex);
  if (auto status = reload_index(m_db->value); !status) return status;
  std::size_t count = 0;
  {
    std::lock_guard lock(m_index->mutex);
    count = m_index->value.count();
  }
  line("RAG: Rebuilt search index with " + std::to_string(count) + " documents");
  return {};
}

Result<std::vector<DocumentRow>> RagManager::list_documents() const {
  line("RAG: Listing files from database");
  std::lock_guard db_lock(m_db->mutex);
  auto statement = m_db->value.prepare(kSelectDocuments);
  if (!statement) return std::move(statement).take_error();
  std::vector<DocumentRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::move(row).take_error();
    if (!*row) break;
    auto read = read_document_row(*statement);
    if (!read) return std::move(read).take_error();
    rows.push_back(std::move(*read));
  }
  if (auto status = statement->reset(); !status) return std::move(status).take_error();
  line("RAG: Found " + std::to_string(rows.size()) + " documents in database");
  return rows;
}

void RagManager::line(std::string_view text) const noexcept {
  try {
    m_log(text);
  } catch (...) {
    // Dropped: the operation's outcome stands whether or not its line could be written.
  }
}

std::vector<std::string> RagManager::index_texts() const {
  std::lock_guard lock(m_index->mutex);
  return m_index->value.documents();
}

}  // namespace kiv::rag
