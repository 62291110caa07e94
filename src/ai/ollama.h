// The chat API of an Ollama server (the user's, or the local model engine's).
//
// Request: POST {base}/api/chat without a key; the answer is one JSON object
// per line with `message.content` (or `message.thinking`) and `done`. An
// `error` member in the stream ends the answer with
// `Error` "ollama stream error: {message}".
#pragma once

#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/stream.h"

namespace sonvale::ai {

class Ollama final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "http://127.0.0.1:11434";
  static constexpr std::string_view kDefaultModel = "qwen2.5:3b";

  std::string url;
  std::string model;

  static Ollama from_cfg(const ProviderConfig& cfg);
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;

  std::string request_body(const ChatRequest& request) const;
  static bool handle_line(std::string_view line, Emitter& out);
};

}  // namespace sonvale::ai
