// Long recordings on their way to a transcriber: any PCM or float WAV file
// cut into 16 kHz mono 16-bit chunk files, and the per-chunk utterance lists
// of a cloud answer put back on one timeline.
//
// Everything here is synchronous and keeps no state between calls; the
// chunker streams its input (memory does not grow with the file's length) and
// belongs on the blocking pool. Errors are the WAV reader's or the operating
// system's texts, or the few texts of this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decode.h"
#include "core/json.h"
#include "core/result.h"
#include "library/wav.h"

namespace sonvale::cloud_audio {

namespace fs = std::filesystem;

constexpr uint32_t kChunkRate = 16000;

// One chunk file written by `wav_to_chunks`.
struct Chunk {
  fs::path path;
  double start = 0;     // seconds from the beginning of the input
  double duration = 0;  // seconds in the chunk
};

// Writes `input` as 16 kHz mono 16-bit files chunk-000.wav, chunk-001.wav, ...
// of at most `chunk_seconds` (at least 1) each into `out_dir`, which is
// created owner-only (0700) when missing, as it holds a user's recording.
// Returns the chunks in time order; an input without samples gives none.
// Never deletes the folder: on failure the files written so far stay for the
// caller to remove with its scratch folder.
Result<std::vector<Chunk>> wav_to_chunks(const fs::path& input, const fs::path& out_dir, uint32_t chunk_seconds);

// The bytes of a chunk file: the canonical 44-byte header (mono, 16 kHz,
// 16 bits) and the samples, little-endian.
std::string wav_bytes(std::span<const int16_t> samples);

// A float in [-1, 1] as a 16-bit sample: clamped, times 32767, halves away
// from zero; NaN becomes 0.
int16_t f64_to_i16(double v);

// The sample formats the chunker can convert, as the error text for the
// others: "unsupported WAV format: Int 12-bit".
Status check_sample_format(const WavSpec& spec);

// The samples of a WAV file, every channel interleaved, as floats: 8-bit
// (unsigned byte − 128) / 128, 16-bit / 32768, 24-bit / 8388608, 32-bit /
// 2147483648, 32-bit float unchanged.
class F32Samples {
 public:
  // Reads up to `n` samples; 0 at the end of the data.
  Result<size_t> read(float* out, size_t n);

 private:
  friend Result<F32Samples> sample_to_f32(WavReader& reader);
  explicit F32Samples(WavReader& r) : reader_(&r) {}
  WavReader* reader_;
  std::vector<int32_t> ints_;
};

// The float view of an open reader (which must outlive it), or the
// unsupported-format error of `check_sample_format`.
Result<F32Samples> sample_to_f32(WavReader& reader);

// Area-weighted (box) resampler of one mono stream to 16 kHz: each output
// sample is the mean of the input over its window of input_rate / 16000
// input samples, each input sample weighted by how much of the window it
// covers. Below 16 kHz each input value is held over the outputs inside it.
struct BoxResampler {
  explicit BoxResampler(uint32_t input_rate);  // input_rate > 0

  // Feeds one input sample; completed output samples are appended to `out`.
  void push(float v, std::vector<int16_t>& out);
  // Emits the partly covered last window, if any.
  void finish(std::vector<int16_t>& out);

  double step;            // input samples per output sample
  uint64_t consumed = 0;  // input samples consumed so far
  double boundary;        // end of the current output window, in input samples
  double sum = 0;         // area-weighted sum of the current window
  double weight = 0;      // covered length of the current window
};

// One utterance of a cloud transcription answer.
struct Utt {
  std::optional<uint32_t> speaker;
  std::optional<std::string> transcript;
  double start = 0;  // seconds
  double end = 0;    // seconds
};

// Reads an utterance from JSON text, refusing a key that occurs twice in any
// object (nlohmann's parse_error or a DecodeError becomes the error text).
Result<Utt> parse_utt(std::string_view json_text);

Json to_json(const Utt& u);

// All utterances on the file's timeline: each chunk's start added to its
// utterances' start and end, then stably sorted by start.
std::vector<Utt> merge_utterances(std::vector<std::pair<double, std::vector<Utt>>> chunks);

// The transcript with a "[Speaker n]" header line before the first line and
// before every change of speaker (no speaker counts as 0), the changes set
// apart by an empty line; utterances without text are skipped.
std::string format_utterances(const std::vector<Utt>& utts);

}  // namespace sonvale::cloud_audio

namespace sonvale {
// An object with the keys speaker, transcript, start, end, each optional
// (speaker and transcript may be null, start and end default to 0), or an
// array of the same values in that order with trailing ones left out.
// Unknown keys are ignored. Duplicate keys are refused by `parse_utt`, or by
// parsing with `parse_json_strict` before decoding.
template <>
struct Decode<cloud_audio::Utt> {
  static cloud_audio::Utt from(const Json& v);
};
}  // namespace sonvale
