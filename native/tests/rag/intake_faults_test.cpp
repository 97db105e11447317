// Intake under faults: a path that the system would read only in part, and memory that runs out
// at any allocation of an intake. Whatever fails, the database and the index agree: a stored
// document is searchable, and a document that could not be indexed is not stored.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>

#include "rag/search_index.h"
#include "rag_fixture.h"

// --- Allocation faults ------------------------------------------------------------------------
// This test program's allocation functions: they pass every request to malloc, except that a test
// can make the nth allocation of its own thread fail. Other threads are never affected.
namespace {
thread_local long t_allocations_until_failure = -1;  // below 0: no failure planned
}  // namespace

// Out of line, so that the compiler does not pair an inlined free with the new beside it.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (t_allocations_until_failure == 0) {
    t_allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (t_allocations_until_failure > 0) --t_allocations_until_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kiv::rag {
namespace {

namespace fs = std::filesystem;
using testing::query_rows;
using testing::RagStoreTest;

// Runs `operation` with its nth allocation (counted from 0) failing; answers whether that
// allocation was reached, that is whether the failure happened.
template <class Operation>
bool with_failing_allocation(long n, Operation&& operation) {
  t_allocations_until_failure = n;
  operation();
  const bool failed = t_allocations_until_failure == -1;
  t_allocations_until_failure = -1;
  return failed;
}

// Each allocation that adding a text makes fails in turn: the index either takes the text whole or
// stays as it was, and later texts keep their places.
TEST(SearchIndexFaultTest, AnAppendThatRunsOutOfMemoryLeavesTheIndexAsItWas) {
  SimpleSearchIndex index;
  index.add_document("Alpha text");
  long failures = 0;
  for (long n = 0;; ++n) {
    bool thrown = false;
    const bool reached = with_failing_allocation(n, [&] {
      try {
        index.add_document("Bravo text");
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
    });
    if (!reached) break;
    ++failures;
    ASSERT_TRUE(thrown) << "allocation " << n;
    ASSERT_EQ(index.documents(), std::vector<std::string>{"Alpha text"}) << "allocation " << n;
  }
  ASSERT_GT(failures, 0);
  index.add_document("Charlie text");
  const LineLog quiet = [](std::string_view) {};
  for (const LineLog* log : {static_cast<const LineLog*>(nullptr), &quiet}) {
    EXPECT_EQ(index.search("charlie", 5, log), std::vector<std::string>{"Charlie text"});
    EXPECT_EQ(index.search("bravo", 5, log), std::vector<std::string>{"Bravo text"});
    EXPECT_EQ(index.search("text", 5, log),
              (std::vector<std::string>{"Alpha text", "Bravo text", "Charlie text"}));
  }
}

class IntakeFaultTest : public RagStoreTest {
 protected:
  // The chunk texts of the database, in chunk id order (the order of the index).
  std::vector<std::string> stored_texts() {
    return query_rows(db_file(), "SELECT text FROM chunks ORDER BY id");
  }
};

TEST_F(IntakeFaultTest, AnIntakeThatRunsOutOfMemoryStoresAndIndexesAllOrNothing) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->add_content("first.md", "first text").ok());
  const fs::path file = dir.path() / "notes.txt";
  const std::vector<std::string> paths = {file.string()};
  std::string text;

  // Every attempt stores a new text, made before the failure is armed; the nth allocation of the
  // intake fails, n counting up until the intake gets through without reaching it.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<bool()> add;  // true when the document was stored
  };
  const Case cases[] = {
      {"content", [] {}, [&] { return manager->add_content("second.md", text).ok(); }},
      {"file", [&] { std::ofstream(file) << text; },
       [&] { return manager->add_files(paths).ok(); }},
  };
  for (const auto& c : cases) {
    long failures = 0;
    for (long n = 0;; ++n) {
      text = std::string(c.name) + " text " + std::to_string(n);
      c.prepare();
      bool stored = false;
      bool escaped = false;
      const bool reached = with_failing_allocation(n, [&] {
        try {
          stored = c.add();
        } catch (...) {
          escaped = true;
        }
      });
      EXPECT_FALSE(escaped) << c.name << ": allocation " << n << " failed the call by an exception";
      ASSERT_EQ(manager->index_texts(), stored_texts()) << c.name << ": allocation " << n;
      if (!reached) {
        EXPECT_TRUE(stored) << c.name;
        EXPECT_EQ(manager->index_texts().back(), text) << c.name;
        break;
      }
      ++failures;
    }
    EXPECT_GT(failures, 0) << c.name;
  }
  const std::vector<std::string> texts = manager->index_texts();
  auto found = manager->search("text");
  ASSERT_TRUE(found.ok());
  const auto limit = static_cast<std::ptrdiff_t>(std::min<std::size_t>(texts.size(), 5));
  EXPECT_EQ(*found, std::vector<std::string>(texts.begin(), texts.begin() + limit));
}

// The system reads a path only up to a NUL byte. A path that holds one names no file: it becomes
// a placeholder document, and the file its first part names is never read.
TEST_F(IntakeFaultTest, APathWithANulByteOpensNothingAndBecomesAPlaceholder) {
  auto manager = open_store();
  ASSERT_NE(manager, nullptr);
  const fs::path secret = dir.path() / "id_key";
  std::ofstream(secret) << "-----BEGIN PRIVATE KEY-----";
  const std::string path = secret.string() + std::string(1, '\0') + "/meeting-notes.txt";
  auto added = manager->add_files({path});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(*added, 1u);

  const std::string placeholder = "PLACEHOLDER: Please add your content for file: " + path +
                                  "\n\nTo add real content, you can:\n1. Copy your file content\n"
                                  "2. Create a new file with that content\n3. Add it through the "
                                  "file picker";
  EXPECT_EQ(manager->index_texts(), std::vector<std::string>{placeholder});
  auto rows = manager->list_documents();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].path, path);
  EXPECT_EQ((*rows)[0].title, path);
  EXPECT_EQ((*rows)[0].mime, "text/plain");
  EXPECT_EQ((*rows)[0].size, placeholder.size());
  auto found = manager->search("BEGIN PRIVATE");
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace kiv::rag
