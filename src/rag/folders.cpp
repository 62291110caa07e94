/*
 * Links folders to projects, unlinks them, and reads their state back as rows, JSON and one change
 * key. link_folder resolves the given path, compares it with the project's existing links, inserts
 * a row with status "indexing" and hands its id to sync_folder for the first sync. unlink_folder
 * deletes the link's rows, then decides for each document they named whether it is removed,
 * restored or left alone. Folder rows are read through typed column helpers, so a value of an
 * unexpected type becomes an error. Path comparisons work on the text keys made by path_key.
 */
#include "rag/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/uuid.h"
#include "rag/engine.h"
#include "rag/folder_sync.h"
#include "rag/records.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/text.h"

namespace sonvale::rag_folders {

namespace {

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Indexes count from 0, unlike bound parameters, which start at ?1. A text value in the seventh
// column of kFolderColumns gives "Invalid column type at index: 6, name: document_count".
Error wrong_type(const sql::Statement& st, int i) {
  return Error(fmt::format("Invalid column type at index: {}, name: {}", i, st.column_name(i)));
}

// The type is tested before the value is read because SQLite converts on request: an integer 5
// asked for as text would come back as "5" and hide a malformed row. NULL fails here too, so
// columns that may be NULL go through opt_text_col.
Result<std::string> text_col(const sql::Statement& st, int i) {
  if (st.column_type(i) != SQLITE_TEXT) return wrong_type(st, i);
  return std::string(st.column_text(i));
}

Result<std::optional<std::string>> opt_text_col(const sql::Statement& st, int i) {
  if (st.column_type(i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text_col(st, i);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(*t));
}

Result<int64_t> int_col(const sql::Statement& st, int i) {
  if (st.column_type(i) != SQLITE_INTEGER) return wrong_type(st, i);
  return st.column_int64(i);
}

// Turns a Result into a Status plus an assignment, so that SONVALE_TRY can fill one struct field
// per line. On error `out` keeps its old value.
template <class T>
Status take(Result<T> r, T& out) {
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}

// One resolved path as the link rows store it.
Result<std::string> checked_link_path(std::string_view given) {
  const fs::path p{std::string(given)};
  struct stat st {};
  // lstat looks at the link itself, which has to happen before canonical() resolves it and makes a
  // linked root look like a plain directory. Links among the parent directories are not refused,
  // only resolved.
  if (::lstat(p.c_str(), &st) != 0) return Error(fs_util::errno_text(errno));
  if (S_ISLNK(st.st_mode)) return Error(kRootIsLink);
  std::error_code ec;
  const fs::path canonical = fs::canonical(p, ec);
  if (ec) return Error(ec.message());
  if (::stat(canonical.c_str(), &st) != 0) return Error(fs_util::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error(kNotDirectory);
  return text::path_text(canonical);
}

}  // namespace

Json to_json(const RagLinkedFolder& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["projectId"] = f.project_id;
  j["path"] = f.path;
  j["status"] = f.status;
  j["lastSyncedAt"] = opt_text(f.last_synced_at);
  j["lastError"] = opt_text(f.last_error);
  j["documentCount"] = f.document_count;
  j["errorCount"] = f.error_count;
  return j;
}

// The column numbers follow kFolderColumns, so the two must change together. Only last_synced_at
// and last_error may be NULL; the first value of a wrong type ends the read, and no half-filled
// folder is returned.
Result<RagLinkedFolder> map_folder(const sql::Statement& st) {
  RagLinkedFolder f;
  SONVALE_TRY(take(text_col(st, 0), f.id));
  SONVALE_TRY(take(text_col(st, 1), f.project_id));
  SONVALE_TRY(take(text_col(st, 2), f.path));
  SONVALE_TRY(take(text_col(st, 3), f.status));
  SONVALE_TRY(take(opt_text_col(st, 4), f.last_synced_at));
  SONVALE_TRY(take(opt_text_col(st, 5), f.last_error));
  SONVALE_TRY(take(int_col(st, 6), f.document_count));
  SONVALE_TRY(take(int_col(st, 7), f.error_count));
  return f;
}

Result<std::vector<RagLinkedFolder>> list_folders(FolderStore store, std::string_view project_id) {
  return store.with_conn([&](sql::Connection& c) -> Result<std::vector<RagLinkedFolder>> {
    std::vector<RagLinkedFolder> out;
    SONVALE_TRY(query_rows(
        c, fmt::format("SELECT {} FROM rag_linked_folders WHERE project_id = ?1 ORDER BY path", kFolderColumns),
        [&](const sql::Statement& st) -> Status {
          RagLinkedFolder f;
          SONVALE_TRY(take(map_folder(st), f));
          out.push_back(std::move(f));
          return {};
        },
        project_id));
    return out;
  });
}

Result<RagLinkedFolder> get_folder(sql::Connection& c, std::string_view link_id) {
  auto st = c.prepare(fmt::format("SELECT {} FROM rag_linked_folders WHERE id = ?1", kFolderColumns));
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, link_id));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error(kNoRows);
  return map_folder(*st);
}

Result<std::string> folder_project_id(sql::Connection& c, std::string_view link_id) {
  auto st = c.prepare("SELECT project_id FROM rag_linked_folders WHERE id = ?1");
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, link_id));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return Error(kNoRows);
  return text_col(*st, 0);
}

// ---- path rules ----

std::string path_key(const fs::path& p) {
  std::string key = text::utf8_lossy(p.native());
  for (char& ch : key)
    if (ch == '/') ch = '\\';
  return key;
}

bool paths_equal(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

bool paths_overlap(const fs::path& a, const fs::path& b) {
  const std::string ka = path_key(a), kb = path_key(b);
  // The separator after the base is required so that a shared name prefix does not count as
  // nesting: \home\docs contains \home\docs\a, but \home\docs2 goes on with "2" and lies outside
  // it. Both directions are tried below because either path may be the parent.
  auto inside = [](const std::string& x, const std::string& base) {
    return x.size() > base.size() && x.starts_with(base) && x[base.size()] == '\\';
  };
  return ka == kb || inside(ka, kb) || inside(kb, ka);
}

bool same_source_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // A canonical path is not compared with an unresolved one: if either side fails to resolve, for
  // example because the file is gone, both are compared as given.
  if (!ea && !eb) return paths_equal(ca, cb);
  return paths_equal(a, b);
}

// ---- linking and unlinking ----

Result<RagLinkedFolder> link_folder(FolderStore store, std::string_view project_id, std::string_view path,
                                    rag::RagEngine& engine) {
  auto canonical = checked_link_path(path);
  if (!canonical) return canonical.error();
  auto link_id = store.with_conn([&](sql::Connection& c) -> Result<std::string> {
    {
      auto st = c.prepare("SELECT 1 FROM rag_projects WHERE id = ?1");
      if (!st) return st.error();
      SONVALE_TRY(st->bind(1, project_id));
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) return Error(rag::kProjectNotFound);
    }
    std::vector<std::pair<std::string, std::string>> links;
    SONVALE_TRY(query_rows(
        c, "SELECT id, path FROM rag_linked_folders WHERE project_id = ?1",
        [&](const sql::Statement& st) { links.emplace_back(st.column_text(0), st.column_text(1)); }, project_id));
    // Equality has a pass of its own before the overlap test because paths_overlap is also true
    // for equal paths. Linking the same folder again thus returns the existing id and syncs it
    // again, instead of failing with kOverlap.
    for (const auto& [id, p] : links)
      if (paths_equal(p, *canonical)) return id;
    for (const auto& [id, p] : links)
      if (paths_overlap(p, *canonical)) return Error(kOverlap);
    const std::string id = uuid::v4();
    const std::string now = rag::now_rfc3339();
    SONVALE_TRY(c.execute(
        "INSERT INTO rag_linked_folders (id, project_id, path, status, created_at, updated_at)"
        " VALUES (?1, ?2, ?3, 'indexing', ?4, ?4)",
        id, project_id, *canonical, now));
    return id;
  });
  if (!link_id) return link_id.error();
  // Runs after the closure has returned, because the sync takes the database in its own short
  // holds. The link row is already in place by then, and a failing sync does not remove it here.
  return sync_folder(store, *link_id, engine);
}

Status unlink_folder(FolderStore store, std::string_view link_id, rag::RagEngine& engine) {
  std::optional<std::string> changed_project;
  auto done = store.with_conn([&](sql::Connection& c) -> Status {
    // The ids are collected first because the rows holding them are deleted next. Those rows must
    // be gone before the loop, so that its search for remaining users finds only the links of
    // other folders.
    std::vector<std::string> docs;
    SONVALE_TRY(query_rows(
        c, "SELECT DISTINCT document_id FROM rag_linked_folder_documents WHERE folder_id = ?1",
        [&](const sql::Statement& st) { docs.emplace_back(st.column_text(0)); }, link_id));
    SONVALE_TRY(c.execute("DELETE FROM rag_linked_folder_documents WHERE folder_id = ?1", link_id));
    SONVALE_TRY(c.execute("DELETE FROM rag_linked_folders WHERE id = ?1", link_id));
    for (const auto& doc : docs) {
      auto st = c.prepare("SELECT folder_managed, status, project_id FROM rag_documents WHERE id = ?1");
      if (!st) return st.error();
      SONVALE_TRY(st->bind(1, doc));
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) continue;
      const bool managed = st->column_int64(0) != 0;
      const std::string status(st->column_text(1));
      const std::string project(st->column_text(2));
      auto used = c.prepare("SELECT 1 FROM rag_linked_folder_documents WHERE document_id = ?1 LIMIT 1");
      if (!used) return used.error();
      SONVALE_TRY(used->bind(1, doc));
      auto still = used->step();
      if (!still) return still.error();
      // A managed document still listed by another folder keeps its row and chunks. A manual
      // import is not deleted here; at most its "unavailable" status is undone.
      if (managed && !*still) {
        SONVALE_TRY(c.execute("DELETE FROM rag_chunks WHERE document_id = ?1", doc));
        SONVALE_TRY(c.execute("DELETE FROM rag_documents WHERE id = ?1", doc));
        changed_project = project;
      } else if (!managed && status == "unavailable") {
        SONVALE_TRY(c.execute(
            "UPDATE rag_documents SET status = 'indexed', error = NULL, updated_at = ?2 WHERE id = ?1", doc,
            rag::now_rfc3339()));
        changed_project = project;
      }
    }
    return {};
  });
  // Statements that ran before a failure stay in effect: drop either way.
  if (changed_project) engine.search_cache().drop(*changed_project);
  return done;
}

// ---- the change key ----

Result<std::string> linked_folder_revision(FolderStore store, std::string_view project_id) {
  return store.with_conn([&](sql::Connection& c) -> Result<std::string> {
    std::string text;
    // The zero byte before each value keeps neighbouring fields apart: without it, "a" then "bc"
    // and "ab" then "c" would both add "abc" and hash alike.
    auto field = [&](std::string_view v) {
      text += '\0';
      text.append(v);
    };
    struct Link {
      std::string id, path, status, last_error;
      int64_t errors;
    };
    std::vector<Link> links;
    // The fixed order matters, since the same rows in another order would hash differently.
    // error_count is part of the key, while document_count and last_synced_at are not read.
    SONVALE_TRY(query_rows(
        c,
        "SELECT id, path, status, COALESCE(last_error, ''), error_count FROM rag_linked_folders"
        " WHERE project_id = ?1 ORDER BY path",
        [&](const sql::Statement& st) {
          links.push_back({std::string(st.column_text(0)), std::string(st.column_text(1)),
                           std::string(st.column_text(2)), std::string(st.column_text(3)), st.column_int64(4)});
        },
        project_id));
    // Prepared once and run again for each link. The inner join drops file rows whose document
    // does not exist, so they add no "source" line.
    auto files = c.prepare(
        "SELECT f.source_path, f.active, COALESCE(f.error, ''), d.content_hash, d.status"
        " FROM rag_linked_folder_documents f JOIN rag_documents d ON d.id = f.document_id"
        " WHERE f.folder_id = ?1 ORDER BY f.source_path");
    if (!files) return files.error();
    for (const auto& l : links) {
      text += "folder";
      field(l.id);
      field(l.path);
      field(l.status);
      field(l.last_error);
      field(std::to_string(l.errors));
      text += '\n';
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset has to come before the bind.
      SONVALE_TRY(files->reset());
      SONVALE_TRY(files->bind(1, l.id));
      SONVALE_TRY(each_row(*files, [&](const sql::Statement& st) {
        text += "source";
        field(st.column_text(0));
        field(std::to_string(st.column_int64(1)));
        field(st.column_text(2));
        field(st.column_text(3));
        field(st.column_text(4));
        text += '\n';
      }));
    }
    return rag::hash_bytes(text);
  });
}

}  // namespace sonvale::rag_folders
