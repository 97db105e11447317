#pragma once
// The knowledge base as the rest of the application sees it. Every operation is synchronous and
// runs on the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/app.h"

namespace kiv::rag {

inline constexpr const char* kNotInitializedText = "RAG manager not initialized";

class RagManager;

// Opens the knowledge base and installs the process-wide manager.
Status init_rag_manager(const App& app);
// The installed manager, or "RAG manager not initialized".
Result<RagManager*> rag_manager();
// Chunk texts matching the query, in index order, at most top_k of them (see the search rules).
Result<std::vector<std::string>> search(RagManager& manager, const std::string& query);

// Command bodies.
Json rag_status_impl(const App& app);
Result<Json> rag_list_files_impl(const App& app);
Result<std::int64_t> rag_add_files_impl(const App& app, const std::vector<std::string>& paths);
Result<std::int64_t> rag_add_files_with_content_impl(const App& app, const Json& files);
Status rag_delete_file_impl(const App& app, std::int64_t id);
Status rag_build_index_impl(const App& app);
Result<std::vector<std::string>> test_rag_search_impl(const App& app, const std::string& query);

}  // namespace kiv::rag
