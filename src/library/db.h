// The library database: the one SQLite connection of the process
// (~/Sonvale/sonvale.db), and a thin RAII layer over SQLite's C API.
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

#include <sqlite3.h>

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

namespace sonvale {

namespace sql {

// A prepared statement. Binding is 1-based, columns 0-based.
class Statement {
 public:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  Status bind(int i, std::nullptr_t);
  Status bind(int i, std::string_view text);
  Status bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Status bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Status bind(int i, int64_t v);
  Status bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
  Status bind(int i, double v);
  template <class T>
  Status bind(int i, const std::optional<T>& v) {
    if (!v) return bind(i, nullptr);
    return bind(i, *v);
  }
  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Status bind_all(const A&... args) {
    Status st;
    int i = 1;
    ((st ? (st = bind(i++, args), 0) : 0), ...);
    return st;
  }

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Status run();
  // Makes the statement ready to run again (bindings are kept).
  Status reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::string_view column_text(int i) const;
  int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
  const char* column_name(int i) const { return sqlite3_column_name(stmt_, i); }

 private:
  Status check(int rc);
  sqlite3_stmt* stmt_;
  sqlite3* db_;
};

class Connection {
 public:
  // Opens (and creates) a database file: read-write, URI names accepted, no
  // SQLite mutex (the owner serialises), extended result codes, a 5 s busy
  // timeout and foreign-key enforcement on.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by semicolons.
  Status exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and runs a statement that returns no rows of interest.
  template <class... A>
  Status execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st.error();
    SONVALE_TRY(st->bind_all(args...));
    return st->run();
  }
  int64_t changes() const { return sqlite3_changes64(db_); }
  std::string errmsg() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : c_(c) {}
  ~Transaction();
  Status begin();
  Status commit();  // on failure the transaction is rolled back

 private:
  Connection& c_;
  bool open_ = false;
};

}  // namespace sql

class Db {
 public:
  // Opens ~/Sonvale/sonvale.db, creating the folder and the file as needed,
  // brings the schema up to date and runs the one-time import of legacy
  // `.json` recordings.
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
