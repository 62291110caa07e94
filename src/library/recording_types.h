// The records of the recording store and their JSON forms.
//
// Writing: compact JSON, keys in the fixed order below; optional fields are
// left out when absent, except `transcription`, which is always written (null
// when absent). 32-bit floats are written in their own shortest form; a float
// that is not finite is written as null.
// Reading: a missing or null optional field is absent, unknown keys are
// ignored; a missing required field, a repeated key or a value of the wrong
// kind makes the record unreadable (a DecodeError naming "struct <Name>" when
// the value is not an object at all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"
#include "core/json.h"

namespace sonvale {

struct Utterance {
  std::optional<uint32_t> speaker;
  double start = 0;
  double end = 0;
  std::string text;
  bool operator==(const Utterance&) const = default;
};

struct MeetingSummary {
  std::string content;
  std::string created_at;
  std::string provider;
  std::optional<std::string> model;
  bool operator==(const MeetingSummary&) const = default;
};

struct WaveformPeaks {
  std::vector<float> mins;
  std::vector<float> maxs;
  double duration = 0;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool operator==(const WaveformPeaks&) const = default;
};

struct Recording {
  std::string id;
  std::string title;
  std::string date;  // RFC 3339
  double duration = 0;
  std::string file_path;
  std::optional<std::string> transcription;
  std::optional<std::vector<Utterance>> utterances;
  std::optional<std::vector<float>> preview_peaks;
  uint64_t size = 0;
  std::optional<MeetingSummary> meeting_summary;
  std::optional<std::string> folder_id;
  bool operator==(const Recording&) const = default;
};

// A 32-bit float as a JSON number that prints in the float's shortest form.
Json json_f32_list(const std::vector<float>& v);

Json to_json(const Utterance& u);
Json to_json(const std::vector<Utterance>& v);
Json to_json(const MeetingSummary& s);
Json to_json(const WaveformPeaks& p);
Json to_json(const Recording& r);
// The same, taking the record's texts instead of copying them.
Json to_json(Recording&& r);

// Parses JSON text (through the depth-checked `parse_json`), refusing an
// object that repeats a key. Throws nlohmann's parse_error, or DecodeError
// for a repeated key or a text nested deeper than kMaxJsonDepth.
Json parse_json_strict(std::string_view text);

}  // namespace sonvale

namespace sonvale {

template <>
struct Decode<Utterance> {
  static Utterance from(const Json& v);
};
template <>
struct Decode<MeetingSummary> {
  static MeetingSummary from(const Json& v);
};
template <>
struct Decode<WaveformPeaks> {
  static WaveformPeaks from(const Json& v);
};
template <>
struct Decode<Recording> {
  static Recording from(const Json& v);
};

}  // namespace sonvale
