// One elaborated answer: a fuller reply the user can say now, written by the
// chosen model and grounded in the knowledge project (its best fragments),
// its linked Quillnest wiki, or a few turns of research over its documents.
//
// The run is a copilot run like a suggestion: it registers under its run id
// (cancelling every other run), stops at the first cancel or at its
// deadline, reports its stages as `coach:progress`, and returns the answer
// whole or one error text. Nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/copilot/coach_run.h"
#include "ai/provider.h"
#include "core/decode.h"
#include "core/json.h"
#include "core/result.h"
#include "rag/records.h"
#include "rag/wiki_tools.h"

namespace sonvale::ai::coach {

inline constexpr uint32_t kElaborateMaxTokens = 1200;
inline constexpr float kElaborateTemperature = 0.25f;
inline constexpr size_t kElaborateHits = 12;

struct ElaborateRequest {
  ProviderConfig provider_cfg;
  std::string system_doc;
  std::string transcript;
  std::optional<std::string> project_id;  // empty means none
  std::optional<std::string> user_focus;
  std::optional<uint64_t> timeout_ms;
  bool investigate = false;
  std::optional<std::string> run_id;  // blank: a fresh UUID
};

struct ElaborateRagInfo {
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> project_prompt;
  std::string query;
  std::string context;
  std::vector<rag::RagSearchResult> hits;
};

struct ElaborateResponse {
  std::string answer;
  ElaborateRagInfo rag;
  std::optional<std::vector<wiki_tools::WikiToolStep>> tool_steps;  // research or wiki steps
};

// {answer, rag:{projectId, projectName, projectPrompt, query, context, hits},
// toolSteps?} in that order.
Json to_json(const ElaborateResponse& r);

// The request from its JSON text: as `Decode<ElaborateRequest>`, and a key
// given twice anywhere is refused ("duplicate field `<key>`").
Result<ElaborateRequest> parse_elaborate_request(std::string_view text);

// Fails with "cancelled" or "run_id is already active" before anything runs,
// else with the run's first failure ("cancelled", "timeout", a lookup's or
// the model's error text).
Result<ElaborateResponse> run_elaborate(const CoachServices& services, const ElaborateRequest& request);

}  // namespace sonvale::ai::coach

namespace sonvale {

// An object (unknown keys ignored, members read in the order they came,
// then missing required ones reported in the order providerCfg, systemDoc,
// transcript) or the positional array of the eight values (six at least, at
// most eight). A parsed value holds each key once; a repeat is refused where
// the text is read: by `parse_elaborate_request`, and for the command by the
// bridge (its argument is declared with unique keys).
template <>
struct Decode<ai::coach::ElaborateRequest> {
  static ai::coach::ElaborateRequest from(const Json& v);
};

}  // namespace sonvale
