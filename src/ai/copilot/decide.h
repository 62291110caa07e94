// The copilot's decision client: whether to stay quiet ("wait"), suggest
// now ("suggest") or look something up first ("research"), asked of the
// Orvessa decision service with the user's key or of the maker's cloud with
// the account's device token.
//
// `OrvState` is the one registry of running decisions (owned by the
// start-up): a decision runs under the run id the page chose, and a cancel
// for an id that is not running yet is remembered (the newest 128), so the
// decision that arrives later is refused without contacting anyone. A
// running decision's entry goes away however it ends. Every call is safe
// from any thread; the registry's lock is never held while waiting.
//
// The key goes only to the decision service's host and the device token
// only to the cloud's, each over https unless the host is loopback; neither
// appears in an error text or a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/jobs.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale {
class Settings;
namespace secrets {
class SecretStore;
}
}  // namespace sonvale

namespace sonvale::ai::orv {

inline constexpr std::string_view kDefaultModel = "orv-1.13.0";
// The provider value that selects the maker's cloud (exact, not trimmed).
inline constexpr std::string_view kCloudProvider = "sonvale-cloud";
// Where the decision service lives unless SONVALE_ORVESSA_BASE says otherwise.
inline constexpr std::string_view kDefaultOrvessaBase = "https://api.orvessa.com";

inline constexpr std::string_view kCancelled = "Decision cancelled";

struct OrvRequest {
  std::string run_id;
  std::string transcript;
  std::vector<std::string> recent_suggestions;
  std::optional<std::string> project_name;
  std::optional<std::string> model;
  std::optional<uint64_t> timeout_ms;
  std::optional<std::string> provider;
};

enum class OrvAction { Wait, Suggest, Research };
std::string_view action_name(OrvAction a);

struct OrvDecision {
  OrvAction action = OrvAction::Wait;
  double confidence = 0;
  std::map<std::string, double> probabilities;  // "wait", "suggest", "research"
  std::string model;
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  uint64_t elapsed_ms = 0;

  // {action, confidence, probabilities, model, inputTokens, outputTokens, elapsedMs}
  Json to_json() const;
};

// The request's time limit: `timeoutMs` clamped to 1..15 s, 6 s when absent.
std::chrono::milliseconds time_limit(std::optional<uint64_t> timeout_ms);
// The request's model unless it is blank, else the default.
std::string model_for(const OrvRequest& request);

// The posted body: every object's keys in alphabetical order, compact.
SortedJson request_body(const OrvRequest& request, std::string_view model);
// Validates an answer; `elapsed_ms` is left 0.
Result<OrvDecision> parse_response(const Json& answer);

// SONVALE_ORVESSA_BASE when it holds an http(s) URL with a host, else the
// built-in address; read anew on every call.
std::string orvessa_base();

// The registry of running decisions.
class OrvState {
 public:
  OrvState();

  // Registers a running decision; the returned job's stop token fires on a
  // cancel, and dropping the job ends the registration. Refused with
  // "Decision cancelled" (a remembered cancel, used up by this refusal),
  // "A decision with this run ID is already active", or
  // "Decision state is unavailable".
  Result<JobRegistry::Job> begin(const std::string& run_id);
  // Stops the running decision with this id, or remembers the cancel.
  Status cancel(const std::string& run_id);
  // The ids of the running decisions.
  Result<std::vector<std::string>> active() const;

 private:
  JobRegistry jobs_;
};

// What a decision reads besides its request: the settings (for the key) and
// the credential store (for the device token; null: only the environment).
struct DecisionSources {
  Settings& settings;
  secrets::SecretStore* credentials = nullptr;
};

// One whole decision as the command runs it: picks the route (and the
// token), registers, runs the route until it answers or a cancel comes, and
// measures `elapsedMs` from the registration.
Result<OrvDecision> run_decision(OrvState& state, const DecisionSources& sources, const OrvRequest& request);

}  // namespace sonvale::ai::orv

namespace sonvale {

// A missing `runId` or `transcript`, a null `recentSuggestions`, a negative
// or fractional `timeoutMs` or a value of the wrong type is refused.
template <>
struct Decode<ai::orv::OrvRequest> {
  static ai::orv::OrvRequest from(const Json& v);
};

}  // namespace sonvale
