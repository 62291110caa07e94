#include "library/streaming_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "core/fs_util.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "library/folders.h"
#include "library/recordings.h"
#include "library/wav.h"
#include "settings/config.h"
#include "settings/paths.h"

namespace sonvale::streaming_recording {

namespace {

constexpr off_t kByteRateOffset = 28;

// The full sync runs on the blocking pool; the caller holds the writer, so
// no append of this session can run meanwhile.
Status sync_on_pool(Runtime& rt, SessionWriter& w) {
  return rt.run_blocking([&w] { return sync(w); }, Runtime::kBackgroundTaskFailed);
}

void remove_quietly(const fs::path& p) { (void)::unlink(p.c_str()); }

// The byte rate that the start wrote into the header (0 when unreadable).
uint32_t header_byte_rate(int fd) {
  uint8_t b[4] = {};
  if (::pread(fd, b, sizeof b, kByteRateOffset) != static_cast<ssize_t>(sizeof b)) return 0;
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

std::string recording_title(const std::string& title, bool spanish) {
  std::string t(text::trim(title));
  while (t.ends_with(".wav")) t.resize(t.size() - 4);
  while (t.ends_with(".webm")) t.resize(t.size() - 5);
  if (!t.empty()) return t;
  return std::string(spanish ? "Grabación" : "Recording") + " " + time_util::now_title_minute();
}

Result<std::string> start(RecordingSessions& sessions, updates::CaptureUpdateGate& gate,
                          const RecordingMirrorStore& mirror, uint32_t sample_rate, uint16_t channels) {
  auto open_count = sessions.count();
  if (!open_count) return open_count.error();
  if (*open_count > 0) return Error(kAlreadyRecording);

  // The open session was checked just above, hence false.
  auto reserved = gate.begin_capture_start(false, updates::recording_mirror_active(mirror));
  if (!reserved) return Error(kStartRefused);
  updates::CaptureStartReservation reservation = std::move(reserved).value();

  auto dir = streaming_recording::ensure_recordings_dir();
  if (!dir) return dir.error();

  std::string id = uuid::v4();
  fs::path path = *dir / (id + ".wav");
  // Until the session is registered, the claim keeps the library's repair
  // away from the file.
  auto claim = sessions.claim(id);
  int fd = fs_util::open_private(path, O_RDWR | O_CREAT | O_TRUNC).release();
  if (fd < 0) return Error(fs_util::errno_text(errno));
  auto session = std::make_shared<Session>(id, path, UniqueFd(fd));

  // A start that fails from here on removes its file: a header-only file
  // would otherwise turn up in the library as an empty recovered recording.
  const auto header = streaming_wav_header(sample_rate, channels);
  if (auto st = write_all_at(fd, header.data(), header.size(), 0); !st) {
    session.reset();
    remove_quietly(path);
    return st.error();
  }
  if (auto st = sessions.insert(session); !st) {
    session.reset();
    remove_quietly(path);
    return st.error();
  }
  if (auto st = reservation.commit(); !st) {
    (void)sessions.take(id);
    session.reset();
    remove_quietly(path);
    return Error(kStartRefused);
  }
  return id;
}

Status write_chunk(RecordingSessions& sessions, Runtime& rt, const std::string& session_id, const uint8_t* data,
                   size_t size) {
  if (size % 2 != 0) return Error(kOddChunk);
  if (size == 0) return {};
  auto found = sessions.get(session_id);
  if (!found) return found.error();
  std::shared_ptr<Session> session = *found;
  if (!session) return Error(kUnknownSession);

  auto w = session->lock_writer();
  // Past this the header could no longer describe the data; what was
  // written stays a valid recording that finalize can still store.
  if (w->data_bytes + size > kMaxWavDataBytes) return Error(kWavTooLarge);
  SONVALE_TRY(append(*w, data, size));
  if (w->data_bytes - w->data_bytes_at_patch >= kPatchInterval) {
    SONVALE_TRY(patch_header_sizes(*w));
    SONVALE_TRY(sync_on_pool(rt, *w));
    w->data_bytes_at_patch = w->data_bytes;
  }
  return {};
}

Result<Recording> finalize(RecordingSessions& sessions, updates::CaptureUpdateGate& gate, Db& db, Runtime& rt,
                           const std::string& session_id, double duration, const std::string& title,
                           const std::optional<std::string>& folder_id) {
  // Checked before anything changes: the page can still finalize properly.
  if (!std::isfinite(duration) || duration < 0) return Error(kBadDuration);
  std::optional<std::string> folder;
  if (folder_id && !text::trim(*folder_id).empty()) {
    auto found = db.with_conn([&](sql::Connection& c) { return folders::get_folder(c, *folder_id); });
    if (!found) return found.error();
    if (*found) folder = *folder_id;
  }

  auto taken = sessions.take(session_id);
  if (!taken) return taken.error();
  // Held until the row is written, so that the library's repair leaves the
  // file alone meanwhile.
  std::shared_ptr<Session> session = *taken;
  if (!session) return Error(kUnknownSession);

  // From here on the capture is over whatever happens: a failure still
  // releases the gate, and the file is left for the repair to list.
  uint64_t data_bytes = 0;
  uint32_t byte_rate = 0;
  {
    auto w = session->lock_writer();
    Status st = patch_header_sizes(*w);
    if (st) st = sync_on_pool(rt, *w);
    if (!st) {
      (void)gate.finish_recording();
      return st.error();
    }
    data_bytes = w->data_bytes;
    byte_rate = header_byte_rate(w->file.get());
  }
  // The page's clock can run on past the audio (a stalled tab, a late stop):
  // the library shows what the file holds.
  if (byte_rate > 0) {
    const double audio_seconds = static_cast<double>(data_bytes) / byte_rate;
    if (duration > audio_seconds + 1.0) duration = audio_seconds;
  }
  const fs::path& path = session->path();
  const std::string path_text = text::path_text(path);

  Recording r;
  r.id = session->id();
  r.title = recording_title(title, config::ui_locale());
  auto peaks = rt.run_blocking([&path] { return recordings::preview_peaks_for_file(path); });
  r.date = time_util::now_rfc3339();
  r.duration = duration;
  r.file_path = path_text;
  if (peaks) r.preview_peaks = std::move(*peaks);
  r.size = data_bytes + kWavHeaderBytes;
  r.folder_id = std::move(folder);

  if (auto st = db.insert_or_replace(r); !st) {
    (void)gate.finish_recording();
    return st.error();
  }
  SONVALE_TRY(gate.finish_recording());
  return r;
}

Status abort(RecordingSessions& sessions, updates::CaptureUpdateGate& gate, const std::string& session_id) {
  auto taken = sessions.take(session_id);
  if (!taken) return taken.error();
  std::shared_ptr<Session> session = *taken;
  if (!session) return {};
  // Writes are positional system calls: nothing is buffered to flush, but
  // waiting for the writer lets a block already inside finish first.
  { auto w = session->lock_writer(); }
  remove_quietly(session->path());
  SONVALE_TRY(gate.finish_recording());
  return {};
}

}  // namespace sonvale::streaming_recording
