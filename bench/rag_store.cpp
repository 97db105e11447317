// Cost of the knowledge base's store as users feel it: adding documents, opening a knowledge base
// of 1k, 10k and 50k documents at start-up, the memory the open knowledge base holds, and one
// whole search as the ask runs it (every diagnostic line written, here to /dev/null). Each
// figure is set against the plainest SQLite work that stores or reads the same rows, measured in
// the same run. KIV_BENCH_FULL=1 adds more intake and the 50k start-up with more rounds.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "rag/manager.h"
#include "support/test_support.h"

namespace {

using kiv::rag::LineLog;
using kiv::rag::RagManager;

constexpr std::size_t kTextBytes = 2048;
constexpr int kWordKinds = 3000;

// Texts of about 2 KB whose words are "w<n>" with n drawn mostly from the first few hundred, so
// they share words as real documents do; each starts with its number, so no two are equal.
std::vector<std::string> make_texts(int count, unsigned seed) {
  std::mt19937 random(seed);
  std::geometric_distribution<int> rank(0.004);
  std::vector<std::string> texts;
  texts.reserve(count);
  for (int i = 0; i < count; ++i) {
    std::string text = "Document " + std::to_string(i) + ".";
    while (text.size() < kTextBytes) text += " w" + std::to_string(rank(random) % kWordKinds);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string make_query(int words, unsigned seed) {
  std::mt19937 random(seed);
  std::geometric_distribution<int> rank(0.004);
  std::string query;
  for (int i = 0; i < words; ++i) {
    if (i % 17 == 0) query += i % 34 == 0 ? "[MIC] " : "[SYSTEM] ";
    query +=
        (i % 11 == 10 ? std::string("...") : "w" + std::to_string(rank(random) % kWordKinds)) + " ";
  }
  return query;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The reference intake: the same two rows per document through prepared statements, one
// transaction per document, no lines and no index.
void plain_insert(sqlite3* db, const std::string& name, const std::string& text) {
  sqlite3_stmt* doc = nullptr;
  sqlite3_stmt* chunk = nullptr;
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO documents (path, title, mime, size, added_at) VALUES "
                           "(?, ?, 'text/plain', ?, 0)",
                           -1, &doc, nullptr),
        db);
  sqlite3_bind_text(doc, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(doc, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(doc, 3, static_cast<sqlite3_int64>(text.size()));
  check(sqlite3_step(doc), db);
  sqlite3_finalize(doc);
  check(sqlite3_prepare_v2(db, "INSERT INTO chunks (doc_id, ord, text, sha256) VALUES (?, 0, ?, ?)",
                           -1, &chunk, nullptr),
        db);
  sqlite3_bind_int64(chunk, 1, sqlite3_last_insert_rowid(db));
  sqlite3_bind_text(chunk, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  const std::string hash = kiv::rag::chunk_hash(text);
  sqlite3_bind_text(chunk, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
  check(sqlite3_step(chunk), db);
  sqlite3_finalize(chunk);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

sqlite3* open_plain(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::exit(1);
  return db;
}

// A store folder holding `texts`, written in one transaction (its own cost is not measured).
void fill_store(const std::filesystem::path& store, const std::vector<std::string>& texts,
                const LineLog& quiet) {
  (void)RagManager::open(store, quiet);
  sqlite3* db = open_plain(store / kiv::rag::kDatabaseFileName);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sqlite3_stmt* doc = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO documents (id, path, title, mime, size, added_at) VALUES "
                       "(?, 'p', 't', 'text/plain', 2048, 0)",
                       -1, &doc, nullptr);
    sqlite3_bind_int64(doc, 1, static_cast<sqlite3_int64>(i + 1));
    check(sqlite3_step(doc), db);
    sqlite3_finalize(doc);
    sqlite3_stmt* chunk = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO chunks (doc_id, ord, text, sha256) VALUES (?, 0, ?, ?)", -1,
                       &chunk, nullptr);
    sqlite3_bind_int64(chunk, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_text(chunk, 2, texts[i].c_str(), -1, SQLITE_STATIC);
    const std::string hash = kiv::rag::chunk_hash(texts[i]);
    sqlite3_bind_text(chunk, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(chunk), db);
    sqlite3_finalize(chunk);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// The reference start-up: every chunk text read into memory.
std::size_t plain_load(const std::filesystem::path& file) {
  sqlite3* db = open_plain(file);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT text FROM chunks", -1, &select, nullptr);
  std::vector<std::string> texts;
  while (sqlite3_step(select) == SQLITE_ROW) {
    texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                       static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return texts.size();
}

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field) {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The peak memory that opening the store adds: measured in a child process, so that what this
// program allocated before does not hide it (the child's peak starts at its size when forked).
double open_peak_mb(const std::filesystem::path& store, const LineLog& log) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const long start = status_kib("VmRSS:");
    auto manager = RagManager::open(store, log);
    const long peak = status_kib("VmHWM:");
    const double grown = manager.ok() ? (peak - start) / 1024.0 : -1;
    (void)!::write(pipe_fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double grown = -1;
  (void)!::read(pipe_fds[0], &grown, sizeof grown);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return grown;
}

}  // namespace

int main() {
  kiv::bench::print_cpus();
  const bool full = std::getenv("KIV_BENCH_FULL") != nullptr;
  kiv::testing::TempDir dir;
  // Every line is formatted and written, as in the application, but to /dev/null.
  auto null_out = std::make_shared<std::ofstream>("/dev/null");
  const LineLog to_null = [null_out](std::string_view line) {
    *null_out << line << '\n';
    null_out->flush();
  };
  std::printf("texts of about %zu bytes; lines written to /dev/null\n", kTextBytes);

  // Intake: documents added one by one into an empty knowledge base.
  {
    const int count = full ? 2000 : 300;
    const auto texts = make_texts(count, 1);
    auto manager = RagManager::open(dir.path() / "intake", to_null);
    sqlite3* plain = open_plain(dir.path() / "intake-plain.sqlite");
    sqlite3_exec(
        plain,
        "CREATE TABLE documents (id INTEGER PRIMARY KEY, path TEXT, title TEXT, mime TEXT, "
        "size INTEGER, added_at INTEGER); CREATE TABLE chunks (id INTEGER PRIMARY KEY, "
        "doc_id INTEGER, ord INTEGER, text TEXT, sha256 TEXT UNIQUE, FOREIGN KEY(doc_id) "
        "REFERENCES documents(id)); PRAGMA foreign_keys = ON",
        nullptr, nullptr, nullptr);
    const int rounds = 5;
    const int per_round = count / rounds;
    auto [ours, reference] = kiv::bench::alternating_per_call<std::milli>(
        rounds, per_round,
        [&, next = 0](int) mutable {
          const auto& text = texts[static_cast<std::size_t>(next++ % count)];
          if (!(*manager)->add_content("doc" + std::to_string(next), text).ok()) std::exit(1);
        },
        [&, next = 0](int) mutable {
          plain_insert(plain, "doc" + std::to_string(next),
                       texts[static_cast<std::size_t>(next) % count]);
          ++next;
        });
    sqlite3_close(plain);
    std::printf(
        "intake, %d documents: add_content %.3f ms each (%.0f per second); plain SQLite "
        "inserts %.3f ms; ratio %.2f\n",
        count, ours, 1000.0 / ours, reference, ours / reference);
  }

  // Start-up and memory, for knowledge bases of growing size.
  std::vector<int> sizes = {1000, 10000};
  if (full) sizes.push_back(50000);
  for (int size : sizes) {
    const auto store = dir.path() / ("store" + std::to_string(size));
    std::size_t text_bytes = 0;
    {
      const auto texts = make_texts(size, 2);
      for (const auto& t : texts) text_bytes += t.size();
      fill_store(store, texts, to_null);
    }
    const int runs = size >= 50000 ? 3 : 5;
    const double ours = kiv::bench::median_ms(1, runs, [&] {
      if (!RagManager::open(store, to_null).ok()) std::exit(1);
    });
    const double reference = kiv::bench::median_ms(1, runs, [&] {
      if (plain_load(store / kiv::rag::kDatabaseFileName) != static_cast<std::size_t>(size))
        std::exit(1);
    });
    const double peak = open_peak_mb(store, to_null);
    auto manager = RagManager::open(store, to_null);
    std::printf(
        "start-up, %5d documents (%.1f MB of text): open %.1f ms; plain SQLite read of "
        "the texts %.1f ms; ratio %.2f; peak memory of the open +%.1f MB\n",
        size, text_bytes / 1e6, ours, reference, ours / reference, peak);

    // One ask's search, lines and all, with a query the size of 5,000 spoken words.
    const std::string query = make_query(5000, 3);
    const double search = kiv::bench::median_ms(1, 5, [&] {
      if (!(*manager)->search(query).ok()) std::exit(1);
    });
    std::printf("ask search, %5d documents, 5,000-word query, every line written: %.1f ms\n", size,
                search);
  }
  return 0;
}
