// One whole model answer for a copilot run: one streamed chat turn collected
// into a text, bounded by the time the run has left and stopped by the run's
// cancel. Nothing of the stream reaches the page.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "ai/provider.h"
#include "core/result.h"

namespace sonvale {
class Runtime;
namespace secrets {
class SecretStore;
}
}  // namespace sonvale

namespace sonvale::ai::coach {

inline constexpr size_t kCollectorCapacity = 32;
inline constexpr std::string_view kEmptyResponse = "empty response";

// The answer trimmed, or: "timeout" (no time left, before any request, or the
// time ran out while streaming), "cancelled" (`cancel` requested, before any
// request or while streaming: the provider's own request is then stopped),
// the provider's error text, "empty response". Partial text is never
// returned. The provider's stream runs as a task of `runtime`.
Result<std::string> collect_provider_response(Runtime& runtime, const ProviderConfig& cfg, ChatRequest request,
                                              std::chrono::steady_clock::duration time_left,
                                              const std::stop_token& cancel,
                                              secrets::SecretStore* credentials = nullptr);

}  // namespace sonvale::ai::coach
