// The knowledge base is not part of this build yet: it is never initialised, and every operation
// answers as it does for a missing knowledge base.
#include "core/config.h"
#include "rag/rag.h"

namespace kiv::rag {

Status init_rag_manager(const App&) { return Err("knowledge base not available in this build"); }
Result<RagManager*> rag_manager() { return Err(kNotInitializedText); }
Result<std::vector<std::string>> search(RagManager&, const std::string&) {
  return std::vector<std::string>{};
}

Json rag_status_impl(const App& app) {
  Json status = Json::object();
  status["rag_enabled"] = config::load_rag_enabled(app);
  status["doc_count"] = 0;
  status["chunk_count"] = 0;
  status["last_indexed"] = "RAG not initialized";
  return status;
}
Result<Json> rag_list_files_impl(const App&) { return Err(kNotInitializedText); }
Result<std::int64_t> rag_add_files_impl(const App&, const std::vector<std::string>&) {
  return Err(kNotInitializedText);
}
Result<std::int64_t> rag_add_files_with_content_impl(const App&, const Json&) {
  return Err(kNotInitializedText);
}
Status rag_delete_file_impl(const App&, std::int64_t) { return Err(kNotInitializedText); }
Status rag_build_index_impl(const App&) { return Err(kNotInitializedText); }
Result<std::vector<std::string>> test_rag_search_impl(const App&, const std::string&) {
  return Err(kNotInitializedText);
}

}  // namespace kiv::rag
