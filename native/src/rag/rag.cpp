/*
 * Holds the process-wide knowledge-base manager in one atomic pointer and puts the page's commands
 * on top of it. Start-up runs `init_rag_manager`, which opens the store and publishes the manager;
 * until then `rag_manager` answers with an error. Each `_impl` function looks the manager up anew
 * and passes the result, value or error, to its counterpart in `commands`, which handles the
 * missing manager itself. Those bodies take the manager and, where they write lines, the log as
 * arguments, so they also run on a manager that was never installed.
 */
#include "rag/rag.h"

#include <atomic>
#include <utility>

#include "base/debug_text.h"
#include "base/known_folders.h"
#include "core/config.h"
#include "rag/manager.h"

namespace kiv::rag {
namespace {

// The word that opens the command lines that speak for the window's side of the program.
constexpr const char* kShellPrefix = "kiv-shell: ";
constexpr const char* kAlreadyOpenText = "the knowledge base is already open";

// Filled once, never cleared: readers on other threads see no manager or the whole one.
std::atomic<RagManager*> g_manager{nullptr};

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The row's `mime` and `added_at` are left out, so the page receives only these four fields.
Json document_to_json(const DocumentRow& row) {
  Json entry = Json::object();
  entry["id"] = row.id;
  entry["path"] = row.path;
  entry["size"] = row.size;
  entry["title"] = row.title;
  return entry;
}

}  // namespace

Status init_rag_manager(const App& app) {
  // This early test spares a repeated call from opening the database again. It does not settle a
  // race: two threads can both pass it, and the exchange below picks the winner.
  if (g_manager.load(std::memory_order_acquire) != nullptr) return Err(kAlreadyOpenText);
  auto data = data_home(app.env);
  if (!data) return Err(kDataDirFailedText);
  auto opened = RagManager::open(*data / kAppFolderName / kStoreFolderName, stdout_line_log());
  if (!opened) return std::move(opened).take_error();
  // The manager lives as long as the process: searches on other threads may hold it at exit.
  RagManager* expected = nullptr;
  // `opened` keeps ownership until the exchange succeeds, so a thread that loses the race destroys
  // its own manager on return. The release half pairs with the acquire load in `rag_manager`,
  // which lets a reader that sees the pointer also see the fully built object.
  if (!g_manager.compare_exchange_strong(expected, opened->get(), std::memory_order_acq_rel)) {
    return Err(kAlreadyOpenText);
  }
  (void)opened->release();
  return {};
}

// The pointer is borrowed: callers must not delete it, and it stays valid once handed out because
// the slot is never cleared.
Result<RagManager*> rag_manager() {
  RagManager* manager = g_manager.load(std::memory_order_acquire);
  if (manager == nullptr) return Err(kNotInitializedText);
  return manager;
}

Result<std::vector<std::string>> search(RagManager& manager, const std::string& query) {
  return manager.search(query);
}

namespace commands {

// Answers with plain `Json`, not a `Result`: a missing manager is described in the status itself,
// and `rag_enabled` is filled in either way because it comes from the application's configuration.
Json rag_status(const App& app, Result<RagManager*> manager, const LineLog& log) {
  const bool enabled = config::load_rag_enabled(app);
  log(std::string(kShellPrefix) +
      "rag_status called, rag_enabled from main config: " + bool_text(enabled));
  Json status = Json::object();
  status["chunk_count"] = 0;
  status["rag_enabled"] = enabled;
  if (!manager) {
    status["doc_count"] = 0;
    status["last_indexed"] = "RAG not initialized";
    return status;
  }
  auto rows = (*manager)->list_documents();
  // A failed listing is reported as 0 documents, the same as an empty store; its error is not
  // passed on.
  status["doc_count"] = rows ? rows->size() : 0;
  status["last_indexed"] = "Not implemented yet";
  return status;
}

Result<Json> rag_list_files(Result<RagManager*> manager) {
  if (!manager) return std::move(manager).take_error();
  auto rows = (*manager)->list_documents();
  if (!rows) return std::move(rows).take_error();
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(document_to_json(row));
  return list;
}

Result<std::uint64_t> rag_add_files(Result<RagManager*> manager,
                                    const std::vector<std::string>& paths, const LineLog& log) {
  log(std::string(kShellPrefix) + "rag_add_files called with paths: " + debug_list(paths));
  if (!manager) {
    // The error is logged first because the return below moves it out of `manager`.
    log(std::string(kShellPrefix) + "RAG manager not available: " + manager.error());
    return std::move(manager).take_error();
  }
  auto added = (*manager)->add_files(paths);
  log(std::string(kShellPrefix) + "rag_add_files result: " +
      (added ? "Ok(" + std::to_string(*added) + ")" : "Err(" + debug_quote(added.error()) + ")"));
  return added;
}

// Adds entries one by one, and a bad one does not stop the rest. With three entries, one lacking
// `content` and one that `add_content` rejects, the result is 1. Anything but an array counts as 0
// entries and, given a manager, succeeds with 0.
Result<std::uint64_t> rag_add_files_with_content(Result<RagManager*> manager, const Json& files,
                                                 const LineLog& log) {
  const std::size_t given = files.is_array() ? files.size() : 0;
  log("RAG Add Files With Content: called with " + std::to_string(given) + " files");
  if (!manager) {
    log("RAG Add Files With Content: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < given; ++i) {
    const Json& item = files[i];
    if (!item.is_object()) continue;
    auto name = item.find("name");
    auto content = item.find("content");
    // The comparisons with `end()` must come first, since the type checks dereference the
    // iterators.
    if (name == item.end() || content == item.end() || !name->is_string() ||
        !content->is_string()) {
      continue;
    }
    // Both references point into `files`, so the text is not copied here; the string checks above
    // keep `get_ref` from throwing on a wrong type.
    const auto& name_text = name->get_ref<const std::string&>();
    const auto& content_text = content->get_ref<const std::string&>();
    log("RAG Add Files With Content: adding file '" + debug_escape(name_text) +
        "' with content length " + std::to_string(content_text.size()));
    auto added = (*manager)->add_content(name_text, content_text);
    if (!added) {
      log("RAG Add Files With Content: error adding file '" + debug_escape(name_text) +
          "': " + debug_escape(added.error()));
      continue;
    }
    ++count;
    log("RAG Add Files With Content: successfully added file '" + debug_escape(name_text) + "'");
  }
  log("RAG Add Files With Content: added " + std::to_string(count) + " files");
  return count;
}

Status rag_delete_file(Result<RagManager*> manager, std::int64_t id) {
  if (!manager) return std::move(manager).take_error();
  return (*manager)->delete_document(id);
}

Status rag_build_index(Result<RagManager*> manager, const LineLog& log) {
  log("RAG Build Index: called");
  if (!manager) {
    log("RAG Build Index: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  auto status = (*manager)->rebuild_index();
  if (!status) {
    log("RAG Build Index: error = " + debug_escape(status.error()));
    return status;
  }
  log("RAG Build Index: completed successfully");
  return {};
}

Result<std::vector<std::string>> test_rag_search(Result<RagManager*> manager,
                                                 const std::string& query, const LineLog& log) {
  log("Test RAG Search: query = '" + debug_escape(query) + "'");
  if (!manager) {
    log("Test RAG Search: manager error = " + manager.error());
    return std::move(manager).take_error();
  }
  // No match is a success with an empty list, logged as 0 results; only a failed search takes the
  // error branch.
  auto found = (*manager)->search(query);
  if (!found) {
    log("Test RAG Search: error = " + debug_escape(found.error()));
    return found;
  }
  log("Test RAG Search: found " + std::to_string(found->size()) + " results");
  return found;
}

}  // namespace commands

Json rag_status_impl(const App& app) {
  return commands::rag_status(app, rag_manager(), stdout_line_log());
}
Result<Json> rag_list_files_impl(const App&) { return commands::rag_list_files(rag_manager()); }
Result<std::uint64_t> rag_add_files_impl(const App&, const std::vector<std::string>& paths) {
  return commands::rag_add_files(rag_manager(), paths, stdout_line_log());
}
Result<std::uint64_t> rag_add_files_with_content_impl(const App&, const Json& files) {
  return commands::rag_add_files_with_content(rag_manager(), files, stdout_line_log());
}
Status rag_delete_file_impl(const App&, std::int64_t id) {
  return commands::rag_delete_file(rag_manager(), id);
}
Status rag_build_index_impl(const App&) {
  return commands::rag_build_index(rag_manager(), stdout_line_log());
}
Result<std::vector<std::string>> test_rag_search_impl(const App&, const std::string& query) {
  return commands::test_rag_search(rag_manager(), query, stdout_line_log());
}

}  // namespace kiv::rag
