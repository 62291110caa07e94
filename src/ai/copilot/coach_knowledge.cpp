/*
 * Production reads for a copilot run: query embedding is passed on to the engine, and a project's
 * record, chunks and documents are gathered in one database call. The first read that fails ends
 * the group, and its error is returned instead of a partial snapshot.
 */
#include "ai/copilot/coach_knowledge.h"

#include "ai/copilot/coach_state.h"
#include "library/db.h"
#include "rag/store.h"

namespace sonvale::ai::coach {

Result<rag::Vector> LibraryKnowledge::embed_query(std::string_view text) { return engine_->embed_query(text); }

Result<ProjectSnapshot> LibraryKnowledge::read_project(std::string_view project_id,
                                                       const std::function<bool()>& cancelled) {
  return db_->with_conn([&](sql::Connection& c) -> Result<ProjectSnapshot> {
    // Checked once, before the first read; an empty `cancelled` means the read cannot be
    // cancelled.
    if (cancelled && cancelled()) return Error(std::string(kCancelled));
    ProjectSnapshot s;
    auto project = rag::get_project(c, project_id);
    if (!project) return project.error();
    s.project = std::move(*project);
    auto candidates = rag::load_project_candidates(c, project_id);
    if (!candidates) return candidates.error();
    s.candidates = std::move(*candidates);
    auto documents = rag::list_documents(c, project_id);
    if (!documents) return documents.error();
    s.documents = std::move(*documents);
    return s;
  });
}

}  // namespace sonvale::ai::coach
