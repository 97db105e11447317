/*
 * Wraps SQLite's C handles in move-only owners whose destructors finalize, close or roll back, and
 * turns result codes into errors carrying the connection's message. A database is opened and
 * configured first, then prepares statements, which are bound, stepped and read. Statements and
 * transactions keep a bare pointer to their connection, so they must end before it does.
 */
#include "rag/sqlite_db.h"

#include <utility>

namespace kiv::rag {
namespace {

constexpr int kBusyTimeoutMs = 5000;

Error connection_error(sqlite3* db) { return Err(sqlite3_errmsg(db)); }

}  // namespace

Statement::Statement(Statement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) {
  // Finalizing a null statement does nothing, so the moved-from object's destructor is harmless.
  other.m_stmt = nullptr;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Status Statement::bind_int64(int position, std::int64_t value) {
  if (sqlite3_bind_int64(m_stmt, position, value) != SQLITE_OK) return connection_error(m_db);
  return {};
}

Status Statement::bind_int(int position, int value) {
  if (sqlite3_bind_int(m_stmt, position, value) != SQLITE_OK) return connection_error(m_db);
  return {};
}

Status Statement::bind_text(int position, std::string_view value) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL: bind "" instead.
  const char* data = value.empty() ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call.
  if (sqlite3_bind_text64(m_stmt, position, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return connection_error(m_db);
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(m_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, which could replace it.
  Error error = connection_error(m_db);
  sqlite3_reset(m_stmt);
  return error;
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).take_error();
    if (!*row) return {};
  }
}

Status Statement::reset() {
  if (sqlite3_reset(m_stmt) != SQLITE_OK) return connection_error(m_db);
  return {};
}

std::string_view Statement::column_bytes(int column) const {
  // The text call comes first because it may convert the value to UTF-8, and the size must
  // describe the converted bytes. The view holds only until the next step, reset or finalize.
  const auto* text = sqlite3_column_text(m_stmt, column);
  const int size = sqlite3_column_bytes(m_stmt, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

Result<Database> Database::open(const std::filesystem::path& file, int* failure_code) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Extended codes are not switched on yet, so rc alone may be only the primary code. SQLite can
    // leave the handle null when it has no memory for it.
    if (failure_code != nullptr) *failure_code = db ? sqlite3_extended_errcode(db) : rc;
    Error error = db ? connection_error(db) : Err(sqlite3_errstr(rc));
    sqlite3_close(db);
    return error;
  }
  // From here the owner closes the connection on an early return.
  Database opened(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto status = opened.exec("PRAGMA foreign_keys = ON"); !status) {
    return std::move(status).take_error();
  }
  return opened;
}

Database::~Database() { sqlite3_close(m_db); }

std::string Database::error_text() const { return sqlite3_errmsg(m_db); }

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = sqlite3_errmsg(m_db);
    // A plain SQL error that SQLite can place in the statement names the statement and where.
    const int offset = sqlite3_error_offset(m_db);
    // The low byte is the primary code: extended code 257 & 0xff gives 1, SQLITE_ERROR. A negative
    // offset means no position is known.
    if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
      message += " in " + std::string(sql) + " at offset " + std::to_string(offset);
    }
    sqlite3_finalize(stmt);
    return Err(std::move(message));
  }
  return Statement(m_db, stmt);
}

Status Database::exec(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::move(statement).take_error();
  return statement->run();
}

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not midway
  // through the group.
  if (auto status = db.exec("BEGIN IMMEDIATE"); !status) return std::move(status).take_error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (m_db != nullptr) (void)m_db->exec("ROLLBACK");
}

Status Transaction::commit() {
  Status status = m_db->exec("COMMIT");
  // Cleared only on success; after a failed commit the destructor still rolls back.
  if (status) m_db = nullptr;
  return status;
}

}  // namespace kiv::rag
