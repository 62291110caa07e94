/*
 * Fills unset DeepSeek settings with defaults and hands the chat to the shared chat-completions
 * streaming code.
 */
#include <fmt/format.h>

#include "ai/openai.h"

namespace sonvale::ai {

DeepSeek DeepSeek::from_cfg(const ProviderConfig& cfg) {
  DeepSeek d;
  d.url = cfg.url.value_or(std::string(kDefaultBase));
  d.api_key = cfg.api_key.value_or("");
  d.model = cfg.model.value_or(std::string(kDefaultModel));
  return d;
}

Status DeepSeek::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                             const Abandon& abandon) const {
  if (api_key.empty()) {
    // The missing key is reported as an event while the status says success, so callers must watch
    // the events too.
    events.send(StreamEvent::error("missing api key"));
    return {};
  }
  auto endpoint = fmt::format("{}/chat/completions", strip_trailing_slashes(url));
  return chat_completions::stream("deepseek", endpoint, api_key, chat_completions::request_body(request, model, true),
                                  events, cancel, abandon);
}

}  // namespace sonvale::ai
