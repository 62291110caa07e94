/*
 * Uploads a WAV recording in chunks and joins the answers into one transcript. transcribe_file
 * checks the file name and the address, lets the chunker fill a scratch folder, then reads and
 * posts the chunks in order through post_audio. The utterances are kept with their chunk's start
 * and merged at the end, while the plain transcripts are joined as a fallback text. The first
 * failure ends the loop; what was transcribed before it is still returned.
 */
#include "cloud/transcribe.h"

#include <fmt/format.h>

#include <iostream>
#include <system_error>

#include "cloud/deepgram.h"
#include "core/fs_util.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "core/uuid.h"
#include "library/recording_types.h"
#include "settings/paths.h"

namespace sonvale::cloud {

namespace fs = std::filesystem;

namespace {

// Shared by naming and sweeping: if the two differed, folders left by a crash would no longer be
// found.
constexpr std::string_view kScratchPrefix = "sonvale-cloud-";


}  // namespace

Json to_json(const FileTranscript& t) {
  Json j = Json::object();
  j["text"] = t.text;
  // The key is present for a complete transcript too, with null as its value.
  j["incomplete"] = t.incomplete ? t.incomplete->to_json() : Json(nullptr);
  return j;
}

std::vector<std::pair<std::string, std::string>> file_query(const std::string& language, const std::string& model) {
  return {{"model", model},         {"language", language},  {"diarize", "true"},
          {"utterances", "true"},   {"punctuate", "true"},   {"smart_format", "true"}};
}

fs::path scratch_dir() { return paths::temp_dir() / fmt::format("{}{}", kScratchPrefix, uuid::v4()); }

void sweep_scratch_dirs(const fs::path& temp) { paths::sweep_scratch_dirs(temp, kScratchPrefix); }

CloudResult<FileAnswer> parse_file_response(std::string_view body) {
  auto a = deepgram::read_answer(body);
  if (!a) return CloudError::Kind::Server;
  return std::move(*a);
}

std::string chunked_speaker_text(const std::vector<cloud_audio::Utt>& merged, const std::string& joined) {
  std::string text = cloud_audio::format_utterances(merged);
  // Without any utterance text, the joined transcripts are used so that words received aren't
  // lost.
  if (!text.empty()) return text;
  return std::string(text::trim(joined));
}

CloudResult<FileAnswer> post_audio(const std::string& token, const std::string& base, std::string chunk,
                                   const std::vector<std::pair<std::string, std::string>>& query) {
  auto req = authorized_request(token, base, "POST", "/v1/stt/file", query);
  if (!req) return *req.error;
  req.value->headers.push_back({"Content-Type", "audio/wav", false});
  // The chunk is moved because its audio can be large. The timeout stays at the upload limit set
  // by authorized_request.
  req.value->body = std::move(chunk);
  http::Transfer t(std::move(*req.value));
  if (!t.start()) return CloudError::Kind::Network;
  if (t.status() < 200 || t.status() > 299) return error_from_response(t);
  std::string body;
  if (!t.read_to_end(body)) return CloudError::Kind::Network;
  return parse_file_response(body);
}

CloudResult<FileTranscript> transcribe_file(const std::string& token, const std::string& base, const fs::path& input,
                                            const std::string& language, const std::string& model,
                                            Runtime& runtime, uint32_t chunk_seconds) {
  // Lowering the case lets "Talk.WAV" through; only the name is examined here.
  if (text::ascii_lower(fs_util::extension(input)) != "wav") return CloudError::local(std::string(kWavOnly));
  const auto query = file_query(language, model);
  // Refuse a base the token may not go to before cutting a long file for it.
  if (auto probe = authorized_request(token, base, "POST", "/v1/stt/file", query); !probe) return *probe.error;

  const fs::path scratch = scratch_dir();
  // Declared before chunking starts, so the folder is cleaned up on every return below, and only
  // after the loop has read its files.
  fs_util::ScratchDir cleanup(scratch);

  // The outer Result is the pool's (a throw while chunking), the inner one
  // the chunker's own: only the first gets the prefix.
  using Chunks = Result<std::vector<cloud_audio::Chunk>>;
  auto chunked = runtime.run_blocking(
      [&input, &scratch, chunk_seconds]() -> Result<Chunks> {
        return cloud_audio::wav_to_chunks(input, scratch, chunk_seconds);
      });
  if (!chunked) return CloudError::local(fmt::format("the chunking task failed: {}", chunked.error().text()));
  Chunks& chunks = *chunked;
  if (!chunks) return CloudError::local(chunks.error().text());

  // Each entry pairs a chunk's start with its utterances, as merge_utterances needs both.
  std::vector<std::pair<double, std::vector<cloud_audio::Utt>>> done;
  std::string joined;
  std::optional<CloudError> stopped;
  for (const auto& chunk : *chunks) {
    auto bytes = paths::read_file(chunk.path);
    if (!bytes) {
      stopped = CloudError::local(bytes.error().text());
      break;
    }
    auto answer = post_audio(token, base, std::move(bytes.value()), query);
    if (!answer) {
      stopped = *answer.error;
      break;
    }
    // The test is on done, not on the text, so an empty transcript still counts: "a", "" and "b"
    // give "a", two spaces, "b".
    if (!done.empty()) joined += ' ';
    joined += answer.value->transcript;
    done.emplace_back(chunk.start, std::move(answer.value->utterances));
  }
  // If the third of four chunks fails, the text of the first two is returned with the error in
  // incomplete. If the first one fails, there is only the error.
  if (stopped && done.empty()) return *stopped;

  FileTranscript out;
  out.text = chunked_speaker_text(cloud_audio::merge_utterances(std::move(done)), joined);
  out.incomplete = std::move(stopped);
  return out;
}

}  // namespace sonvale::cloud
