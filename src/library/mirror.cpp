/*
 * Turns the two mirrored values into JSON and back, and lets each store replace its value and then
 * announce it. A broadcast stores first and sends second, so a window that answers the event by
 * reading the store finds that value or a later one, unless the store is poisoned. The decoders
 * require the same keys that the writers here produce, so the two sides must change together.
 */
#include "library/mirror.h"

#include <exception>
#include <iostream>

#include "core/events.h"

namespace sonvale {

RecordingMirror Decode<RecordingMirror>::from(const Json& v) {
  RecordingMirror m;
  m.is_recording = field<bool>(v, "isRecording");
  m.is_paused = field<bool>(v, "isPaused");
  m.duration = field<double>(v, "duration");
  return m;
}

CoachSuggestionMirror Decode<CoachSuggestionMirror>::from(const Json& v) {
  CoachSuggestionMirror m;
  m.id = field<std::string>(v, "id");
  m.text = field<std::string>(v, "text");
  m.created_at = field<double>(v, "createdAt");
  m.status = field<std::string>(v, "status");
  return m;
}

Json to_json(const RecordingMirror& m) {
  Json j = Json::object();
  j["isRecording"] = m.is_recording;
  j["isPaused"] = m.is_paused;
  j["duration"] = m.duration;
  return j;
}

Json to_json(const CoachSuggestionMirror& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["text"] = m.text;
  j["createdAt"] = m.created_at;
  j["status"] = m.status;
  return j;
}

Json to_json(const std::vector<CoachSuggestionMirror>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

namespace {
// The widget catches up on its next read; a failed send changes nothing.
void emit_quietly(Events& events, const char* name, const Json& payload) {
  try {
    events.emit(name, payload);
  } catch (const std::exception& e) {
    std::cerr << "[mirror] " << name << ": " << e.what() << "\n";
  }
}
}  // namespace

// A poisoned store refuses the new value; the event still goes out.
void RecordingMirrorStore::broadcast(Events& events, const RecordingMirror& state) {
  (void)cell_.with([&](std::optional<RecordingMirror>& v) { v = state; });
  // The payload is built from the argument and not read back from the cell, so it carries this
  // state even if another broadcast has replaced the stored one meanwhile.
  emit_quietly(events, kRecordingMirrorEvent, to_json(state));
}

void CoachMirrorStore::broadcast(Events& events, const std::vector<CoachSuggestionMirror>& list) {
  (void)cell_.with([&](std::vector<CoachSuggestionMirror>& v) { v = list; });
  emit_quietly(events, kCoachMirrorEvent, to_json(list));
}

}  // namespace sonvale
