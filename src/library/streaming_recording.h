// Recording a meeting: the page streams PCM blocks into
// ~/Sonvale/Recordings/<id>.wav, and the finished file enters the library.
//
// These functions keep no state of their own: the open sessions live in
// `RecordingSessions`, the capture side of the capture/update gate in the
// `UpdatesManager`. They guarantee:
// - The header sizes are rewritten and the file synced after every 512 KiB
//   of new audio, so a crash loses at most that much plus what the OS had
//   not yet written; the library's repair lists such a file later.
// - The repair never touches a file being written: the id is claimed before
//   the file exists, and a finalize keeps its session until the row is in.
// - Once a start has reserved the gate, every path releases it: a failed
//   start drops the reservation, finalize (after taking the session, whether
//   it succeeds or not) and abort clear both capture flags.
// - The session registry's lock, a session's writer and the database lock
//   are never held together. Syncs and the preview peaks run on the blocking
//   pool.
// Errors are the texts quoted below or the operating system's / SQLite's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "library/capture_update_gate.h"
#include "library/db.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "library/recording_types.h"
#include "library/wav.h"

namespace sonvale {

class Runtime;

namespace streaming_recording {

// Header rewrite (and full sync) after this much new data.
inline constexpr uint64_t kPatchInterval = 512 * 1024;

inline constexpr const char* kAlreadyRecording = "A recording is already in progress";
inline constexpr const char* kOddChunk = "Chunk length must be even (16-bit PCM)";
inline constexpr const char* kUnknownSession = "Unknown session";
inline constexpr const char* kBadDuration = "Recording duration must be a finite number of seconds, not negative";
// A start that the capture/update gate refuses: the gate's own text speaks
// of installing, which is not what the user asked for here.
inline constexpr const char* kStartRefused =
    "Cannot start a recording while another one is active or still being saved, or while an update is installing.";

// The stored title: trimmed, ".wav" then ".webm" suffixes removed (as often
// as they end it, case-sensitive); empty gives "Recording <UTC minute>", or
// "Grabación <UTC minute>" when `spanish`.
std::string recording_title(const std::string& title, bool spanish);

// Opens a session and its file; returns the session id.
Result<std::string> start(RecordingSessions& sessions, updates::CaptureUpdateGate& gate,
                          const RecordingMirrorStore& mirror, uint32_t sample_rate, uint16_t channels);

// Appends one block. Refuses an odd length before anything else; an empty
// block does nothing. A block that would take the data past what the header
// can describe (`kMaxWavDataBytes`) is refused with `kWavTooLarge` and
// nothing is written.
Status write_chunk(RecordingSessions& sessions, Runtime& rt, const std::string& session_id,
                   const uint8_t* data, size_t size);

// Completes the file and stores its library row. A duration that is not
// finite or is negative is refused (`kBadDuration`) with the session left
// open; one more than a second longer than the audio written is stored as
// the audio's own length.
Result<Recording> finalize(RecordingSessions& sessions, updates::CaptureUpdateGate& gate, Db& db, Runtime& rt,
                           const std::string& session_id, double duration, const std::string& title,
                           const std::optional<std::string>& folder_id);

// Throws the session and its file away; an unknown id does nothing.
Status abort(RecordingSessions& sessions, updates::CaptureUpdateGate& gate, const std::string& session_id);

}  // namespace streaming_recording
}  // namespace sonvale
