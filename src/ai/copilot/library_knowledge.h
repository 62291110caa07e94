// The production side of `CoachKnowledge`: the library database, the shared
// embedding engine and the wiki navigator.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "ai/copilot/coach_knowledge.h"
#include "ai/wiki/wiki_navigator.h"
#include "library/db.h"
#include "rag/engine.h"

namespace sonvale::ai::coach {

// Shares ownership of the three services and forwards each call to one of them. The methods
// dereference the pointers without a check, so all three must be non-null.
class LibraryKnowledge final : public CoachKnowledge {
 public:
  LibraryKnowledge(std::shared_ptr<Db> db, std::shared_ptr<rag::RagEngine> engine,
                   std::shared_ptr<wiki_navigator::WikiNavigatorState> navigator)
      : db_(std::move(db)), engine_(std::move(engine)), navigator_(std::move(navigator)) {}
  // Needs no store, so a query can be embedded before or after a `with_store` call instead of
  // inside it.
  Result<rag::Vector> embed_query(std::string_view text) override;
  // The store handed to `reads` ends with the call. Results have to be moved into the caller's own
  // variables, as `selected_document_search` does with its candidates.
  Status with_store(const std::function<Status(ProjectStore&)>& reads) override;
  Result<wiki_navigator::WikiNavigation> navigate_with_progress(const std::filesystem::path& linked_folder,
                                                                std::string_view session_key, std::string_view query,
                                                                const wiki_navigator::Progress& progress,
                                                                const Abandon& interrupt) override;

 private:
  std::shared_ptr<Db> db_;
  std::shared_ptr<rag::RagEngine> engine_;
  std::shared_ptr<wiki_navigator::WikiNavigatorState> navigator_;
};

}  // namespace sonvale::ai::coach
