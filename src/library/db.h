// The library database: the one SQLite connection of the process
// (~/Sonvale/sonvale.db), over the thin layer of library/sql.h.
//
// `Db` guarantees:
// - One connection, one mutex. Every operation, and every function given to
//   `with_conn`, runs on the caller's thread with the mutex held for all of
//   its SQL work, so uses from different threads never interleave.
// - The mutex is not re-entrant: code that runs under it never calls another
//   `Db` operation. Locks of other subsystems are taken before this one.
// - An exception that escapes while the mutex is held poisons it for the
//   life of the process; from then on every operation answers "db poisoned"
//   without touching the database. An error *returned* poisons nothing.
// - Errors are SQLite's own message text, or the operating system's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "library/recording_types.h"
#include "library/sql.h"

namespace sonvale {

class Db {
 public:
  // Opens ~/Sonvale/sonvale.db, creating the folder and the file as needed,
  // brings the library's tables up to date and runs the one-time import of
  // legacy `.json` recordings. The knowledge base's tables are its own
  // start-up step (rag::ensure_schema).
  static Result<std::shared_ptr<Db>> open();

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `f(connection)` under the lock and returns its result unchanged.
  // `f` returns a Result<T> or Status.
  template <class F>
  auto with_conn(F&& f) -> std::invoke_result_t<F, sql::Connection&> {
    return conn_.with([&](std::unique_ptr<sql::Connection>& c) { return std::forward<F>(f)(*c); });
  }

  // One-shot markers in `meta`.
  Result<bool> is_flag_set(std::string_view key);
  Status set_flag(std::string_view key);
  Status ensure_folders_schema();
  Status migrate_legacy_json();

  // The recordings table.
  Result<std::optional<Recording>> get(const std::string& id);
  // Newest first. Rows that cannot be read are left out; a failure while
  // reading the rows is an error, never a shorter list.
  Result<std::vector<Recording>> all();
  // The statement behind `all`, for the listing written as JSON text
  // (library/recordings_listing.h), which reads the same rows.
  static const char* const kListingSql;
  // Upsert; a record without a folder keeps the row's folder.
  Status insert_or_replace(const Recording& r);
  // Registers an audio file found without a row ("Recuperada …"); does
  // nothing when the id already has a row.
  Status insert_orphan(const std::string& id, const std::string& file_path, uint64_t size, double duration);
  Status update_title(const std::string& id, const std::string& title);
  Status update_transcription(const std::string& id, const std::string& transcription);
  Status update_utterances(const std::string& id, const std::vector<Utterance>& utterances);
  Status update_preview_peaks(const std::string& id, const std::vector<float>& peaks);
  Status update_meeting_summary(const std::string& id, const MeetingSummary& summary);
  // Removes the row only; the files are the caller's business.
  Status remove(const std::string& id);
  // Every recording id, for the repair's existence checks.
  Result<std::unordered_set<std::string>> ids();

 private:
  explicit Db(std::unique_ptr<sql::Connection> conn) : conn_("db poisoned", std::move(conn)) {}

  Guarded<std::unique_ptr<sql::Connection>> conn_;
};

}  // namespace sonvale
