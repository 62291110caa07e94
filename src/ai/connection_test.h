// Checks that a provider configuration answers: one tiny chat turn, "ok"
// when any text came back.
#pragma once

#include <chrono>
#include <string>

#include "ai/provider.h"
#include "core/result.h"

namespace sonvale {
class Runtime;
}

namespace sonvale::ai {

inline constexpr std::chrono::seconds kConnectionTestLimit{10};

// "ok" when a piece of text arrived before the answer ended; the provider's
// `Error` text when it reported one; "no response" otherwise (no text, a
// request that could not be sent, nothing within `limit`). The call runs as
// a task of `runtime`, which is given up when this returns. `credentials`
// as for `provider::build_provider`.
Result<std::string> test_connection(const ProviderConfig& cfg, secrets::SecretStore* credentials, Runtime& runtime,
                                    std::chrono::steady_clock::duration limit = kConnectionTestLimit);

}  // namespace sonvale::ai
