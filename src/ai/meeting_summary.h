// Meeting summaries: a recording's transcript filled into the user's prompt
// template, streamed through the chosen language model and stored with the
// recording. A failure leaves any earlier summary untouched.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ai/provider.h"
#include "core/result.h"
#include "library/recording_types.h"

namespace sonvale {
class Db;
class Runtime;
}  // namespace sonvale

namespace sonvale::recordings {

// One line per utterance ("[m:ss] SP n: text"), else the transcription, else "".
std::string transcript_for_summary(const Recording& r);

// Replaces {title}, {date}, {duration} and {transcript}, in that order, each
// applied to the result of the one before.
std::string render_summary_template(const std::string& tmpl, const Recording& r, const std::string& transcript);

// The provider call's time limit: `timeout_ms` clamped to 30 s..300 s, 120 s when absent.
std::chrono::milliseconds summary_time_limit(std::optional<uint64_t> timeout_ms);

// Writes and stores the summary; returns the recording as stored. `limit`
// bounds the provider call alone (see `summary_time_limit`); `credentials`
// as for `ai::provider::build_provider`.
Result<Recording> generate_meeting_summary(Db& db, Runtime& runtime, const std::string& recording_id,
                                           const ai::ProviderConfig& cfg, const std::string& prompt_template,
                                           std::chrono::milliseconds limit,
                                           secrets::SecretStore* credentials = nullptr);

}  // namespace sonvale::recordings
