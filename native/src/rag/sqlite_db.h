#pragma once
// A thin owner of one SQLite connection and its statements. Every value reaches SQL through a bound
// parameter; statement texts are fixed strings of the knowledge base.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kiv::rag {

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Status bind_int64(int position, std::int64_t value);
  Status bind_int(int position, int value);
  Status bind_text(int position, std::string_view value);

  // True for a row, false once the rows are done; on a failure the statement is reset (its own
  // result ignored) and the connection's message is the error.
  Result<bool> step();
  // Steps a statement that returns no rows to its end.
  Status run();
  Status reset();

  int column_type(int column) const { return sqlite3_column_type(m_stmt, column); }
  std::int64_t column_int64(int column) const { return sqlite3_column_int64(m_stmt, column); }
  double column_double(int column) const { return sqlite3_column_double(m_stmt, column); }
  // The column's bytes as stored (call column_type first: this converts other storage classes).
  std::string_view column_bytes(int column) const;
  const char* column_name(int column) const { return sqlite3_column_name(m_stmt, column); }

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
};

class Database {
 public:
  // Opens (creating when missing) read-write, URI names allowed, without SQLite's own mutex;
  // extended result codes on, a 5000 ms busy timeout and foreign keys enforced. Links are never
  // followed: a path that is, or passes through, a symbolic link fails, and `failure_code` (when
  // given) then holds SQLITE_CANTOPEN_SYMLINK.
  static Result<Database> open(const std::filesystem::path& file, int* failure_code = nullptr);

  Database(Database&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  Result<Statement> prepare(std::string_view sql);
  // Prepares and runs one statement that takes no parameters and returns no rows.
  Status exec(std::string_view sql);
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }
  // The extended result code of the connection's last failure.
  int last_error_code() const { return sqlite3_extended_errcode(m_db); }
  std::string error_text() const;

 private:
  explicit Database(sqlite3* db) : m_db(db) {}
  sqlite3* m_db;
};

// Runs a group of statements as one transaction: committed by commit(), rolled back otherwise.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db);
  Transaction(Transaction&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database* db) : m_db(db) {}
  Database* m_db;
};

}  // namespace kiv::rag
