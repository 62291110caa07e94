// The streamGenerateContent method of the Gemini API, in its server-sent
// event form, with the key in "x-goog-api-key".
//
// The candidates' text parts become `Delta`; the first candidate with a
// `finishReason` ends the answer. An `error` object in the stream ends it
// with `Error` "gemini stream error: {message}".
#pragma once

#include <string>
#include <string_view>

#include "ai/provider.h"
#include "ai/stream.h"

namespace sonvale::ai {

class Gemini final : public LlmProvider {
 public:
  static constexpr std::string_view kDefaultBase = "https://generativelanguage.googleapis.com";
  static constexpr std::string_view kDefaultModel = "gemini-2.5-flash";

  std::string url;
  std::string api_key;
  std::string model;

  static Gemini from_cfg(const ProviderConfig& cfg);
  Status stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                     const Abandon& abandon = {}) const override;

  std::string endpoint() const;
  static std::string request_body(const ChatRequest& request);
  static bool handle_line(std::string_view line, Emitter& out);
};

}  // namespace sonvale::ai
