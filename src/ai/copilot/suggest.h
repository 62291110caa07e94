// One live suggestion: a few lines the user could say next, streamed to the
// page as `coach:delta` events while the model writes them.
//
// The run registers under the page's run id (cancelling any other copilot
// run), draws context from the chosen knowledge project, asks the model once
// and relays its text fragment by fragment. Every wait is bounded by one
// deadline fixed at the start and cut short by a cancel of the run. However
// it ends, the page learns why from the final "done" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ai/copilot/coach_run.h"
#include "ai/provider.h"
#include "core/result.h"

namespace sonvale::ai::coach {

inline constexpr uint32_t kSuggestMaxTokens = 300;
inline constexpr float kSuggestTemperature = 0.35f;
inline constexpr size_t kSuggestHits = 5;
inline constexpr size_t kStreamCapacity = 32;

struct SuggestRequest {
  std::string run_id;
  ProviderConfig provider_cfg;
  std::string system_doc;
  std::string transcript;
  std::optional<std::string> project_id;     // empty means none
  std::optional<std::string> response_mode;  // exactly "elaborated" selects that mode
  std::optional<uint64_t> timeout_ms;
};

// Returns once the run has ended (its outcome went to the page as events),
// or fails with "cancelled" or "run_id is already active" when it could not
// start, having sent nothing.
Status run_suggestion(const CoachServices& services, const SuggestRequest& request);

}  // namespace sonvale::ai::coach
