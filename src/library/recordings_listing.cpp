#include "library/recordings_listing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/column_json.h"
#include "library/recordings.h"

namespace sonvale::recordings {

namespace {

// Columns of the listing statement.
enum Col { kId, kTitle, kDate, kDuration, kPath, kSize, kTranscription, kUtterances, kPeaks, kSummary, kFolder };

struct Listing {
  std::string json;
  // A row listed without preview peaks: where they would stand in `json`.
  struct Gap {
    size_t at;
    std::string id;
    std::string file_path;
  };
  std::vector<Gap> missing_peaks;
};

// Whether the row maps to a `Recording` at all; a row that does not is
// left out of the listing, as `Db::all` leaves it out.
bool row_maps(const sql::Statement& st) {
  for (int i : {kId, kTitle, kDate, kPath})
    if (st.column_type(i) != SQLITE_TEXT) return false;
  for (int i : {kTranscription, kFolder})
    if (st.column_type(i) != SQLITE_TEXT && st.column_type(i) != SQLITE_NULL) return false;
  const int duration = st.column_type(kDuration);
  return (duration == SQLITE_FLOAT || duration == SQLITE_INTEGER) && st.column_type(kSize) == SQLITE_INTEGER;
}

// A JSON column as `"key":value`, copied when it is in the writer's form and
// otherwise read and written anew; nothing when it reads as absent.
template <class Canonical, class Read, class ToJson>
bool write_json_column(const sql::Statement& st, int i, std::string_view member, Canonical canonical, Read read,
                       ToJson to_json_value, std::string& out) {
  if (st.column_type(i) != SQLITE_TEXT) return false;
  const std::string_view text = st.column_text(i);
  if (canonical(text)) {
    out += member;
    out += text;
    return true;
  }
  auto value = read(text);
  if (!value) return false;
  out += member;
  json_text::append(out, to_json_value(*value));
  return true;
}

void write_row(const sql::Statement& st, Listing& listing) {
  std::string& out = listing.json;
  out += "{\"id\":";
  json_text::append_string(out, st.column_text(kId));
  out += ",\"title\":";
  json_text::append_string(out, st.column_text(kTitle));
  out += ",\"date\":";
  json_text::append_string(out, st.column_text(kDate));
  out += ",\"duration\":";
  json_text::append_double(out, st.column_double(kDuration));
  out += ",\"filePath\":";
  json_text::append_string(out, st.column_text(kPath));
  out += ",\"transcription\":";
  if (st.column_type(kTranscription) == SQLITE_TEXT)
    json_text::append_string(out, st.column_text(kTranscription));
  else
    out += "null";
  write_json_column(st, kUtterances, ",\"utterances\":", column_json::is_canonical_utterances,
                    column_json::utterances_from_text, [](const auto& v) { return to_json(v); }, out);
  if (!write_json_column(st, kPeaks, ",\"previewPeaks\":", column_json::is_canonical_peaks,
                         column_json::peaks_from_text, json_f32_list, out))
    listing.missing_peaks.push_back(
        {out.size(), std::string(st.column_text(kId)), std::string(st.column_text(kPath))});
  out += ",\"size\":";
  json_text::append_uint(out, static_cast<uint64_t>(st.column_int64(kSize)));
  write_json_column(st, kSummary, ",\"meetingSummary\":", column_json::is_canonical_summary,
                    column_json::summary_from_text, [](const auto& v) { return to_json(v); }, out);
  if (st.column_type(kFolder) == SQLITE_TEXT) {
    out += ",\"folderId\":";
    json_text::append_string(out, st.column_text(kFolder));
  }
  out += '}';
}

// The answer is about as large as the recordings it lists, which are most
// of the database. Reserving the file's size up to a cap spares regrowing
// and copying tens of megabytes; pages of the reserve that are never
// written cost nothing.
size_t expected_size(sql::Connection& c) {
  constexpr int64_t kCap = int64_t{64} << 20;
  auto pragma = [&](const char* sql) -> int64_t {
    auto st = c.prepare(sql);
    if (!st) return 0;
    auto row = st->step();
    return row && *row ? st->column_int64(0) : 0;
  };
  return static_cast<size_t>(std::clamp<int64_t>(pragma("PRAGMA page_count") * pragma("PRAGMA page_size"), 0, kCap));
}

// The rows of `Db::all`, with the same rows left out and the same errors.
Result<Listing> write_listing(Db& db) {
  return db.with_conn([&](sql::Connection& c) -> Result<Listing> {
    auto st = c.prepare(Db::kListingSql);
    if (!st) return st.error();
    Listing listing;
    listing.json.reserve(expected_size(c));
    listing.json = "[";
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();  // never a silently shorter library
      if (!*row) break;
      if (!row_maps(*st)) continue;
      if (listing.json.size() > 1) listing.json += ',';
      write_row(*st, listing);
    }
    listing.json += ']';
    return listing;
  });
}

}  // namespace

Result<JsonText> load_recordings_json(Db& db, const RecordingSessions& sessions) {
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();
  (void)recover_orphans(*dir, db, sessions);
  auto listed = write_listing(db);
  if (!listed) return listed.error();
  std::string& json = listed->json;
  if (listed->missing_peaks.empty()) return JsonText{std::move(json)};

  // Peaks computed now go where the row left room for them, as
  // `backfill_preview_peaks` fills them into the listed records.
  std::string out;
  out.reserve(json.size() + listed->missing_peaks.size() * 1024);
  size_t from = 0;
  for (const auto& gap : listed->missing_peaks) {
    auto peaks = preview_peaks_for_file(gap.file_path);
    if (!peaks) continue;
    (void)db.update_preview_peaks(gap.id, *peaks);
    out.append(json, from, gap.at - from);
    out += ",\"previewPeaks\":";
    json_text::append(out, json_f32_list(*peaks));
    from = gap.at;
  }
  out.append(json, from);
  return JsonText{std::move(out)};
}

}  // namespace sonvale::recordings
