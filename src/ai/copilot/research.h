// The research loop of an elaborated answer: for at most five turns the model
// sees the evidence gathered so far and answers with one JSON tool call over
// the project's documents (list, search, read; read-only) or with its final
// answer. A repeated call, a reply that is neither call nor answer, or the
// evidence reaching 20,000 characters ends the research without an answer,
// and the caller writes one from the evidence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/copilot/coach_run.h"
#include "ai/provider.h"
#include "core/result.h"
#include "rag/records.h"
#include "rag/wiki_tools.h"

namespace sonvale::ai::coach {

inline constexpr size_t kResearchTurns = 5;
// Shown as the total of the per-turn progress ("3/6"); the page reads it so.
inline constexpr size_t kResearchTurnsShown = 6;
inline constexpr size_t kRenderedResultChars = 8000;
inline constexpr size_t kStepSummaryChars = 500;
inline constexpr size_t kResearchSearchHits = 6;
inline constexpr size_t kMergedHits = 12;
inline constexpr uint32_t kResearchMaxTokens = 1000;
inline constexpr float kResearchTemperature = 0.2f;

struct ResearchRequest {
  std::string project_id;
  ProviderConfig provider_cfg;
  std::string system_doc;
  std::string transcript;
  std::optional<std::string> user_focus;
  std::string initial_context;  // at most 20,000 characters
};

struct ResearchResult {
  std::string evidence;
  std::optional<std::string> answer;
  std::vector<wiki_tools::WikiToolStep> steps;
};

// Appends the new hits whose chunk is not listed yet, then keeps the first 12.
void merge_hits(std::vector<rag::RagSearchResult>& hits, const std::vector<rag::RagSearchResult>& new_hits);

// Extends `hits` in place. Fails with a model turn's error (see the
// collector), or a tool step's: "cancelled", "timeout", "db poisoned", the
// embedding's or the database's text.
Result<ResearchResult> investigate_wiki(const CoachServices& s, const RunScope& run, const ResearchRequest& r,
                                        std::vector<rag::RagSearchResult>& hits);

}  // namespace sonvale::ai::coach
