// The library of recordings on disk and in the database: listing with the
// repair of interrupted recordings, importing, editing and deleting, and the
// waveform peaks of WAV files with their disk cache.
//
// The recordings folder is ~/Sonvale/Recordings (`paths::recordings_dir`); a
// recording's id is the stem of its audio file and of its cache files. These
// functions keep no state between calls. They take the database lock only inside single `Db`
// operations, never across file work, and never while holding a session's
// writer. Errors are the texts named below, the `Db` texts, or the
// operating system's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "library/db.h"
#include "library/peak_pass.h"
#include "library/recording_sessions.h"
#include "library/recording_types.h"
#include "settings/paths.h"

namespace sonvale {

class Runtime;

namespace recordings {

namespace fs = std::filesystem;

// The recordings folder, without creating it ("Cannot find home dir" without
// a home folder); the folder itself lives in paths.
inline Result<fs::path> recordings_dir() { return paths::recordings_dir(); }
// The same folder after creating it and any missing parents.
inline Result<fs::path> ensure_recordings_dir() { return paths::ensure_recordings_dir(); }

// Accepted by the import, in the order the refusal message lists them.
inline constexpr std::array<std::string_view, 10> kImportExtensions = {
    "wav", "mp3", "ogg", "oga", "opus", "m4a", "mp4", "aac", "flac", "webm"};
// Audio files removed with a recording, in this order.
inline constexpr std::array<std::string_view, 10> kDeleteExtensions = {
    "webm", "wav", "mp3", "ogg", "oga", "opus", "m4a", "mp4", "aac", "flac"};

inline constexpr uint32_t kMinBuckets = 100;
inline constexpr uint32_t kMaxBuckets = 8000;

// Registers the WAV files of `dir` that have no row, after making their
// header sizes agree with the file size ("Recuperada …"). Files whose id is
// in use by a recording session or an import are left alone, and so is any
// file that is not laid out as a canonical 44-byte-header WAV. Only a
// listing failure is reported.
Status recover_orphans(const fs::path& dir, Db& db, const RecordingSessions& sessions);

// Fills in missing preview peaks of WAV recordings and stores them.
void backfill_preview_peaks(Db& db, std::vector<Recording>& list);

// ~/Sonvale/Recordings/.waveforms/<stem>_<buckets>.json, creating folders.
Result<fs::path> waveform_cache_path(const fs::path& audio, uint32_t buckets);
// 96 amplitudes in [0, 1] of a WAV file; none for anything else.
std::optional<std::vector<float>> preview_peaks_for_file(const fs::path& path);

// The operations behind the library commands.
Result<std::vector<Recording>> load_recordings(Db& db, const RecordingSessions& sessions);
Result<Recording> import_audio_file(Db& db, RecordingSessions& sessions, Runtime& rt, const std::string& source_path,
                                    const std::optional<std::string>& original_name);
Result<Recording> rename_recording(Db& db, const std::string& id, const std::string& new_title);
Result<Recording> update_transcription(Db& db, const std::string& id, const std::string& transcription);
Result<Recording> update_utterances(Db& db, const std::string& id, const std::vector<Utterance>& utterances);
// Removes the audio files, the row and the waveform cache of `id`. An id
// that is not a plain file-name stem removes no file; a recording still
// being written is refused.
Status delete_recording(Db& db, const RecordingSessions& sessions, const std::string& id);
// Peaks for the playback view, from the cache when it still describes the
// file as it is now (same path, size and modification time).
Result<WaveformPeaks> get_waveform_peaks(Runtime& rt, const std::string& file_path, uint64_t buckets);

}  // namespace recordings
}  // namespace sonvale
