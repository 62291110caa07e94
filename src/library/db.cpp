#include "library/db.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <iostream>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "library/folders.h"
#include "rag/schema.h"
#include "settings/paths.h"

namespace sonvale {

namespace fs = std::filesystem;

namespace sql {

Status Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return Error(sqlite3_errmsg(db_));
}

Status Statement::bind(int i, std::nullptr_t) { return check(sqlite3_bind_null(stmt_, i)); }

Status Statement::bind(int i, std::string_view text) {
  return check(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind(int i, int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }

Status Statement::bind(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

Status Statement::reset() {
  sqlite3_reset(stmt_);  // its code repeats the last step's error, already reported
  return {};
}

std::string_view Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (p == nullptr) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Error(msg);
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Debian's SQLite leaves foreign keys off; the knowledge base's cascades
  // need them from the first statement on.
  SONVALE_TRY(conn->exec("PRAGMA foreign_keys = ON;"));
  return conn;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Status Connection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err ? err : sqlite3_errmsg(db_);
  sqlite3_free(err);
  return Error(msg);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Error(sqlite3_errmsg(db_));
  }
  return Statement(stmt, db_);
}

Transaction::~Transaction() {
  if (open_) c_.exec("ROLLBACK");
}

Status Transaction::begin() {
  SONVALE_TRY(c_.exec("BEGIN"));
  open_ = true;
  return {};
}

Status Transaction::commit() {
  auto st = c_.exec("COMMIT");
  if (!st) return st;  // the destructor rolls back
  open_ = false;
  return {};
}

}  // namespace sql

namespace {

constexpr const char* kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS recordings (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  title TEXT NOT NULL,\n"
    "  created_at TEXT NOT NULL,\n"
    "  duration REAL NOT NULL,\n"
    "  file_path TEXT NOT NULL,\n"
    "  size INTEGER NOT NULL,\n"
    "  transcription TEXT,\n"
    "  utterances TEXT,\n"
    "  preview_peaks TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_recordings_date ON recordings(created_at DESC);\n"
    "CREATE TABLE IF NOT EXISTS meta (\n"
    "  key TEXT PRIMARY KEY,\n"
    "  value TEXT NOT NULL\n"
    ");";

constexpr const char* kSetFlag = "INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)";

constexpr std::string_view kLegacyMarker = "json_migrated_v1";

Status add_meeting_summary_column(sql::Connection& c) {
  auto st = c.prepare("PRAGMA table_info(recordings)");
  if (!st) return st.error();
  bool found = false;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    if (st->column_type(1) == SQLITE_TEXT && st->column_text(1) == "meeting_summary") found = true;
  }
  if (!found) SONVALE_TRY(c.exec("ALTER TABLE recordings ADD COLUMN meeting_summary TEXT;"));
  return c.execute(kSetFlag, "meeting_summary_col_v1", "1");
}

}  // namespace

Result<std::shared_ptr<Db>> Db::open() {
  auto dir = paths::sonvale_dir();
  if (!dir) return dir.error();
  // Meeting content is private: the folder and the database (whose journal
  // files SQLite creates with the database's own mode) are owner-only when
  // this creates them.
  SONVALE_TRY(fs_util::create_private_dirs(*dir));
  const fs::path file = *dir / "sonvale.db";
  if (!fs_util::open_private(file, O_RDWR | O_CREAT)) return Error(fs_util::errno_text(errno));
  auto conn = sql::Connection::open(file.string());
  if (!conn) return conn.error();
  SONVALE_TRY((*conn)->exec(kSchemaBatch));

  std::shared_ptr<Db> db(new Db(std::move(*conn)));
  SONVALE_TRY(db->with_conn([](sql::Connection& c) { return add_meeting_summary_column(c); }));
  SONVALE_TRY(db->with_conn([](sql::Connection& c) { return rag::ensure_schema(c); }));
  SONVALE_TRY(db->ensure_folders_schema());

  auto migrated = db->is_flag_set(kLegacyMarker);
  if (!migrated) return migrated.error();
  if (!*migrated) {
    if (auto st = db->migrate_legacy_json(); !st) {
      std::cerr << "[db] legacy migration failed (non-fatal): " << st.error().text() << std::endl;
    } else {
      (void)db->set_flag(kLegacyMarker);
    }
  }
  return db;
}

Result<bool> Db::is_flag_set(std::string_view key) {
  return with_conn([&](sql::Connection& c) -> Result<bool> {
    auto st = c.prepare("SELECT value FROM meta WHERE key = ?1");
    if (!st) return st.error();
    SONVALE_TRY(st->bind(1, key));
    return st->step();
  });
}

Status Db::set_flag(std::string_view key) {
  return with_conn([&](sql::Connection& c) { return c.execute(kSetFlag, key, "1"); });
}

Status Db::ensure_folders_schema() {
  return with_conn([](sql::Connection& c) { return folders::ensure_schema(c); });
}

Status Db::migrate_legacy_json() {
  auto recordings = paths::recordings_dir();
  if (!recordings) return recordings.error();
  const fs::path& dir = *recordings;
  if (!fs_util::stat_path(dir)) return {};  // nothing was ever stored there
  const auto migrated_dir = dir / ".migrated";
  SONVALE_TRY(fs_util::create_private_dirs(migrated_dir));
  auto entries = fs_util::list_dir(dir);
  if (!entries) return entries.error();

  size_t count = 0;
  for (const auto& path : *entries) {
    if (fs_util::extension(path) != "json") continue;
    auto text = paths::read_file(path);
    if (!text || !text::is_valid_utf8(*text)) continue;
    Recording rec;
    try {
      rec = decode<Recording>(parse_json_strict(*text));
    } catch (const std::exception&) {
      continue;  // not a recording record: leave the file where it is
    }
    if (!insert_or_replace(rec)) continue;
    std::error_code ec;
    fs::rename(path, migrated_dir / path.filename(), ec);
    ++count;
  }
  if (count > 0) std::cout << fmt::format("[db] migrated {} legacy .json recordings", count) << std::endl;
  return {};
}

}  // namespace sonvale
