// What the users of the maker's cloud AI service share: where its endpoints
// are, how its failures become the "cloud_ai_error:<code>" texts that the
// page matches, and one non-streaming completion.
//
// The account's device token goes only to the host of the AI base, and only
// over https unless that host is loopback (`http::credentials_allowed`); redirects that
// leave the origin are not followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "ai/provider.h"
#include "cloud/client.h"
#include "core/http_client.h"
#include "core/result.h"

namespace sonvale::ai::cloud_ai {

inline constexpr std::string_view kModel = "claude-haiku-5-5";

// `cloud::api_base()` without trailing "/", followed by "/v1/ai". Read anew
// on every call.
std::string base_url();
// The decision endpoint: the base without trailing "/" and without one
// final "/v1/ai", followed by "/v1/orv".
std::string orv_url(std::string_view base);

std::string error_message(uint16_t status);
// As `error_message`, except that 503 tells a paused service apart.
std::string error_message_with_body(uint16_t status, std::string_view body);
// True when the body is a JSON object whose `error` is the text
// "cloud_paused" (the cloud client's test, which both services answer with).
using cloud::is_cloud_paused;
// One completion of `prompt` (30 s for the whole exchange). Fails only with
// "cloud_ai_error:<code>" texts.
Result<std::string> complete_text(const std::string& base, const std::string& token, const std::string& prompt,
                                  uint32_t max_tokens, const Abandon& abandon = {});

}  // namespace sonvale::ai::cloud_ai
