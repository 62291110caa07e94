// The registry of open recording sessions and the helpers that write the
// streamed WAV file (the canonical 16-bit PCM layout of library/wav.h).
//
// `RecordingSessions` guarantees:
// - One readers-writer lock over the map, held only for the map operation
//   itself; `get`, `count` and `in_use` share it, `insert` and `take` hold it
//   alone. An exception that escapes while it is held poisons it, and every
//   later operation answers "state poisoned".
// - It also knows which files must be left alone by the library's repair and
//   deletion: those of registered sessions, of sessions taken out but still
//   held (a finalize in progress), and of ids claimed by other writers (an
//   import copying its file). See `in_use` and `claim`.
// - A session's writer has its own mutex; hold it (`Session::lock_writer`)
//   across all file work of one command. Never hold it, or the registry
//   lock, together with the database lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/guarded.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "settings/paths.h"

namespace sonvale {

namespace fs = std::filesystem;

// The writing side of a session. Touch only under the session's writer lock.
struct SessionWriter {
  UniqueFd file;                      // opened for reading and writing
  uint64_t data_bytes = 0;            // PCM bytes after the 44-byte header
  uint64_t data_bytes_at_patch = 0;   // `data_bytes` at the last header rewrite
};

class Session {
 public:
  Session(std::string id, fs::path path, UniqueFd file);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const fs::path& path() const { return path_; }

  class WriterLock {
   public:
    WriterLock(std::mutex& m, SessionWriter& w) : lock_(m), w_(&w) {}
    SessionWriter* operator->() { return w_; }
    SessionWriter& operator*() { return *w_; }

   private:
    std::unique_lock<std::mutex> lock_;
    SessionWriter* w_;
  };
  // Waits for exclusive use of the writer.
  WriterLock lock_writer() { return WriterLock(mu_, writer_); }

 private:
  std::string id_;
  fs::path path_;
  std::mutex mu_;
  SessionWriter writer_;
};

class RecordingSessions {
 public:
  Result<size_t> count() const;
  // The session registered under `id`, or null.
  Result<std::shared_ptr<Session>> get(const std::string& id) const;
  // Registers under the session's id; an earlier entry is replaced.
  Status insert(std::shared_ptr<Session> session);
  // Removes and returns the entry, or null when there is none.
  Result<std::shared_ptr<Session>> take(const std::string& id);

  // True while the recording file of `id` is being written: a session of
  // that id is registered or still held by someone after `take`, or the id
  // is claimed.
  Result<bool> in_use(const std::string& id) const;

  // Marks `id` as in use until the returned claim is dropped. For writers
  // other than sessions (an import copying a file into the recordings
  // folder). The registry must outlive its claims.
  class Claim {
   public:
    Claim(RecordingSessions* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(std::move(o.id_)) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    RecordingSessions* owner_;
    std::string id_;
  };
  Claim claim(const std::string& id);

 private:
  struct State {
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    // Every session ever inserted and still alive somewhere.
    std::unordered_map<std::string, std::weak_ptr<Session>> live;
    std::unordered_map<std::string, size_t> claims;
  };
  Guarded<State, std::shared_mutex> state_{"state poisoned"};
};

namespace streaming_recording {

// Where a new recording's file goes: the recordings folder, created when
// missing (see paths::ensure_recordings_dir).
inline Result<fs::path> ensure_recordings_dir() { return paths::ensure_recordings_dir(); }

// Rewrites the header's two sizes from `data_bytes` (`patch_wav_sizes`):
// the file offset, and with it where the next block goes, never depends on
// this succeeding. Neither flushes nor syncs, and leaves the counters alone.
Status patch_header_sizes(SessionWriter& w);

// Appends PCM bytes after the data written so far (positional, after the
// header and `data_bytes`) and counts them.
Status append(SessionWriter& w, const uint8_t* data, size_t size);

// Forces the file's data to stable storage.
Status sync(SessionWriter& w);

}  // namespace streaming_recording
}  // namespace sonvale
