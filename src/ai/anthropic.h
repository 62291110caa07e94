// The Anthropic Messages format, for the Anthropic API (key in "x-api-key")
// and the maker's cloud AI (bearer device token, machine-readable
// "cloud_ai_error:<code>" failures).
//
// Request: POST to the full endpoint with "anthropic-version: 2023-06-01";
// the answer is server-sent events: `content_block_delta` carries text,
// `message_stop` ends the answer, `error` ends it with an error. A body that
// ends before `message_stop` is reported as incomplete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/stream.h"

namespace sonvale::ai {

enum class AnthropicAuth { XApiKey, Bearer };

class Anthropic final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "https://api.anthropic.com";
  static constexpr std::string_view kDefaultModel = "claude-haiku-4-5";

  AnthropicAuth auth = AnthropicAuth::XApiKey;
  std::string api_key;
  std::string url;  // the complete endpoint
  std::string model;
  std::optional<std::string> effort;
  bool cloud = false;

  static Anthropic from_cfg(const ProviderConfig& cfg);
  // The maker's cloud: endpoint from `cloud_ai::base_url`, its fixed model;
  // the configuration's `url` and `model` are ignored. The key is `apiKey`,
  // or the account's device token (see `cloud::device_token`, which reads
  // `credentials`) when the page sent none.
  static Anthropic sonvale_cloud(const ProviderConfig& cfg, secrets::SecretStore* credentials = nullptr);

  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;

  // Reads one body line; true after it sent `Done` or `Error`.
  bool handle_line(std::string_view line, Emitter& out) const;

  std::string request_body(const ChatRequest& request) const;
};

}  // namespace sonvale::ai
