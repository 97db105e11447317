#pragma once
// The knowledge base as the rest of the application sees it: the process-wide manager, opened
// once at start-up, and the bodies of the page's knowledge-base commands. Every operation is
// synchronous and runs on the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"
#include "rag/search_index.h"

namespace kiv::rag {

inline constexpr const char* kNotInitializedText = "RAG manager not initialized";
inline constexpr const char* kDataDirFailedText = "Failed to get data directory";

class RagManager;

// Opens the knowledge base in $XDG_DATA_HOME/Tesmara/rag_store and installs the process-wide
// manager. The manager is installed at most once and never replaced.
Status init_rag_manager(const App& app);
// The installed manager, or "RAG manager not initialized".
Result<RagManager*> rag_manager();
// Chunk texts matching the query, in index order, at most top_k of them.
Result<std::vector<std::string>> search(RagManager& manager, const std::string& query);

// Command bodies, on the installed manager.
Json rag_status_impl(const App& app);
Result<Json> rag_list_files_impl(const App& app);
Result<std::uint64_t> rag_add_files_impl(const App& app, const std::vector<std::string>& paths);
Result<std::uint64_t> rag_add_files_with_content_impl(const App& app, const Json& files);
Status rag_delete_file_impl(const App& app, std::int64_t id);
Status rag_build_index_impl(const App& app);
Result<std::vector<std::string>> test_rag_search_impl(const App& app, const std::string& query);

// The same bodies on a given manager (or its absence); their own lines go to `log`.
namespace commands {
Json rag_status(const App& app, Result<RagManager*> manager, const LineLog& log);
Result<Json> rag_list_files(Result<RagManager*> manager);
Result<std::uint64_t> rag_add_files(Result<RagManager*> manager,
                                    const std::vector<std::string>& paths, const LineLog& log);
Result<std::uint64_t> rag_add_files_with_content(Result<RagManager*> manager, const Json& files,
                                                 const LineLog& log);
Status rag_delete_file(Result<RagManager*> manager, std::int64_t id);
Status rag_build_index(Result<RagManager*> manager, const LineLog& log);
Result<std::vector<std::string>> test_rag_search(Result<RagManager*> manager,
                                                 const std::string& query, const LineLog& log);
}  // namespace commands

}  // namespace kiv::rag
