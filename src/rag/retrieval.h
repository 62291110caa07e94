// Which stored chunks of a project fit a text, and how they are shown to a
// language model. The ranking is a brute-force scan over every indexed chunk
// of one project; the functions hold no state and take no lock (the
// candidate loader runs on the connection its caller holds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/records.h"
#include "settings/prompt_language.h"

namespace sonvale::rag {

inline constexpr float kLexicalWeight = 0.25f;
inline constexpr size_t kMaxResults = 12;
inline constexpr size_t kDefaultSearchLimit = 5;
inline constexpr size_t kContextBudget = 4800;
inline constexpr size_t kContextEntries = 5;

struct RagSearchCandidate {
  std::string chunk_id;
  std::string document_name;
  std::string document_id;
  int64_t chunk_index = 0;
  std::string source_path;
  std::string text;
  std::string embedding_json;
};

// `rag_test_query`'s result: {"context", "hits"}.
struct RagPreview {
  std::string context;
  std::vector<RagSearchResult> hits;
};
Json to_json(const RagPreview& p);

// Runs of alphanumeric characters of at least 3 characters, lower-cased, in
// text order with repeats.
std::vector<std::string> lexical_terms(std::string_view text);

// The last three questions of a transcript, else its last three sentences.
std::string build_rag_query(std::string_view transcript);
// The trimmed focus, a line feed and the plain query; the plain query when
// the focus is absent or blank.
std::string build_focused_rag_query(std::string_view transcript, const std::optional<std::string>& focus);

// The columns a candidate is read from, in the order `read_candidate` wants.
inline constexpr const char* kCandidateColumns =
    "c.id, d.name, c.document_id, c.chunk_index, d.source_path, c.text, c.embedding_json";
// One row of `kCandidateColumns`; a column of the wrong type is an error
// ("invalid column type at index N").
Result<RagSearchCandidate> read_candidate(sql::Statement& st);

// Every chunk of the project's "indexed" documents, in the database's order.
Result<std::vector<RagSearchCandidate>> load_project_candidates(sql::Connection& c, std::string_view project_id);

// Reads a compact JSON array of numbers as 32-bit floats; none when it is
// anything else.
std::optional<std::vector<float>> parse_embedding(std::string_view json);

// Requested count clamped to 1..12.
size_t clamp_result_count(size_t requested);

// Score = (1 - cosine) - 0.25 × share of query terms found in the chunk;
// lower is better. Ties keep the load order; unreadable or mismatched
// vectors and non-finite scores drop the candidate.
std::vector<RagSearchResult> rank_project_candidates(std::vector<RagSearchCandidate> candidates,
                                                     const std::vector<float>& query_vector,
                                                     std::string_view query_text, size_t requested);

// The share of `query_terms` (repeats counted) found among `chunk_terms`.
float lexical_overlap(const std::vector<std::string>& query_terms, const std::vector<std::string>& chunk_terms);

// The result record of a ranked candidate (its vector text is not carried).
RagSearchResult result_of(const RagSearchCandidate& c, float score);

// Inserts `r` into `top` (ascending score, after equal scores) and keeps at
// most `limit` entries.
void insert_ranked(std::vector<RagSearchResult>& top, RagSearchResult r, size_t limit);

// The prompt-context block in the prompt language; empty when there is
// nothing to say.
std::string format_rag_context(const std::vector<RagSearchResult>& results, const std::optional<std::string>& prompt,
                               const ai::prompts::PromptLanguage& lang);

}  // namespace sonvale::rag
