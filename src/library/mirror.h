// What the widget window shows: the main page's last published recording
// state and copilot suggestions, kept here and re-sent to every window.
//
// Each store guarantees:
// - Its own mutex, held only while a value is copied in or out; never while
//   an event is sent, and never together with the other store's.
// - A broadcast replaces the stored value whole (no merge, no history, no
//   limit), then sends its event; a failure to send is ignored.
// - A failure while the mutex is held poisons the store for good: reads then
//   answer "mirror poisoned", broadcasts leave the value alone but still
//   send their event.
// Nothing is saved: a new process starts with no state and no suggestions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/decode.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale {

class Events;

struct RecordingMirror {
  bool is_recording = false;  // stays true while paused
  bool is_paused = false;
  double duration = 0;        // seconds, as the main page counts them
  bool operator==(const RecordingMirror&) const = default;
};

struct CoachSuggestionMirror {
  std::string id;
  std::string text;
  double created_at = 0;  // ms into the recording session
  std::string status;
  bool operator==(const CoachSuggestionMirror&) const = default;
};

// Every key required; keys not listed are dropped.
template <>
struct Decode<RecordingMirror> {
  static RecordingMirror from(const Json& v);
};
template <>
struct Decode<CoachSuggestionMirror> {
  static CoachSuggestionMirror from(const Json& v);
};

Json to_json(const RecordingMirror& m);
Json to_json(const CoachSuggestionMirror& m);
Json to_json(const std::vector<CoachSuggestionMirror>& list);

inline constexpr const char* kRecordingMirrorEvent = "recording:mirror";
inline constexpr const char* kCoachMirrorEvent = "coach:mirror";

inline constexpr const char* kMirrorPoisoned = "mirror poisoned";

class RecordingMirrorStore {
 public:
  // The last broadcast state; none before the first.
  Result<std::optional<RecordingMirror>> get() const { return cell_.get(); }
  // Stores `state`, then sends "recording:mirror" with it.
  void broadcast(Events& events, const RecordingMirror& state);
  void poison_for_test() { cell_.poison(); }

 private:
  Guarded<std::optional<RecordingMirror>> cell_{kMirrorPoisoned};
};

class CoachMirrorStore {
 public:
  // The last broadcast list, in its order; empty before the first.
  Result<std::vector<CoachSuggestionMirror>> get() const { return cell_.get(); }
  // Stores a copy of `list`, then sends "coach:mirror" with it.
  void broadcast(Events& events, const std::vector<CoachSuggestionMirror>& list);
  void poison_for_test() { cell_.poison(); }

 private:
  Guarded<std::vector<CoachSuggestionMirror>> cell_{kMirrorPoisoned};
};

}  // namespace sonvale
