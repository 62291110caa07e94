/*
 * Opens the library database and brings its tables to the shape the other operations rely on. The
 * steps run in a fixed order: private folder and file, base tables, the `meeting_summary` column,
 * the folder schema, then the import of old `.json` records. The import comes last because its
 * upsert names `meeting_summary` and `folder_id`, which the base table lacks. A failed schema step
 * fails the opening, while a failed import is only logged. Each step takes the connection lock
 * separately.
 */
#include "library/db.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <iostream>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "library/folders.h"
#include "settings/paths.h"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

// `IF NOT EXISTS` lets this run at every opening. It leaves an existing table's columns alone, so
// a column added here would not reach older databases; those need an ALTER step.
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

// The table's real columns decide whether to alter, not the flag, because SQLite refuses to add a
// column twice.
Status add_meeting_summary_column(sql::Connection& c) {
  auto st = c.prepare("PRAGMA table_info(recordings)");
  if (!st) return st.error();
  bool found = false;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    // Column 1 of `table_info` is the column's name.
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
  // No O_TRUNC or O_EXCL: an existing database is left as it is, and a missing one becomes an
  // empty file, which SQLite takes as a new database.
  if (!fs_util::open_private(file, O_RDWR | O_CREAT)) return Error(fs_util::errno_text(errno));
  auto conn = sql::Connection::open(file.string());
  if (!conn) return conn.error();
  SONVALE_TRY((*conn)->exec(kSchemaBatch));

  // The constructor is private, so `make_shared` could not call it.
  std::shared_ptr<Db> db(new Db(std::move(*conn)));
  SONVALE_TRY(db->with_conn([](sql::Connection& c) { return add_meeting_summary_column(c); }));
  SONVALE_TRY(db->ensure_folders_schema());

  auto migrated = db->is_flag_set(kLegacyMarker);
  if (!migrated) return migrated.error();
  // A failed import leaves the flag unset, so the next opening tries again. Files skipped one by
  // one are not a failure.
  if (!*migrated) {
    if (auto st = db->migrate_legacy_json(); !st) {
      std::cerr << "[db] legacy migration failed (non-fatal): " << st.error().text() << std::endl;
    } else {
      (void)db->set_flag(kLegacyMarker);
    }
  }
  return db;
}

// The row's presence is the answer; its value is not looked at.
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

// Must be called without the lock, since each `insert_or_replace` takes it.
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
    // The row is stored before the file moves; if the process stops in between, a repeated import
    // just upserts the same id.
    if (!insert_or_replace(rec)) continue;
    std::error_code ec;
    fs::rename(path, migrated_dir / path.filename(), ec);
    ++count;
  }
  if (count > 0) std::cout << fmt::format("[db] migrated {} legacy .json recordings", count) << std::endl;
  return {};
}

}  // namespace sonvale
