/*
 * Maps recordings and their parts to JSON and back. The writers leave out an absent optional,
 * except the transcription, which is written as null. The decoders first insist on an object and
 * then read the same keys the writers use, so a renamed key must change in both directions. Peaks
 * use `sample_rate` while recordings and summaries use camel case, and these spellings are part of
 * the format.
 */
#include "library/recording_types.h"


#include <charconv>
#include <cmath>
#include <algorithm>
#include <optional>
#include <vector>

namespace sonvale {

Json json_f32_list(const std::vector<float>& v) {
  Json a = Json::array();
  // Reaches the array inside the Json value to reserve its space once, so a long list of peaks
  // does not regrow while it is filled.
  a.get_ref<Json::array_t&>().reserve(v.size());
  for (float f : v) a.push_back(json_f32(f));
  return a;
}

Json to_json(const Utterance& u) {
  Json j = Json::object();
  j.get_ref<Json::object_t&>().reserve(4);
  // Tests presence and not value, so speaker 0 is still written.
  if (u.speaker) j["speaker"] = *u.speaker;
  j["start"] = u.start;
  j["end"] = u.end;
  j["text"] = u.text;
  return j;
}

Json to_json(const std::vector<Utterance>& v) {
  Json a = Json::array();
  a.get_ref<Json::array_t&>().reserve(v.size());
  for (const auto& u : v) a.push_back(to_json(u));
  return a;
}

Json to_json(const MeetingSummary& s) {
  Json j = Json::object();
  j["content"] = s.content;
  j["createdAt"] = s.created_at;
  j["provider"] = s.provider;
  if (s.model) j["model"] = *s.model;
  return j;
}

Json to_json(const WaveformPeaks& p) {
  Json j = Json::object();
  j["mins"] = json_f32_list(p.mins);
  j["maxs"] = json_f32_list(p.maxs);
  j["duration"] = p.duration;
  j["sample_rate"] = p.sample_rate;
  j["channels"] = p.channels;
  return j;
}

// For a recording the caller no longer needs: its strings, among them a possibly long
// transcription, are moved into the JSON and not copied. Afterwards `r` may only be destroyed or
// assigned anew. Utterances, peaks and the summary are still copied, as their writers take them by
// const reference.
Json to_json(Recording&& r) {
  Json j = Json::object();
  // Eleven is the number of keys when every optional is present.
  j.get_ref<Json::object_t&>().reserve(11);
  j["id"] = std::move(r.id);
  j["title"] = std::move(r.title);
  j["date"] = std::move(r.date);
  j["duration"] = r.duration;
  j["filePath"] = std::move(r.file_path);
  j["transcription"] = r.transcription ? Json(std::move(*r.transcription)) : Json(nullptr);
  if (r.utterances) j["utterances"] = to_json(*r.utterances);
  if (r.preview_peaks) j["previewPeaks"] = json_f32_list(*r.preview_peaks);
  j["size"] = r.size;
  if (r.meeting_summary) j["meetingSummary"] = to_json(*r.meeting_summary);
  if (r.folder_id) j["folderId"] = std::move(*r.folder_id);
  return j;
}

// Leaves `r` intact by copying. It must give the same keys in the same order as the moving
// overload, so a new field belongs in both.
Json to_json(const Recording& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["date"] = r.date;
  j["duration"] = r.duration;
  j["filePath"] = r.file_path;
  j["transcription"] = r.transcription ? Json(*r.transcription) : Json(nullptr);
  if (r.utterances) j["utterances"] = to_json(*r.utterances);
  if (r.preview_peaks) j["previewPeaks"] = json_f32_list(*r.preview_peaks);
  j["size"] = r.size;
  if (r.meeting_summary) j["meetingSummary"] = to_json(*r.meeting_summary);
  if (r.folder_id) j["folderId"] = *r.folder_id;
  return j;
}

// Turns the parser's duplicate-key and depth errors into DecodeError with the same text, so
// callers meet them as they meet a badly shaped value. Other exceptions from the parser pass
// through unchanged.
Json parse_json_strict(std::string_view text) {
  try {
    // A text such as {"id":"a","id":"b"} is refused rather than silently resolved to one of the
    // two values.
    return parse_json(text, {.refuse_duplicate_keys = true});
  } catch (const JsonDuplicateKey& e) {
    throw DecodeError(e.what());
  } catch (const JsonTooDeep& e) {
    throw DecodeError(e.what());
  }
}

namespace {

// Run before any field is read, so an array or a string is reported as the wrong type for the
// whole struct and not as a missing key.
void require_object(const Json& v, const char* name) {
  if (!v.is_object()) throw_invalid_type(v, std::string("struct ") + name);
}

}  // namespace

Utterance Decode<Utterance>::from(const Json& v) {
  require_object(v, "Utterance");
  Utterance u;
  u.speaker = opt_field<uint32_t>(v, "speaker");
  u.start = field<double>(v, "start");
  u.end = field<double>(v, "end");
  u.text = field<std::string>(v, "text");
  return u;
}

MeetingSummary Decode<MeetingSummary>::from(const Json& v) {
  require_object(v, "MeetingSummary");
  MeetingSummary s;
  s.content = field<std::string>(v, "content");
  s.created_at = field<std::string>(v, "createdAt");
  s.provider = field<std::string>(v, "provider");
  s.model = opt_field<std::string>(v, "model");
  return s;
}

WaveformPeaks Decode<WaveformPeaks>::from(const Json& v) {
  require_object(v, "WaveformPeaks");
  WaveformPeaks p;
  p.mins = field<std::vector<float>>(v, "mins");
  p.maxs = field<std::vector<float>>(v, "maxs");
  p.duration = field<double>(v, "duration");
  p.sample_rate = field<uint32_t>(v, "sample_rate");
  p.channels = field<uint16_t>(v, "channels");
  return p;
}

// Fields are read in the order the writers emit them. Nested utterances and the summary go through
// their own decoders, so their object checks apply here too.
Recording Decode<Recording>::from(const Json& v) {
  require_object(v, "Recording");
  Recording r;
  r.id = field<std::string>(v, "id");
  r.title = field<std::string>(v, "title");
  r.date = field<std::string>(v, "date");
  r.duration = field<double>(v, "duration");
  r.file_path = field<std::string>(v, "filePath");
  r.transcription = opt_field<std::string>(v, "transcription");
  r.utterances = opt_field<std::vector<Utterance>>(v, "utterances");
  r.preview_peaks = opt_field<std::vector<float>>(v, "previewPeaks");
  r.size = field<uint64_t>(v, "size");
  r.meeting_summary = opt_field<MeetingSummary>(v, "meetingSummary");
  r.folder_id = opt_field<std::string>(v, "folderId");
  return r;
}

}  // namespace sonvale
