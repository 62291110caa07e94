// Search hits from the wiki tools, and which pages to read.
//
// The chooser picks at most 4 distinct pages so that every focused find
// query, then the whole-text query, then every grep pattern contributes its
// best page not yet chosen; the places still free go first to pages of
// domains not yet covered, then to the rest by score. Pure data functions:
// malformed hits are skipped, nothing fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace sonvale::ai::wiki_navigator {

struct FindMatch {
  std::string page_id;  // wiki-relative, perhaps without ".md"
  std::optional<std::string> title;
  std::optional<std::string> domain;
  std::optional<std::string> section;
  std::optional<std::string> snippet;
  double score = 0.0;       // higher is better
  size_t source_index = 0;  // find query i, or k + grep pattern j
};

inline constexpr size_t kMaxChosenPages = 4;

// `wiki_find`: {"matches": [{"id", "title"?, "domain"?, "section"?, "snippet"?, "score"?}]}.
std::vector<FindMatch> parse_find_matches(const SortedJson& result, size_t source_index);
// `wiki_grep`: {"matches": [{"page_id", "section"?, "snippet"?}]}, every hit scored 0.5.
std::vector<FindMatch> parse_grep_matches(const SortedJson& result, size_t source_index);
// Stable, highest score first (doubles in their total order).
void sort_matches(std::vector<FindMatch>& matches);
// `k` find queries, `total` searches (k + the grep patterns).
std::vector<FindMatch> choose_coverage_matches(std::vector<FindMatch> hits, size_t k, size_t total);

}  // namespace sonvale::ai::wiki_navigator
