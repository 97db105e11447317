#pragma once
// Shared pieces of the knowledge-base tests: a temporary store folder, the lines the engine
// prints, and direct SQL on kb.sqlite for states that only another program could produce.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rag/manager.h"
#include "support/test_support.h"

namespace kiv::rag::testing {

// Collects the engine's lines; safe to use from several threads.
class Lines {
 public:
  LineLog log() {
    return [this](std::string_view line) {
      std::lock_guard lock(m_mutex);
      m_lines.emplace_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_lines, {});
  }
  bool contains(const std::string& line) {
    std::lock_guard lock(m_mutex);
    return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Runs SQL on a database file through a connection of its own.
inline void run_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message << " in " << sql;
}

// The rows of a query, each as its columns joined by '|' (NULL as "NULL").
inline std::vector<std::string> query_rows(const std::filesystem::path& file,
                                           const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, c);
        row += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
  } else {
    rows.push_back(std::string("error: ") + sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class RagStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path store() const { return dir.path() / "data" / "Tesmara" / "rag_store"; }
  std::filesystem::path db_file() const { return store() / "kb.sqlite"; }

  // Opens the store, failing the test when it cannot be opened.
  std::unique_ptr<RagManager> open_store() {
    auto opened = RagManager::open(store(), lines.log());
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    return opened.ok() ? std::move(*opened) : nullptr;
  }

  // Creates an empty store (both tables, default settings) and closes it again.
  void create_empty_store() {
    ASSERT_NE(open_store(), nullptr);
    lines.take();
  }

  ::kiv::testing::TempDir dir;
  Lines lines;
};

}  // namespace kiv::rag::testing
