// Searching a project: the two search commands' work, over a per-project
// cache of decoded vectors and chunk terms.
//
// The cache gives the same results as `rank_project_candidates` over
// `load_project_candidates` (same scores bit for bit, same order among equal
// scores); it only saves decoding the stored JSON and the chunk terms on
// every search. Every write that changes which chunks a project offers
// (storing chunks, a document's status, deleting documents or the project)
// must call `drop(project_id)` after it commits; an entry loaded before a
// drop is never kept. One lock guards the table, held only to look up,
// insert or drop; no database access happens under it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/engine.h"
#include "rag/retrieval.h"
#include "settings/prompt_language.h"

namespace sonvale::rag {

// A project's indexed chunks as the ranking needs them.
struct CachedProject;

class SearchCache {
 public:
  SearchCache();
  ~SearchCache();
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // Forgets the project's entry; a load that began before is not kept.
  void drop(std::string_view project_id);
  // Ranks the project's chunks against the query, loading the entry through
  // `db` when it is missing.
  Result<std::vector<RagSearchResult>> rank(Db& db, std::string_view project_id, const Vector& query,
                                            std::string_view query_text, size_t requested);

 private:
  struct Slot {
    uint64_t generation = 0;
    std::shared_ptr<const CachedProject> entry;
  };
  Guarded<std::unordered_map<std::string, Slot>> table_;
};

// Builds a cache entry from loaded candidates.
std::shared_ptr<const CachedProject> build_cached_project(std::vector<RagSearchCandidate> candidates);
// The ranking over an entry; equal to `rank_project_candidates` over the
// candidates it was built from.
std::vector<RagSearchResult> rank_cached(const CachedProject& project, const Vector& query,
                                         std::string_view query_text, size_t requested);

// `rag_search`: an empty list for a blank query (nothing looked up).
Result<std::vector<RagSearchResult>> search(Db& db, RagEngine& engine, SearchCache& cache,
                                            std::string_view project_id, std::string_view query,
                                            std::optional<uint64_t> limit);
// `rag_test_query`: the project must exist; the top five and their context.
Result<RagPreview> test_query(Db& db, RagEngine& engine, SearchCache& cache, const ai::prompts::PromptLanguage& lang,
                              std::string_view project_id, std::string_view query);

}  // namespace sonvale::rag
