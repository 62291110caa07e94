// What a copilot run reads from the user's knowledge projects and their
// linked wiki, behind one seam so that the runs can be tested with fixed
// vectors, small projects and a scripted navigator.
//
// - `embed_query` and `navigate_with_progress` block (embedding, a wiki
//   server); the runs call them on the blocking pool or inside their own task,
//   never under the database lock.
// - `with_store` runs a group of reads under one lock of the library: the
//   reads of a `ProjectStore` are valid only inside it. A poisoned library
//   answers "db poisoned" without running the group.
//
// `LibraryKnowledge` (library_knowledge.h) is the production side.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider.h"
#include "ai/wiki/wiki_navigator.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/engine.h"
#include "rag/records.h"
#include "rag/retrieval.h"
#include "rag/wiki_tools.h"

namespace sonvale::ai::coach {

// The fields of a linked folder that a run reads.
struct LinkedFolderInfo {
  std::string path;
  std::string status;  // "indexing" | "watching" | "error" | "unavailable"
};

// The reads of one locked section of the library.
class ProjectStore {
 public:
  virtual ~ProjectStore() = default;
  // "Proyecto RAG no encontrado" for an unknown id.
  virtual Result<rag::RagProject> get_project(std::string_view project_id) = 0;
  // Every chunk of the project's indexed documents.
  virtual Result<std::vector<rag::RagSearchCandidate>> load_project_candidates(std::string_view project_id) = 0;
  // The project's linked folders, ordered by path.
  virtual Result<std::vector<LinkedFolderInfo>> list_folders(std::string_view project_id) = 0;
  // A change key of the project's linked folders and their files; the wiki
  // navigator keeps a server while it is unchanged.
  virtual Result<std::string> linked_folder_revision(std::string_view project_id) = 0;
  // Newest updated first, every status.
  virtual Result<std::vector<rag::RagDocument>> list_documents(std::string_view project_id) = 0;
  // The read-only document tools (not "search_wiki", which the runs do).
  virtual Result<wiki_tools::WikiToolResult> execute_tool(std::string_view project_id,
                                                          const wiki_tools::WikiToolCall& call) = 0;
  // The chunks of the first four distinct documents named (see
  // `load_selected_candidates` in quillnest_evidence.h).
  virtual Result<std::vector<rag::RagSearchCandidate>> load_selected_candidates(
      std::string_view project_id, const std::vector<std::string>& document_ids) = 0;
};

class CoachKnowledge {
 public:
  virtual ~CoachKnowledge() = default;
  // The unit vector of "query: " + `text`.
  virtual Result<rag::Vector> embed_query(std::string_view text) = 0;
  // Runs `reads` under one lock of the library and returns what it returns.
  virtual Status with_store(const std::function<Status(ProjectStore&)>& reads) = 0;
  // Which pages of the Quillnest wiki around `linked_folder` bear on `query`.
  // `interrupt` ends it at its next wait with `kAbandoned`.
  virtual Result<wiki_navigator::WikiNavigation> navigate_with_progress(const std::filesystem::path& linked_folder,
                                                                        std::string_view session_key,
                                                                        std::string_view query,
                                                                        const wiki_navigator::Progress& progress,
                                                                        const Abandon& interrupt) = 0;
};

}  // namespace sonvale::ai::coach
