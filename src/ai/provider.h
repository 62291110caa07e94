// One streamed chat turn (a system text and a user text) with whichever
// language model the user chose.
//
// The page names its choice in a `ProviderConfig`; `provider::build_provider`
// turns it into a provider for one call. `stream_chat` runs the call on the
// calling thread and reports through a bounded channel of `StreamEvent`:
// `Delta` for each piece of text, then `Done`, or an `Error` (missing key,
// refused status, an error inside the stream, "cancelled"). It returns an
// error text with no event only when the request could not be sent or the
// body could not be read, so callers watch both the events and the result.
//
// Stopping a call:
// - the cancel signal (fired, or its sender dropped) ends the call at its
//   next wait, at any stage, with the event `Error` "cancelled";
// - `Abandon` (a stop request or a deadline) gives the call up silently: it
//   ends at its next wait, sends nothing more, and returns `kAbandoned`.
//   This is how a caller with a time limit of its own stops waiting.
//
// Providers are immutable: any number of calls may run at once, each with
// its own channel and signal. Keys never appear in events, results or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/decode.h"
#include "core/result.h"

namespace sonvale::secrets {
class SecretStore;
}

namespace sonvale::ai {

enum class ProviderKind : uint8_t {
  Ollama,
  Openai,
  Anthropic,
  Gemini,
  Mistral,
  Deepseek,
  Minimax,
  OpenaiCompat,
  SonvaleCloud,
};

// "openai-compat": the name in configurations and JSON.
std::string_view kind_name(ProviderKind kind);
// "OpenaiCompat": the name in diagnostics.
std::string_view kind_variant(ProviderKind kind);
// Exact, case-sensitive.
std::optional<ProviderKind> kind_from_name(std::string_view name);

struct ProviderConfig {
  ProviderKind kind = ProviderKind::Ollama;
  std::optional<std::string> url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
};

struct ChatRequest {
  std::string system;
  std::string user;
  uint32_t max_tokens = 0;
  float temperature = 0.0f;
};

struct StreamEvent {
  enum class Kind { Delta, Done, Error };
  Kind kind = Kind::Done;
  std::string text;  // the fragment of a Delta, the message of an Error

  static StreamEvent delta(std::string t) { return {Kind::Delta, std::move(t)}; }
  static StreamEvent done() { return {Kind::Done, {}}; }
  static StreamEvent error(std::string t) { return {Kind::Error, std::move(t)}; }
  bool operator==(const StreamEvent&) const = default;
};

using EventSender = Sender<StreamEvent>;
using EventReceiver = Receiver<StreamEvent>;
using CancelSender = OneShotSender;
using CancelReceiver = OneShotReceiver;

// The result text of a call that was given up.
inline constexpr std::string_view kAbandoned = "abandoned";

struct Abandon {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Abandon after(std::chrono::steady_clock::duration d, std::stop_token stop = {}) {
    return {std::move(stop), std::chrono::steady_clock::now() + d};
  }
  bool due() const {
    return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  virtual Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                             const Abandon& abandon = {}) const = 0;
};

namespace provider {
// Never fails: a bad configuration shows when the call runs. `credentials`
// is the credential store where the maker's cloud finds the account's device
// token when the page sent no key; without one only SONVALE_DEVICE_TOKEN
// stands in.
std::unique_ptr<LlmProvider> build_provider(const ProviderConfig& cfg, secrets::SecretStore* credentials = nullptr);
}  // namespace provider

// The float widened to double precision first (0.2 travels as
// 0.20000000298023224), or null when it is not finite.
Json f32_widened_json(float v);

// Every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view s);

}  // namespace sonvale::ai

namespace sonvale {

template <>
struct Decode<ai::ProviderKind> {
  static ai::ProviderKind from(const Json& v);
};

// An object {kind, url, apiKey, model}, or the positional form
// [kind, url, apiKey, model] with trailing elements left out.
template <>
struct Decode<ai::ProviderConfig> {
  static ai::ProviderConfig from(const Json& v);
};

}  // namespace sonvale
