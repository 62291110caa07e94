// File transcription through Deepgram's pre-recorded API with the user's own
// key: the whole file in one request, no chunking, no time limit, no retry.
//
// The key travels only in the Authorization header, only to the Deepgram
// host (SONVALE_DEEPGRAM_BASE or the public API), only over https unless that
// host is loopback, and never into an error text or a log line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/chunking.h"
#include "core/result.h"

namespace sonvale::deepgram {

inline constexpr std::string_view kDefaultBase = "https://api.deepgram.com";

// SONVALE_DEEPGRAM_BASE when it holds an absolute http(s) URL with a host,
// else the public API. Only its scheme, host and port are used.
std::string api_base();

// By the file name's extension, case-sensitive: wav, mp3, ogg; anything
// else "audio/webm".
std::string_view content_type(const std::filesystem::path& file);

// The listen URL on `base`'s origin, model and language percent-encoded.
Result<std::string> listen_url(std::string_view base, std::string_view model, std::string_view language);

// An answer in the shape of Deepgram's pre-recorded API, which the maker's
// cloud answers in too: every utterance, and the first channel's first
// transcript ("" when there is none).
struct Answer {
  std::vector<cloud_audio::Utt> utterances;
  std::string transcript;
};

// Reads one answer: strict JSON, every key optional, unknown keys skipped.
// The error is the decoder's text; callers put their own in its place.
Result<Answer> read_answer(std::string_view body);

// The transcript of a successful answer: speaker-headed lines from the
// utterances when there are any, else the first channel's first transcript
// as received. "error decoding response body" when the body does not fit.
Result<std::string> transcript_from_body(std::string_view body);

// Reads the file, sends it, and returns the transcript or an error text.
Result<std::string> transcribe(const std::filesystem::path& file, const std::string& api_key,
                               const std::string& language, const std::string& model);

}  // namespace sonvale::deepgram
