/*
 * Passes the coach's reads on to the modules that do the work. Database reads go through a store
 * object that exists just while the callback given to `with_store` runs on a connection. Embedding
 * and wiki navigation go straight to their shared objects, and nothing here takes a connection for
 * them.
 */
#include "ai/copilot/library_knowledge.h"

#include "ai/copilot/quillnest_evidence.h"
#include "rag/folders.h"
#include "rag/store.h"

namespace sonvale::ai::coach {

namespace {

// Borrows the connection and owns nothing, so it must not outlive the `with_conn` callback that
// creates it.
class LibraryStore final : public ProjectStore {
 public:
  explicit LibraryStore(sql::Connection& c) : c_(c) {}

  Result<rag::RagProject> get_project(std::string_view project_id) override { return rag::get_project(c_, project_id); }
  Result<std::vector<rag::RagSearchCandidate>> load_project_candidates(std::string_view project_id) override {
    return rag::load_project_candidates(c_, project_id);
  }
  Result<std::vector<LinkedFolderInfo>> list_folders(std::string_view project_id) override {
    auto folders = rag_folders::list_folders(rag_folders::FolderStore::over(c_), project_id);
    if (!folders) return folders.error();
    std::vector<LinkedFolderInfo> out;
    out.reserve(folders->size());
    // `folders` is local and ends with this call, so its strings can be moved out. Path and status
    // are the two fields passed on.
    for (auto& f : *folders) out.push_back({std::move(f.path), std::move(f.status)});
    return out;
  }
  Result<std::string> linked_folder_revision(std::string_view project_id) override {
    return rag_folders::linked_folder_revision(rag_folders::FolderStore::over(c_), project_id);
  }
  Result<std::vector<rag::RagDocument>> list_documents(std::string_view project_id) override {
    return rag::list_documents(c_, project_id);
  }
  Result<wiki_tools::WikiToolResult> execute_tool(std::string_view project_id,
                                                  const wiki_tools::WikiToolCall& call) override {
    return wiki_tools::execute_tool(c_, project_id, call);
  }
  Result<std::vector<rag::RagSearchCandidate>> load_selected_candidates(
      std::string_view project_id, const std::vector<std::string>& document_ids) override {
    // The `coach::` prefix is needed: inside the class the plain name finds this two-argument
    // member, which hides the free function, and the call would not compile.
    return coach::load_selected_candidates(c_, project_id, document_ids);
  }

 private:
  sql::Connection& c_;
};

}  // namespace

Result<rag::Vector> LibraryKnowledge::embed_query(std::string_view text) { return engine_->embed_query(text); }

Status LibraryKnowledge::with_store(const std::function<Status(ProjectStore&)>& reads) {
  return db_->with_conn([&](sql::Connection& c) -> Status {
    // Each call gets its own store, so `reads` must not keep a reference to it after returning.
    LibraryStore store(c);
    return reads(store);
  });
}

Result<wiki_navigator::WikiNavigation> LibraryKnowledge::navigate_with_progress(
    const std::filesystem::path& linked_folder, std::string_view session_key, std::string_view query,
    const wiki_navigator::Progress& progress, const Abandon& interrupt) {
  return navigator_->navigate_with_progress(linked_folder, session_key, query, progress, interrupt);
}

}  // namespace sonvale::ai::coach
