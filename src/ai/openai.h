// The chat-completions format: OpenAI, and the services that speak it with
// other defaults (Mistral, MiniMax, any OpenAI-compatible server), and
// DeepSeek, which adds one request field and has its own texts.
//
// Request: POST {base}/v1/chat/completions (DeepSeek: {base}/chat/completions)
// with a bearer key; the answer is server-sent events whose data lines carry
// chunks with `choices[].delta.content` and `finish_reason`, ended by
// "[DONE]". An `error` object inside the stream ends the answer with
// `Error` "<vendor> stream error: {message}".
#pragma once

#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/stream.h"

namespace sonvale::ai {

// The line reading shared by the family.
class ChatCompletionsFormat final : public StreamFormat {
 public:
  using StreamFormat::StreamFormat;
  bool handle_line(std::string_view line, Emitter& out) const override;
};

class OpenAi final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "https://api.openai.com";
  static constexpr std::string_view kDefaultModel = "gpt-4o-mini";

  std::string url;
  std::string api_key;
  std::string model;

  static OpenAi from_cfg(const ProviderConfig& cfg);
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;
};

class DeepSeek final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "https://api.deepseek.com";
  static constexpr std::string_view kDefaultModel = "deepseek-flash";

  std::string url;
  std::string api_key;
  std::string model;

  static DeepSeek from_cfg(const ProviderConfig& cfg);
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;
};

// Services that differ from OpenAI only in their defaults.
class Mistral final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "https://api.mistral.ai";
  static constexpr std::string_view kDefaultModel = "mistral-small-latest";
  explicit Mistral(OpenAi o) : inner(std::move(o)) {}
  OpenAi inner;
  static Mistral from_cfg(const ProviderConfig& cfg);
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;
};

class MiniMax final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "https://api.minimax.io";
  static constexpr std::string_view kDefaultModel = "MiniMax-M2";
  explicit MiniMax(OpenAi o) : inner(std::move(o)) {}
  OpenAi inner;
  static MiniMax from_cfg(const ProviderConfig& cfg);
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;
};

// Built by the factory from `OpenAi::from_cfg`, so it has OpenAI's defaults.
class OpenAiCompat final : public LlmProvider {
 public:
  explicit OpenAiCompat(OpenAi o) : inner(std::move(o)) {}
  OpenAi inner;
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;
};

namespace chat_completions {
// The compact JSON body, keys sorted; `deepseek` adds `thinking`.
std::string request_body(const ChatRequest& request, const std::string& model, bool deepseek);
// Sends one call of the family to `endpoint`.
Status stream(const std::string& vendor, const std::string& endpoint, const std::string& api_key,
              std::string body, EventSender& events, const CancelReceiver& cancel, const Abandon& abandon);
}  // namespace chat_completions

}  // namespace sonvale::ai
