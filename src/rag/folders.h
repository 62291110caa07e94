// Linked folders: the record of a link, the seam through which the folder
// code reaches the database, the path rules, and the life of a link outside
// the sync (linking, unlinking, the change key of a project's links).
//
// Every operation returns its value or an error text: SQLite's, the
// operating system's, or one of the fixed texts below. Linking and unlinking
// are called with the folder-sync lock of `RagFolderService` held; they take
// the database lock only in short holds inside it, never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/db.h"

namespace sonvale::rag {
class RagEngine;
}

namespace sonvale::rag_folders {

namespace fs = std::filesystem;

inline constexpr const char* kNoRows = "Query returned no rows";
inline constexpr const char* kRootIsLink = "linked root cannot be a symlink or junction";
inline constexpr const char* kNotDirectory = "linked source is not a directory";
inline constexpr const char* kOverlap = "linked folders may not overlap within a project";

struct RagLinkedFolder {
  std::string id;
  std::string project_id;
  std::string path;
  std::string status;  // "indexing", "watching", "error" or "unavailable"
  std::optional<std::string> last_synced_at;
  std::optional<std::string> last_error;
  int64_t document_count = 0;
  int64_t error_count = 0;
};
// {id, projectId, path, status, lastSyncedAt, lastError, documentCount,
// errorCount}, every key always present.
Json to_json(const RagLinkedFolder& f);

// The columns every folder read selects, in the order `map_folder` reads.
inline constexpr const char* kFolderColumns =
    "id, project_id, path, status, last_synced_at, last_error, document_count, error_count";
// A row of those columns; a value of the wrong type is an error.
Result<RagLinkedFolder> map_folder(const sql::Statement& st);

// How the folder code reaches the database: over `Db` (its lock held for the
// whole closure; "db poisoned" when poisoned), or over a connection the
// caller already holds inside its own `Db::with_conn` (no lock taken), as
// the copilot does for its reads.
class FolderStore {
 public:
  static FolderStore over(Db& db) { return FolderStore(&db, nullptr); }
  static FolderStore over(sql::Connection& conn) { return FolderStore(nullptr, &conn); }

  template <class F>
  auto with_conn(F&& f) -> std::invoke_result_t<F, sql::Connection&> {
    if (db_ != nullptr) return db_->with_conn(std::forward<F>(f));
    return std::forward<F>(f)(*conn_);
  }

 private:
  FolderStore(Db* db, sql::Connection* conn) : db_(db), conn_(conn) {}
  Db* db_;
  sql::Connection* conn_;
};

// Steps `st` to its end, calling `row(st)` (which may return a Status) for
// each row; the first failure ends it.
template <class F>
Status each_row(sql::Statement& st, F&& row) {
  for (;;) {
    auto more = st.step();
    if (!more) return more.error();
    if (!*more) return {};
    SONVALE_TRY(call_as_result(row, st));
  }
}
// Prepares `sql`, binds `args` to ?1, ?2, ... and runs `each_row`.
template <class F, class... A>
Status query_rows(sql::Connection& c, std::string_view sql, F&& row, const A&... args) {
  auto st = c.prepare(sql);
  if (!st) return st.error();
  SONVALE_TRY(st->bind_all(args...));
  return each_row(*st, std::forward<F>(row));
}

// ---- reading links ----

// Every link of the project, ordered by path (byte order); none for an
// unknown project.
Result<std::vector<RagLinkedFolder>> list_folders(FolderStore store, std::string_view project_id);
// "Query returned no rows" for an unknown id.
Result<RagLinkedFolder> get_folder(sql::Connection& c, std::string_view link_id);
// The project of a link; "Query returned no rows" for an unknown id.
Result<std::string> folder_project_id(sql::Connection& c, std::string_view link_id);

// ---- path rules ----

// The path's bytes as UTF-8 text (ill-formed bytes replaced), every "/" made
// a backslash. Compared byte for byte: no case folding, no trimming.
std::string path_key(const fs::path& p);
bool paths_equal(const fs::path& a, const fs::path& b);
// One is the other, or lies inside it.
bool paths_overlap(const fs::path& a, const fs::path& b);
// Both name the same file: their canonical forms when both resolve, the
// paths as given otherwise.
bool same_source_path(const fs::path& a, const fs::path& b);

// ---- the life of a link ----

// Checks the folder and the project, inserts the link (or finds the one
// already there for the same folder), then runs its first sync and returns
// the folder as the sync left it. Called with the folder-sync lock held.
Result<RagLinkedFolder> link_folder(FolderStore store, std::string_view project_id, std::string_view path,
                                    rag::RagEngine& engine);

// Removes the link and its file rows, then settles each document it brought
// in: documents only it provided go (with their chunks); manual imports it
// had made "unavailable" become "indexed" again. An unknown id changes
// nothing. The project's search cache is dropped when a document changed.
Status unlink_folder(FolderStore store, std::string_view link_id, rag::RagEngine& engine);

// The change key of a project's links: SHA-256 (lower-case hex) of one
// "folder" line per link and one "source" line per file row, so it moves
// when a link, a file row, or a linked document's hash or status changes,
// and not when only sync times or counts do.
Result<std::string> linked_folder_revision(FolderStore store, std::string_view project_id);

}  // namespace sonvale::rag_folders
