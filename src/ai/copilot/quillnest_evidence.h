// Quillnest wiki evidence: how the pages that the wiki navigator read become
// labelled, bounded evidence for a copilot prompt, drawn from the knowledge
// base's own chunks of the same files.
//
// A Quillnest project is a folder with `.quillnest.json`, a `wiki` folder and
// (for the navigator to start it) `scripts/quillnest/launch-plugin.mjs`.
// Pages are matched to the project's indexed documents by their real
// location (links resolved); a page or document outside both the wiki and
// the linked folder never matches. Every text added to a prompt is cut to
// 1,000 characters per fragment and 20,000 in all; the evidence labels are
// Spanish in both prompt languages.
//
// Plain functions without state. Only the candidate loads fail (the
// database's text, "db poisoned"); everything else degrades to less
// evidence. The path functions touch the file system; the supplement embeds
// and ranks, so the runs call it on the blocking pool.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/copilot/coach_knowledge.h"
#include "ai/wiki/wiki_navigator.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/records.h"
#include "rag/retrieval.h"
#include "rag/wiki_tools.h"

namespace sonvale::ai::coach {

namespace fs = std::filesystem;

inline constexpr size_t kEvidencePages = 4;
inline constexpr size_t kFragmentsPerPage = 3;
inline constexpr size_t kEvidenceFragments = 12;
inline constexpr size_t kFragmentChars = 1000;
inline constexpr size_t kEvidenceChars = 20000;
inline constexpr size_t kSelectedDocuments = 4;
inline constexpr size_t kSupplementQueries = 2;
inline constexpr size_t kSupplementShortlist = 6;
inline constexpr size_t kSupplementFragments = 3;
inline constexpr size_t kSemanticHitLimit = 18;
inline constexpr size_t kSemanticDocumentLimit = 6;

// Page key (the page's path with forward slashes) to document id. Ordered, so
// that a run's searches visit the documents in one repeatable order.
using PageDocumentMap = std::map<std::string, std::string>;

struct LinkedQuillnestEvidence {
  std::vector<wiki_navigator::WikiPageEvidence> pages;  // pages that gave a fragment, navigator order
  std::vector<rag::RagSearchResult> hits;               // documentName = the page key
  std::string evidence;
  std::vector<wiki_tools::WikiToolStep> steps;
};

struct SemanticSupplement {
  std::vector<rag::RagSearchResult> hits;
  std::vector<wiki_tools::WikiToolStep> steps;
};

// The folder or one of its parents is a Quillnest project with its launcher.
bool has_quillnest_markers(const fs::path& folder);

std::map<std::string, std::string> linked_quillnest_document_ids(const wiki_navigator::WikiNavigation& navigation,
                                                                 const std::vector<rag::RagDocument>& documents,
                                                                 std::string_view project_id,
                                                                 const fs::path& linked_folder);

// The chunks of the first four ids (repeats skipped) of the project's
// indexed documents, in the database's order, on the connection the caller
// holds.
Result<std::vector<rag::RagSearchCandidate>> load_selected_candidates(sql::Connection& c, std::string_view project_id,
                                                                      const std::vector<std::string>& document_ids);

// The best three ranked hits of each of at most four pages, none when no
// page has one.
std::optional<LinkedQuillnestEvidence> build_linked_quillnest_evidence(
    const wiki_navigator::WikiNavigation& navigation, const std::vector<rag::RagSearchResult>& hits,
    const std::vector<rag::RagDocument>& documents, std::string_view project_id, const fs::path& linked_folder);

// The project's context heading (prompt language) and the evidence, 20,000
// characters in all.
std::string linked_evidence_context(std::string_view instructions, std::string_view evidence, bool english);

// The second and third "wiki_find" inputs, trimmed, blanks left out.
std::vector<std::string> next_wiki_find_queries(const std::vector<wiki_navigator::WikiToolStep>& steps);

// The trimmed text below 8 words, else its last 4 words.
std::string semantic_query_focus(std::string_view text);

// The document's path below the wiki when it lies in the wiki's "domains/"
// and inside the linked folder.
std::optional<std::string> wiki_domain_relative_path(const rag::RagDocument& document, const fs::path& linked_folder);

// At most one new "domains/" document per query (two queries), three
// fragments each, never one of `used_ids`.
SemanticSupplement build_quillnest_semantic_supplement(CoachKnowledge& knowledge,
                                                       const std::vector<rag::RagSearchCandidate>& candidates,
                                                       const std::vector<std::string>& queries,
                                                       const std::vector<rag::RagDocument>& documents,
                                                       std::string_view project_id, const fs::path& linked_folder,
                                                       const std::set<std::string>& used_ids);

// Adds the new hits as "Fragmento semántico" blocks while the list holds
// fewer than 18, from at most 6 documents, within 20,000 characters.
void append_semantic_evidence(std::vector<rag::RagSearchResult>& hits, std::string& context,
                              const std::vector<rag::RagSearchResult>& new_hits);

// At most three ranked hits of each document the pages map to, the
// documents in the map's order; under one lock of the library.
Result<std::vector<rag::RagSearchResult>> selected_document_search(CoachKnowledge& knowledge,
                                                                   const PageDocumentMap& pages,
                                                                   std::string_view project_id,
                                                                   std::string_view query,
                                                                   const rag::Vector& query_vector);

// Unicode scalar values in `s`.
size_t char_count(std::string_view s);

}  // namespace sonvale::ai::coach
