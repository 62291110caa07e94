/*
 * Keeps audio files, their database rows and their peaks in step. Listing first registers WAV
 * files that have no row, then reads the rows and fills in missing preview peaks, so a recovered
 * file can get its peaks in the same call. Import claims a new id, copies the file under it,
 * measures the copy and inserts the row last. Deletion works back from the id, which is the stem
 * of the audio file and the start of its cache file names. Edits update one column and answer with
 * the row read back from the database.
 */
#include "library/recordings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs_util.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "library/import_copy.h"
#include "library/peak_pass.h"
#include "library/wav.h"
#include "settings/paths.h"

namespace sonvale::recordings {

namespace {

// Lower-cased extension, "" when there is none or it is not UTF-8.
std::string lower_extension(const fs::path& p) {
  std::string ext = fs_util::extension(p);
  if (!text::is_valid_utf8(ext)) return {};
  return text::to_lower(ext);
}

// The file stem as a title or id; none when the path names no file or its
// stem is not UTF-8.
std::optional<std::string> utf8_stem(std::string_view path_text) {
  while (path_text.size() > 1 && path_text.back() == '/') path_text.remove_suffix(1);
  // With the trailing slashes gone, "/music/talk.wav/" gives the stem "talk"; the path's filename
  // would otherwise be empty.
  fs::path p{std::string(path_text)};
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string stem = name.stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

// Repairs one candidate orphan; true when it was rewritten and may be
// registered, with its size and duration.
bool repair_wav(const fs::path& path, uint64_t& size, double& duration) {
  auto st = fs_util::stat_path(path);
  if (!st) return false;
  size = static_cast<uint64_t>(st->st_size);
  // The lower bound is tested first, so the unsigned subtraction cannot wrap. A file holding just
  // the header passes, with no data and a duration of 0.
  if (size < kWavHeaderBytes || size - kWavHeaderBytes > kMaxWavDataBytes) return false;
  const uint64_t data = size - kWavHeaderBytes;

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  std::array<uint8_t, kWavHeaderBytes> h;
  if (::pread(fd.get(), h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) return false;
  // Any WAV laid out otherwise than the recorder writes it would be damaged
  // by the rewrite.
  auto spec = canonical_wav_spec(h);
  // Both values divide the data size below, so a zero in either is refused before the file is
  // changed.
  if (!spec || spec->channels == 0 || spec->sample_rate == 0) return false;

  if (!patch_wav_sizes(fd.get(), data)) return false;
  (void)::fsync(fd.get());
  // Samples take two bytes each: 192000 data bytes in one channel at 48000 Hz give 192000 / (1 *
  // 48000 * 2) = 2 seconds.
  duration =
      static_cast<double>(data) / (static_cast<double>(spec->channels) * static_cast<double>(spec->sample_rate) * 2.0);
  return true;
}

// The replace handler writes U+FFFD for ill-formed UTF-8, where the library's default would throw.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What the cache record says about the file it was computed from.
struct SourceStamp {
  // Stored as lossy UTF-8, because JSON text cannot carry arbitrary path bytes; the comparison
  // uses the same form.
  std::string path;
  uint64_t size = 0;
  int64_t modified_ns = 0;
};

// None when the file cannot be examined; `get_waveform_peaks` then neither reads nor writes the
// cache.
std::optional<SourceStamp> stamp_of(const std::string& file_path) {
  auto st = fs_util::stat_path(file_path);
  if (!st) return std::nullopt;
  return SourceStamp{text::utf8_lossy(file_path), static_cast<uint64_t>(st->st_size),
                     static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec};
}

// Unreadable text, a parse or decode exception and a stamp that differs all count as a miss, so a
// damaged cache file costs a new computation and not an error.
std::optional<WaveformPeaks> read_cache(const fs::path& cache, const SourceStamp& now) {
  auto text = paths::read_file(cache);
  if (!text) return std::nullopt;
  try {
    Json j = parse_json_strict(*text);
    auto peaks = decode<WaveformPeaks>(j);
    // The source keys sit in the same object as the peaks. Decoding the peaks ignores them as
    // unknown keys, so they are read separately here.
    if (field<std::string>(j, "sourcePath") != now.path || field<uint64_t>(j, "sourceSize") != now.size ||
        field<int64_t>(j, "sourceModified") != now.modified_ns)
      return std::nullopt;
    return peaks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Status recover_orphans(const fs::path& dir, Db& db, const RecordingSessions& sessions) {
  auto entries = fs_util::list_dir(dir);
  if (!entries) return entries.error();
  // One query for every id instead of one per file. Without it nothing can
  // tell an orphan from a recorded file, so nothing is touched.
  auto ids = db.ids();
  if (!ids) return {};
  for (const auto& path : *entries) {
    if (fs_util::extension(path) != "wav") continue;
    std::string id = path.stem().string();
    if (!text::is_valid_utf8(id) || ids->count(id) != 0) continue;
    auto busy = sessions.in_use(id);
    // A failed lookup counts as in use: when in doubt, the file is left untouched.
    if (!busy || *busy) continue;  // being recorded, finalised or imported
    uint64_t size = 0;
    double duration = 0;
    // The repair supplies the size and duration for the row, so it has to come first. If the
    // insert then fails, the file still has no row and the next listing tries it again.
    if (!repair_wav(path, size, duration)) continue;
    (void)db.insert_orphan(id, text::path_text(path), size, duration);
  }
  return {};
}

void backfill_preview_peaks(Db& db, std::vector<Recording>& list) {
  for (auto& r : list) {
    if (r.preview_peaks) continue;
    auto peaks = preview_peaks_for_file(r.file_path);
    // Formats other than WAV and unreadable files stay without peaks, and are tried again at the
    // next listing.
    if (!peaks) continue;
    (void)db.update_preview_peaks(r.id, *peaks);
    // Moved after the database update has read the values. The listed record gets its peaks even
    // when that update fails.
    r.preview_peaks = std::move(*peaks);
  }
}

Result<fs::path> waveform_cache_path(const fs::path& audio, uint32_t buckets) {
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();
  auto cache_dir = *dir / ".waveforms";
  SONVALE_TRY(fs_util::create_private_dirs(cache_dir));
  std::string stem = audio.stem().string();
  // Files without a usable stem share this name; the source stamp inside the cache file then
  // decides whether it describes the file asked for.
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "unknown";
  // The bucket count is part of the name, so each resolution has its own file: "talk.wav" at 800
  // buckets gives "talk_800.json".
  return cache_dir / fmt::format("{}_{}.json", stem, buckets);
}

std::optional<std::vector<float>> preview_peaks_for_file(const fs::path& path) {
  if (lower_extension(path) != "wav") return std::nullopt;
  auto peaks = compute_wav_peaks(path, kPreviewBuckets);
  if (!peaks) return std::nullopt;
  return preview_amplitudes(*peaks);
}

// A failed recovery pass is ignored and the stored rows are still listed; the errors that reach
// the caller come from the folder or the query.
Result<std::vector<Recording>> load_recordings(Db& db, const RecordingSessions& sessions) {
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();
  (void)recover_orphans(*dir, db, sessions);
  auto list = db.all();
  if (!list) return list.error();
  backfill_preview_peaks(db, *list);
  return list;
}

Result<Recording> import_audio_file(Db& db, RecordingSessions& sessions, Runtime& rt, const std::string& source_path,
                                    const std::optional<std::string>& original_name) {
  const fs::path source(source_path);
  if (!fs_util::stat_path(source)) return Error(fmt::format("file not found: {}", source_path));
  const std::string ext = lower_extension(source);
  // The extension decides, not the content. A file without one has "" here, which is not in the
  // list, so it is refused too.
  if (std::find(kImportExtensions.begin(), kImportExtensions.end(), ext) == kImportExtensions.end()) {
    std::string accepted;
    for (auto e : kImportExtensions) {
      if (!accepted.empty()) accepted += ", ";
      accepted += e;
    }
    return Error(fmt::format("formato no soportado: .{} (admitidos: {})", ext, accepted));
  }
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();

  const std::string id = uuid::v4();
  // The repair must not take the copy for an interrupted recording before
  // its row exists.
  auto claim = sessions.claim(id);
  // The lower-cased extension gives a name that `delete_recording` looks for: "TALK.MP3" is stored
  // as "<id>.mp3".
  const fs::path dest = *dir / fmt::format("{}.{}", id, ext);
  // The preview peaks of a WAV file come from the copy's own pass over the
  // samples. A job that dies answers "background task failed", whatever it
  // threw.
  auto copied =
      rt.run_blocking([&] { return copy_for_import(source, dest, ext == "wav"); }, Runtime::kBackgroundTaskFailed);
  if (!copied) return Error(fmt::format("copy: {}", copied.error().text()));

  auto size = rt.run_blocking([&]() -> uint64_t {
    auto st = fs_util::stat_path(dest);
    return st ? static_cast<uint64_t>(st->st_size) : 0;
  });
  // A failed job or a failed look at the copy gives 0, and the import goes on.
  const uint64_t bytes = size ? *size : 0;

  double duration = 0;
  if (ext == "wav") {
    if (auto w = WavReader::open(dest); w && w->spec().sample_rate != 0) {
      // From the data present: a header may claim far more than the file holds.
      const uint64_t frames = w->present_samples() / w->spec().channels;
      duration = static_cast<double>(frames) / static_cast<double>(w->spec().sample_rate);
    }
  } else {
    // An estimate that treats the file as 128000 bits per second: 1600000 bytes give 100 seconds.
    duration = static_cast<double>(bytes) * 8.0 / 128000.0;
  }

  std::string title;
  // The supplied name comes first, then the source path; the dated title is used when neither has
  // a usable stem.
  if (auto s = original_name ? utf8_stem(*original_name) : std::nullopt) {
    title = *s;
  } else if (auto s2 = utf8_stem(source_path)) {
    title = *s2;
  } else {
    title = fmt::format("Importada {}", time_util::now_title_minute());
  }

  Recording r;
  r.id = id;
  r.title = std::move(title);
  r.date = time_util::now_rfc3339();
  r.duration = duration;
  r.file_path = text::path_text(dest);
  r.preview_peaks = std::move(*copied);
  r.size = bytes;
  SONVALE_TRY(db.insert_or_replace(r));
  return r;
}

namespace {

Result<Recording> read_back(Db& db, const std::string& id) {
  auto r = db.get(id);
  if (!r) return r.error();
  // The outer result carries a database error, the inner optional a missing row; an edit of an
  // unknown id ends here if its update reported no error.
  if (!*r) return Error("Recording not found");
  return std::move(**r);
}

}  // namespace

Result<Recording> rename_recording(Db& db, const std::string& id, const std::string& new_title) {
  SONVALE_TRY(db.update_title(id, new_title));
  return read_back(db, id);
}

Result<Recording> update_transcription(Db& db, const std::string& id, const std::string& transcription) {
  SONVALE_TRY(db.update_transcription(id, transcription));
  return read_back(db, id);
}

Result<Recording> update_utterances(Db& db, const std::string& id, const std::vector<Utterance>& utterances) {
  SONVALE_TRY(db.update_utterances(id, utterances));
  return read_back(db, id);
}

Status delete_recording(Db& db, const RecordingSessions& sessions, const std::string& id) {
  auto dir = recordings_dir();
  if (!dir) return dir.error();
  auto busy = sessions.in_use(id);
  if (!busy) return busy.error();
  if (*busy) return Error("Cannot delete a recording that is still being recorded");

  // The id comes from the page: only a plain file-name stem may name a file.
  if (paths::is_safe_component(id)) {
    // Goes through the whole list without stopping at the first match. Files go before the row: if
    // an unlink fails, the row remains and the deletion can be repeated, skipping files already
    // gone.
    for (auto ext : kDeleteExtensions) {
      const fs::path p = *dir / fmt::format("{}.{}", id, ext);
      if (!fs_util::stat_path(p)) continue;
      if (::unlink(p.c_str()) != 0) return Error(fs_util::errno_text(errno));
    }
  }
  SONVALE_TRY(db.remove(id));

  // Cache files are "<id>_<buckets>.json"; matching the whole pattern keeps
  // another recording whose id merely starts with "<id>_" out of reach.
  const fs::path cache_dir = *dir / ".waveforms";
  // The row is gone by now, so trouble with the cache no longer fails the deletion.
  if (!fs_util::stat_path(cache_dir)) return {};
  auto entries = fs_util::list_dir(cache_dir);
  if (!entries) return {};
  const std::string prefix = id + "_";
  for (const auto& p : *entries) {
    std::string name = p.filename().string();
    if (!text::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // ".json" is five characters, so this drops "<id>_.json", whose empty digit part would pass
    // the test below. For id "a", "a_800.json" leaves "800" and is removed, while "a_b_800.json"
    // leaves "b_800" and stays.
    if (rest.size() <= 5 || !rest.ends_with(".json")) continue;
    std::string_view digits = rest.substr(0, rest.size() - 5);
    if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    ::unlink(p.c_str());
  }
  return {};
}

Result<WaveformPeaks> get_waveform_peaks(Runtime& rt, const std::string& file_path, uint64_t buckets) {
  // Clamped in 64 bits before narrowing: 4294967396 becomes 8000, where a plain cast would wrap it
  // to 100.
  const uint32_t n = static_cast<uint32_t>(std::clamp<uint64_t>(buckets, kMinBuckets, kMaxBuckets));
  const fs::path audio(file_path);
  // Taken before the samples are read. If the file's size or time changes during the computation,
  // the cache entry carries the old stamp and a later call misses it.
  const auto stamp = stamp_of(file_path);
  if (stamp) {
    if (auto cache = waveform_cache_path(audio, n)) {
      if (auto hit = read_cache(*cache, *stamp)) return std::move(*hit);
    }
  }
  const std::string ext = lower_extension(audio);
  if (ext != "wav")
    return Error(fmt::format("Unsupported format for peak streaming: {}. Only WAV files can be read.", ext));

  auto computed = rt.run_blocking([&] { return compute_wav_peaks(audio, n); }, Runtime::kBackgroundTaskFailed);
  if (!computed) return computed.error();
  WaveformPeaks peaks = std::move(computed).value();

  if (stamp) {
    // Caching is optional: a failure to get the path or write the file still returns the computed
    // peaks.
    if (auto cache = waveform_cache_path(audio, n)) {
      Json j = to_json(peaks);
      j["sourcePath"] = stamp->path;
      j["sourceSize"] = stamp->size;
      j["sourceModified"] = stamp->modified_ns;
      (void)paths::write_file_atomic(*cache, compact(j), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  return peaks;
}

}  // namespace sonvale::recordings
