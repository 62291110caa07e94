// File transcription through the maker's cloud: a WAV file cut into chunks
// of at most 40 minutes, uploaded one after the other, the answers put back
// into one text with speaker headers.
//
// A call keeps its chunk files in a scratch folder of its own (owner-only,
// named by a fresh UUID) and removes it however the call ends; folders that
// a crash left behind are swept at start-up. At most one upload of a call is
// in flight and one chunk is held in memory. Calls share nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/chunking.h"
#include "cloud/client.h"
#include "cloud/deepgram.h"

namespace sonvale {
class Runtime;
}

namespace sonvale::cloud {

inline constexpr uint32_t kCloudChunkSeconds = 2400;
inline constexpr std::string_view kWavOnly =
    "Cloud transcription accepts WAV files only. Convert this file to WAV, or transcribe it locally.";

struct FileTranscript {
  std::string text;
  std::optional<CloudError> incomplete;  // the failure that stopped a partial transcript
};
Json to_json(const FileTranscript& t);

// One chunk's answer: its utterances and its first channel's transcript.
using FileAnswer = deepgram::Answer;

// The query of one upload, in the order the service expects.
std::vector<std::pair<std::string, std::string>> file_query(const std::string& language, const std::string& model);

// A fresh, not yet created folder sonvale-cloud-<uuid> in the temporary folder.
std::filesystem::path scratch_dir();

// Removes the scratch folders of earlier runs from `temp`. Call only once no
// other instance of the program can be running.
void sweep_scratch_dirs(const std::filesystem::path& temp);

// The answer of one upload (see `deepgram::read_answer`); Server when the
// body does not fit.
CloudResult<FileAnswer> parse_file_response(std::string_view body);

// The text of a chunked transcription: the speaker-headed text of the
// merged utterances (`cloud_audio::format_utterances`, two empty lines
// before each change of speaker), or else the joined chunk transcripts
// trimmed at both ends. Deepgram's own answers are set out differently (see
// deepgram.cpp).
std::string chunked_speaker_text(const std::vector<cloud_audio::Utt>& merged, const std::string& joined);

// POST /v1/stt/file with one chunk file's bytes.
CloudResult<FileAnswer> post_audio(const std::string& token, const std::string& base, std::string chunk,
                                   const std::vector<std::pair<std::string, std::string>>& query);

// The whole file: a CloudError only when not a single chunk was transcribed;
// a later failure comes back as the `incomplete` of a partial transcript.
// Chunking runs on the runtime's blocking pool; `chunk_seconds` other than
// the service's 2400 is for tests.
CloudResult<FileTranscript> transcribe_file(const std::string& token, const std::string& base,
                                            const std::filesystem::path& input, const std::string& language,
                                            const std::string& model, Runtime& runtime,
                                            uint32_t chunk_seconds = kCloudChunkSeconds);

}  // namespace sonvale::cloud
