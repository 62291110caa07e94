// The `Db` operations on the recordings table, and how a row maps to a
// `Recording`.
#include <fmt/format.h>

#include "core/time_util.h"
#include "library/column_json.h"
#include "library/db.h"

namespace sonvale {

namespace {

// The order is a contract: `row_to_recording` reads these by index from 0, and the upsert binds
// them from ?1. `file_path`, for example, is column 4 and parameter ?5. Change all three together.
#define SONVALE_RECORDING_COLUMNS \
  "id, title, created_at, duration, file_path, size, transcription, utterances, preview_peaks, meeting_summary, folder_id"

constexpr const char* kGet = "SELECT " SONVALE_RECORDING_COLUMNS " FROM recordings WHERE id = ?1";
constexpr const char* kAll = "SELECT " SONVALE_RECORDING_COLUMNS "\nFROM recordings ORDER BY created_at DESC";
// Updates in place so that the old folder can be consulted: a row in folder "A" stays there when
// the record has none, and moves when it says "B". The other columns are overwritten even by NULL,
// so a record without a transcription clears the stored one.
constexpr const char* kUpsert =
    "INSERT INTO recordings (" SONVALE_RECORDING_COLUMNS ") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(id) DO UPDATE SET "
    "title=excluded.title, created_at=excluded.created_at, duration=excluded.duration, "
    "file_path=excluded.file_path, size=excluded.size, transcription=excluded.transcription, "
    "utterances=excluded.utterances, preview_peaks=excluded.preview_peaks, "
    "meeting_summary=excluded.meeting_summary, "
    "folder_id=COALESCE(excluded.folder_id, recordings.folder_id)";

// Writes one line without indentation. Invalid UTF-8 is replaced instead of making `dump` throw,
// which under the lock would poison the connection.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

const char* kind_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "null";
  }
}

// A column value of the wrong kind; the message names the column.
Error wrong_kind(const sql::Statement& st, int i, const char* expected) {
  // Reads, for example, "column 3 `duration` holds text, expected a real".
  return Error(fmt::format("column {} `{}` holds {}, expected {}", i, st.column_name(i), kind_name(st.column_type(i)),
                           expected));
}

// JSON kept in a column: NULL and anything unreadable read as absent.
template <class F>
auto json_column(const sql::Statement& st, int i, F read) -> decltype(read(std::string_view())) {
  // `read` must return an optional, as the empty result takes its type. Damage here costs the
  // recording one detail, not the whole row.
  if (st.column_type(i) != SQLITE_TEXT) return std::nullopt;
  return read(st.column_text(i));
}

// The type is checked first because SQLite would otherwise convert a number to text without
// complaint. The copy lets the value outlive the statement's next step.
Result<std::string> text_column(const sql::Statement& st, int i) {
  if (st.column_type(i) != SQLITE_TEXT) return wrong_kind(st, i, "text");
  return std::string(st.column_text(i));
}

// NULL is a success holding an empty optional; a number or blob is an error.
Result<std::optional<std::string>> opt_text_column(const sql::Statement& st, int i) {
  if (st.column_type(i) == SQLITE_NULL) return std::optional<std::string>();
  if (st.column_type(i) != SQLITE_TEXT) return wrong_kind(st, i, "text or null");
  return std::optional<std::string>(std::string(st.column_text(i)));
}

// Stops at the first column of the wrong kind. Only the three JSON columns are lenient; a
// transcription that is neither text nor NULL fails the row.
Result<Recording> row_to_recording(const sql::Statement& st) {
  Recording r;
  auto id = text_column(st, 0);
  if (!id) return id.error();
  r.id = std::move(*id);
  auto title = text_column(st, 1);
  if (!title) return title.error();
  r.title = std::move(*title);
  auto date = text_column(st, 2);
  if (!date) return date.error();
  r.date = std::move(*date);
  if (st.column_type(3) != SQLITE_FLOAT && st.column_type(3) != SQLITE_INTEGER) return wrong_kind(st, 3, "a real");
  r.duration = st.column_double(3);
  auto path = text_column(st, 4);
  if (!path) return path.error();
  r.file_path = std::move(*path);
  if (st.column_type(5) != SQLITE_INTEGER) return wrong_kind(st, 5, "an integer");
  // Reverses the cast made when storing, so even a size above the signed 64-bit range comes back
  // unchanged.
  r.size = static_cast<uint64_t>(st.column_int64(5));
  auto tr = opt_text_column(st, 6);
  if (!tr) return tr.error();
  r.transcription = std::move(*tr);
  r.utterances = json_column(st, 7, column_json::utterances_from_text);
  r.preview_peaks = json_column(st, 8, column_json::peaks_from_text);
  r.meeting_summary = json_column(st, 9, column_json::summary_from_text);
  auto folder = opt_text_column(st, 10);
  if (!folder) return folder.error();
  r.folder_id = std::move(*folder);
  return r;
}

}  // namespace

// Shares the query text with `all`, so both listings keep the same columns and order.
const char* const Db::kListingSql = kAll;

// An unknown id gives an empty optional, not an error. A row that cannot be converted is an error
// here, whereas `all` skips it.
Result<std::optional<Recording>> Db::get(const std::string& id) {
  return with_conn([&](sql::Connection& c) -> Result<std::optional<Recording>> {
    auto st = c.prepare(kGet);
    if (!st) return st.error();
    SONVALE_TRY(st->bind(1, id));
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return std::optional<Recording>();
    auto r = row_to_recording(*st);
    if (!r) return r.error();
    return std::optional<Recording>(std::move(*r));
  });
}

// Treats two failures differently: a failed step ends the call with an error, while a row that
// steps but does not convert is dropped. Ten rows, one with a blob as title, give nine recordings.
Result<std::vector<Recording>> Db::all() {
  return with_conn([&](sql::Connection& c) -> Result<std::vector<Recording>> {
    auto st = c.prepare(kAll);
    if (!st) return st.error();
    std::vector<Recording> out;
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();  // never a silently shorter library
      if (!*row) break;
      if (auto r = row_to_recording(*st)) out.push_back(std::move(*r));
    }
    return out;
  });
}

Result<std::unordered_set<std::string>> Db::ids() {
  return with_conn([&](sql::Connection& c) -> Result<std::unordered_set<std::string>> {
    auto st = c.prepare("SELECT id FROM recordings");
    if (!st) return st.error();
    std::unordered_set<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) break;
      // SQLite allows NULL in a TEXT primary key, so a row without a text id is possible and is
      // passed over.
      if (st->column_type(0) == SQLITE_TEXT) out.emplace(st->column_text(0));
    }
    return out;
  });
}

Status Db::insert_or_replace(const Recording& r) {
  return with_conn([&](sql::Connection& c) -> Status {
    // What the record lacks stays empty here and is stored as NULL.
    std::optional<std::string> utt, peaks, summary;
    if (r.utterances) utt = compact(to_json(*r.utterances));
    if (r.preview_peaks) peaks = compact(json_f32_list(*r.preview_peaks));
    if (r.meeting_summary) summary = compact(to_json(*r.meeting_summary));
    return c.execute(kUpsert, r.id, r.title, r.date, r.duration, r.file_path, static_cast<int64_t>(r.size),
                     r.transcription, utt, peaks, summary, r.folder_id);
  });
}

// The check and the insert share one `with_conn` call, so no other thread can add the same id
// between them.
Status Db::insert_orphan(const std::string& id, const std::string& file_path, uint64_t size, double duration) {
  return with_conn([&](sql::Connection& c) -> Status {
    {
      // The inner block ends this statement before the insert runs.
      auto st = c.prepare("SELECT id FROM recordings WHERE id = ?1");
      if (!st) return st.error();
      SONVALE_TRY(st->bind(1, id));
      auto row = st->step();
      if (!row) return row.error();
      if (*row) return {};
    }
    // Both the title and the creation time come from the moment of registration, not from the
    // audio file.
    std::string title = "Recuperada " + time_util::now_title_minute();
    std::string created = time_util::now_rfc3339();
    // The columns not named here stay NULL, so the recording starts without transcription, peaks
    // or folder.
    return c.execute(
        "INSERT INTO recordings (id, title, created_at, duration, file_path, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, title, created, duration, file_path, static_cast<int64_t>(size));
  });
}

// To SQLite an UPDATE that matches no row is a success, so an unknown id changes nothing and
// raises no SQL error. The same holds for the other updates and for `remove`.
Status Db::update_title(const std::string& id, const std::string& title) {
  return with_conn(
      [&](sql::Connection& c) { return c.execute("UPDATE recordings SET title = ?1 WHERE id = ?2", title, id); });
}

Status Db::update_transcription(const std::string& id, const std::string& transcription) {
  return with_conn([&](sql::Connection& c) {
    return c.execute("UPDATE recordings SET transcription = ?1 WHERE id = ?2", transcription, id);
  });
}

Status Db::update_utterances(const std::string& id, const std::vector<Utterance>& utterances) {
  // Serialised before the lock is taken: other threads wait only for the SQL, and an exception
  // thrown here cannot poison the connection.
  std::string text = compact(to_json(utterances));
  return with_conn(
      [&](sql::Connection& c) { return c.execute("UPDATE recordings SET utterances = ?1 WHERE id = ?2", text, id); });
}

Status Db::update_preview_peaks(const std::string& id, const std::vector<float>& peaks) {
  // Built outside the lock, as for the utterances.
  std::string text = compact(json_f32_list(peaks));
  return with_conn([&](sql::Connection& c) {
    return c.execute("UPDATE recordings SET preview_peaks = ?1 WHERE id = ?2", text, id);
  });
}

Status Db::update_meeting_summary(const std::string& id, const MeetingSummary& summary) {
  std::string text = compact(to_json(summary));
  return with_conn([&](sql::Connection& c) {
    return c.execute("UPDATE recordings SET meeting_summary = ?1 WHERE id = ?2", text, id);
  });
}

Status Db::remove(const std::string& id) {
  return with_conn([&](sql::Connection& c) { return c.execute("DELETE FROM recordings WHERE id = ?1", id); });
}

}  // namespace sonvale
