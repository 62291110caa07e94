// What to search the wiki for, derived from what was just said.
//
// `build_find_queries` gives up to three free-text queries for `wiki_find`:
// the whole normalised text first, then up to two focused queries (Spanish
// questions between "¿" and "?", ranked by how specific they are, or else
// spoken doubts such as "no sabemos si ..."), each replaced by its most
// distinctive mixed-case identifier when it has one, then windows of words to
// fill the list. `build_grep_patterns` gives up to three literal patterns for
// `wiki_grep`: the tokens that look most like identifiers (numbers and codes,
// camel case, mixed case, acronyms), never ordinary words.
//
// Pure text functions over UTF-8: letters, digits, case and white space follow
// the Unicode character database (ICU); lengths count code points. The order
// of both lists matters: a query's position is the source index of its hits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::ai::wiki_navigator {

std::vector<std::string> build_find_queries(std::string_view text);
std::vector<std::string> build_grep_patterns(std::string_view text);

// The parts of `build_find_queries`, over the normalised text.
std::vector<std::string> explicit_questions(std::string_view normalised);
std::vector<std::string> spoken_doubt_clauses(std::string_view normalised);
uint32_t question_specificity(std::string_view text);
std::optional<std::string> specific_identifier(std::string_view text);

}  // namespace sonvale::ai::wiki_navigator
