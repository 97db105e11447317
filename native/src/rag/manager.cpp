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

// The folder and every missing folder above it; the knowledge base's own folder is private.
Status create_store_dir(const std::filesystem::path& store_dir) {
  std::error_code ec;
  std::filesystem::create_directories(store_dir.parent_path(), ec);
  if (ec) return Err(os_error_text(ec.value()));
  if (::mkdir(store_dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  struct stat info {};
  if (::stat(store_dir.c_str(), &info) != 0) return Err(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return Err(os_error_text(ENOTDIR));
  return {};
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
  if (auto status = create_store_dir(store_dir); !status) return std::move(status).take_error();
  auto db = Database::open(store_dir / kDatabaseFileName);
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
    log("RAG: Loading chunk " + std::to_string(i) + " into search index: " + loaded->texts[i]);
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
                                                std::uint64_t size, const std::string& text,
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
    line("RAG: Creating chunk for doc_id " + std::to_string(id) + " with content: '" + text + "'");
  }
  if (auto status = insert_chunk(db, id, text); !status) return std::move(status).take_error();
  if (auto status = transaction->commit(); !status) return std::move(status).take_error();
  if (chunk_lines) line("RAG: Chunk created successfully");
  return id;
}

void RagManager::append_to_index(std::string text) const {
  std::lock_guard lock(m_index->mutex);
  line("RAG: adding content to search index: '" + text + "'");
  m_index->value.add_document(std::move(text));
}

Result<std::uint64_t> RagManager::add_files(const std::vector<std::string>& paths) {
  line("RAG: Adding files: " + debug_list(paths));
  std::lock_guard db_lock(m_db->mutex);
  std::uint64_t count = 0;
  for (const std::string& path : paths) {
    line("RAG: Processing file: " + path);
    std::string title;
    std::string mime;
    std::string text;
    std::uint64_t size = 0;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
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
    auto id = store_document(m_db->value, path, title, mime, size, text, true);
    if (!id) return std::move(id).take_error();
    append_to_index(std::move(text));
    ++count;
  }
  return count;
}

Result<std::int64_t> RagManager::add_content(const std::string& name, const std::string& content) {
  line("RAG: Adding content with title: '" + name + "'");
  if (content.size() > kMaxDocumentBytes) return Err(too_large(name));
  std::lock_guard db_lock(m_db->mutex);
  auto id = store_document(m_db->value, name, name, kTextPlain, content.size(), content, false);
  if (!id) return id;
  append_to_index(content);
  return id;
}

Result<std::vector<std::string>> RagManager::search(const std::string& query) const {
  line("RAG: search called with query: '" + query + "'");
  std::lock_guard lock(m_index->mutex);
  const SimpleSearchIndex& index = m_index->value;
  line("RAG: search index contains " + std::to_string(index.count()) + " documents");
  const auto& texts = index.documents();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    line("RAG: search index doc " + std::to_string(i) + ": " + texts[i]);
  }
  std::vector<std::string> result = index.search(query, m_config.top_k, &m_log);
  line("RAG: search returned " + std::to_string(result.size()) + " results");
  for (std::size_t i = 0; i < result.size(); ++i) {
    line("RAG: result " + std::to_string(i) + ": " + result[i]);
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

std::vector<std::string> RagManager::index_texts() const {
  std::lock_guard lock(m_index->mutex);
  return m_index->value.documents();
}

}  // namespace kiv::rag
