/*
 * Runs chat calls through an inner OpenAi. The defaults are filled in before OpenAi::from_cfg,
 * which would otherwise put its own URL and model in the gaps.
 */
#include "ai/openai.h"

namespace sonvale::ai {

Mistral Mistral::from_cfg(const ProviderConfig& cfg) {
  ProviderConfig c = cfg;
  if (!c.url) c.url = std::string(kDefaultBase);
  if (!c.model) c.model = std::string(kDefaultModel);
  return Mistral(OpenAi::from_cfg(c));
}

Status Mistral::stream_chat(ChatRequest request, EventSender events, CancelReceiver cancel,
                            const Abandon& abandon) const {
  return inner.stream_chat(std::move(request), std::move(events), std::move(cancel), abandon);
}

}  // namespace sonvale::ai
