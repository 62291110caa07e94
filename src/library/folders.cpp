/*
 * Keeps folders as flat rows whose `parent_id` links form a tree, and files recordings in it
 * through `recordings.folder_id`. The tables declare no foreign keys, so the code here guards the
 * links itself: a target folder is looked up before it is written, a move is checked for cycles,
 * and a deletion first relinks what pointed at the folder. `ensure_schema` has to run before the
 * other database operations, and after the `recordings` table exists.
 */
#include "library/folders.h"

#include <fmt/format.h>

#include "core/text_util.h"
#include "core/time_util.h"
#include "core/uuid.h"

namespace sonvale {

Json to_json(const Folder& f) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["parentId"] = opt(f.parent_id);
  j["color"] = opt(f.color);
  j["knowledgeProjectId"] = opt(f.knowledge_project_id);
  j["position"] = f.position;
  j["createdAt"] = f.created_at;
  return j;
}

namespace folders {

namespace {

Error not_found(std::string_view id) { return Error(fmt::format("folder not found: {}", id)); }

// Trimmed and cut; the cut text is not trimmed again.
Result<std::string> clean_name(std::string_view name) {
  // Trimming comes before the empty check, so a name of spaces alone is refused.
  std::string_view t = text::trim(name);
  if (t.empty()) return Error("folder name cannot be empty");
  // With 79 letters, a space and an "x", the cut at 80 characters keeps the space at the end.
  return std::string(text::take_chars(t, kMaxNameChars));
}

Result<bool> has_recordings_column(sql::Connection& c, std::string_view column) {
  auto st = c.prepare("PRAGMA table_info(recordings)");
  if (!st) return st.error();
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return false;
    if (st->column_type(1) == SQLITE_TEXT && st->column_text(1) == column) return true;
  }
}

// A failed query also answers false, which makes `list_folders` hide project links instead of
// failing.
bool table_exists(sql::Connection& c, const char* name) {
  auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!st || !st->bind(1, name)) return false;
  auto row = st->step();
  return row && *row;
}

// The indexes follow the SELECT in `list_folders`; reordering one means reordering the other.
Result<Folder> row_to_folder(const sql::Statement& st) {
  auto text = [&](int i, std::string& out) -> bool {
    if (st.column_type(i) != SQLITE_TEXT) return false;
    out = std::string(st.column_text(i));
    return true;
  };
  // False means only a wrong type; NULL clears `out` and succeeds.
  auto opt_text = [&](int i, std::optional<std::string>& out) -> bool {
    if (st.column_type(i) == SQLITE_NULL) {
      out.reset();
      return true;
    }
    if (st.column_type(i) != SQLITE_TEXT) return false;
    out = std::string(st.column_text(i));
    return true;
  };
  auto bad = [&](int i) { return Error(fmt::format("column {} `{}` of folders has the wrong type", i, st.column_name(i))); };
  Folder f;
  if (!text(0, f.id)) return bad(0);
  if (!text(1, f.name)) return bad(1);
  if (!opt_text(2, f.parent_id)) return bad(2);
  if (!opt_text(3, f.color)) return bad(3);
  if (!opt_text(4, f.knowledge_project_id)) return bad(4);
  if (st.column_type(5) != SQLITE_INTEGER) return bad(5);
  f.position = st.column_int64(5);
  if (!text(6, f.created_at)) return bad(6);
  return f;
}

}  // namespace

Status ensure_schema(sql::Connection& c) {
  SONVALE_TRY(c.exec(
      "CREATE TABLE IF NOT EXISTS folders (\n"
      "  id TEXT PRIMARY KEY,\n"
      "  name TEXT NOT NULL,\n"
      "  parent_id TEXT,\n"
      "  color TEXT,\n"
      "  knowledge_project_id TEXT,\n"
      "  position INTEGER NOT NULL DEFAULT 0,\n"
      "  created_at TEXT NOT NULL\n"
      ");\n"
      "CREATE INDEX IF NOT EXISTS idx_folders_parent ON folders(parent_id);"));
  // `ALTER TABLE` has no `IF NOT EXISTS`, hence the look first. Existing recordings get NULL,
  // meaning no folder.
  auto has = has_recordings_column(c, "folder_id");
  if (!has) return has.error();
  if (!*has) SONVALE_TRY(c.exec("ALTER TABLE recordings ADD COLUMN folder_id TEXT;"));
  // Has to follow the ALTER, since it names the new column.
  return c.exec("CREATE INDEX IF NOT EXISTS idx_recordings_folder ON recordings(folder_id);");
}

Result<std::vector<Folder>> list_folders(sql::Connection& c) {
  // Naming a missing table would make the whole query fail to prepare, so without `rag_projects`
  // the link column is a plain NULL. The stored link is masked, not erased: it shows again once a
  // project with that id exists.
  const char* project = table_exists(c, "rag_projects")
                            ? "CASE WHEN knowledge_project_id IN (SELECT id FROM rag_projects) "
                              "THEN knowledge_project_id ELSE NULL END"
                            : "NULL";
  // The placeholder receives one of the two fixed texts above, never a caller's value.
  auto st = c.prepare(fmt::format("SELECT id, name, parent_id, color, {}, position, created_at FROM folders "
                                  "ORDER BY position, name COLLATE NOCASE, created_at",
                                  project));
  if (!st) return st.error();
  std::vector<Folder> out;
  for (;;) {
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) break;
    auto f = row_to_folder(*st);
    // One unreadable folder fails the whole list.
    if (!f) return f.error();
    out.push_back(std::move(*f));
  }
  return out;
}

// Searches the full list so that project links are masked in the same way. An unknown id gives an
// empty optional, not an error.
Result<std::optional<Folder>> get_folder(sql::Connection& c, std::string_view id) {
  auto list = list_folders(c);
  if (!list) return list.error();
  for (auto& f : *list)
    if (f.id == id) return std::optional<Folder>(std::move(f));
  return std::optional<Folder>();
}

// Needed before updates by id, because an UPDATE that matches nothing would pass for success.
Status require_folder(sql::Connection& c, std::string_view id) {
  auto st = c.prepare("SELECT 1 FROM folders WHERE id = ?1");
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, id));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return not_found(id);
  return {};
}

Result<int64_t> next_position(sql::Connection& c, const OptText& parent_id) {
  // `IS` also matches NULL to NULL, which `=` does not, so root folders count as siblings.
  // Siblings at 0, 1 and 4 give 5; with none, MAX is NULL and the result is 0.
  auto st = c.prepare("SELECT COALESCE(MAX(position) + 1, 0) FROM folders WHERE parent_id IS ?1");
  if (!st) return st.error();
  SONVALE_TRY(st->bind(1, parent_id));
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return int64_t{0};
  return st->column_int64(0);
}

// Name and parent are checked before anything is written. The project link is not: it is stored
// and returned as given, and `list_folders` later hides it if no such project exists.
Result<Folder> create_folder(sql::Connection& c, std::string_view name, const OptText& parent_id,
                             const OptText& color, const OptText& knowledge_project_id) {
  auto clean = clean_name(name);
  if (!clean) return clean.error();
  if (parent_id) SONVALE_TRY(require_folder(c, *parent_id));
  Folder f;
  f.id = uuid::v4();
  f.name = std::move(*clean);
  f.parent_id = parent_id;
  f.color = color;
  f.knowledge_project_id = knowledge_project_id;
  auto pos = next_position(c, parent_id);
  if (!pos) return pos.error();
  f.position = *pos;
  f.created_at = time_util::now_rfc3339();
  SONVALE_TRY(c.execute("INSERT INTO folders(id, name, parent_id, color, knowledge_project_id, position, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        f.id, f.name, f.parent_id, f.color, f.knowledge_project_id, f.position, f.created_at));
  return f;
}

Status rename_folder(sql::Connection& c, std::string_view id, std::string_view name) {
  auto clean = clean_name(name);
  if (!clean) return clean.error();
  SONVALE_TRY(require_folder(c, id));
  return c.execute("UPDATE folders SET name = ?1 WHERE id = ?2", *clean, id);
}

// Both columns go in one statement, so a caller changing only the colour must pass the current
// project link too.
Status update_folder_meta(sql::Connection& c, std::string_view id, const OptText& color,
                          const OptText& knowledge_project_id) {
  SONVALE_TRY(require_folder(c, id));
  return c.execute("UPDATE folders SET color = ?1, knowledge_project_id = ?2 WHERE id = ?3", color,
                   knowledge_project_id, id);
}

Status move_folder(sql::Connection& c, std::string_view id, const OptText& new_parent_id) {
  SONVALE_TRY(require_folder(c, id));
  if (new_parent_id) {
    SONVALE_TRY(require_folder(c, *new_parent_id));
    // Walk up from the new parent: meeting the folder itself means a cycle.
    auto st = c.prepare("SELECT parent_id FROM folders WHERE id = ?1");
    if (!st) return st.error();
    std::string cursor = *new_parent_id;
    // Under A > B > C, moving A below C visits C, B, then A and is refused; moving C below A
    // visits only A and passes. A folder moved into itself is caught before any look-up.
    for (int lookups = 0;; ++lookups) {
      if (cursor == id) return Error("cannot move a folder into itself or its descendants");
      // Ends the walk when stored links already form a loop that does not contain this folder.
      if (lookups == kMaxAncestorLookups) return Error("folder tree is corrupt");
      // The statement is reused for each level, and SQLite rejects a new binding until a stepped
      // statement is reset.
      SONVALE_TRY(st->reset());
      SONVALE_TRY(st->bind(1, cursor));
      auto row = st->step();
      if (!row) return row.error();
      // NULL is the root; a parent whose row is missing also ends the walk.
      if (!*row || st->column_type(0) == SQLITE_NULL) break;
      cursor = std::string(st->column_text(0));
    }
  }
  // The folder still counts under its old parent. Among siblings 0, 1 and 2, moving the one at 1
  // to the same parent gives it 3; the gap is harmless, as positions only order.
  auto pos = next_position(c, new_parent_id);
  if (!pos) return pos.error();
  return c.execute("UPDATE folders SET parent_id = ?1, position = ?2 WHERE id = ?3", new_parent_id, *pos, id);
}

Status delete_folder(sql::Connection& c, std::string_view id) {
  // Stays empty for a root folder, whose children then become roots.
  OptText parent;
  {
    auto st = c.prepare("SELECT parent_id FROM folders WHERE id = ?1");
    if (!st) return st.error();
    SONVALE_TRY(st->bind(1, id));
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return not_found(id);
    if (st->column_type(0) == SQLITE_TEXT) parent = std::string(st->column_text(0));
  }
  // The writes commit together, so no child or recording is left pointing at a deleted folder.
  // Moved children keep their positions, and a tie with a new sibling is settled by name, then
  // creation time.
  sql::Transaction tx(c);
  SONVALE_TRY(tx.begin());
  SONVALE_TRY(c.execute("UPDATE folders SET parent_id = ?1 WHERE parent_id = ?2", parent, id));
  SONVALE_TRY(c.execute("UPDATE recordings SET folder_id = ?1 WHERE folder_id = ?2", parent, id));
  SONVALE_TRY(c.execute("DELETE FROM folders WHERE id = ?1", id));
  return tx.commit();
}

Result<uint64_t> set_recordings_folder(sql::Connection& c, const std::vector<std::string>& recording_ids,
                                       const OptText& folder_id) {
  // Checked once for the whole batch. An absent folder takes the recordings out of theirs.
  if (folder_id) SONVALE_TRY(require_folder(c, *folder_id));
  sql::Transaction tx(c);
  SONVALE_TRY(tx.begin());
  uint64_t total = 0;
  for (const auto& rid : recording_ids) {
    SONVALE_TRY(c.execute("UPDATE recordings SET folder_id = ?1 WHERE id = ?2", folder_id, rid));
    // Read straight after its UPDATE, before another one replaces the count. Unknown ids add 0,
    // and a recording already in the folder still adds 1.
    total += static_cast<uint64_t>(c.changes());
  }
  SONVALE_TRY(tx.commit());
  return total;
}

std::string folder_path(const std::vector<Folder>& list, std::string_view id) {
  auto find = [&](std::string_view fid) -> const Folder* {
    for (const auto& f : list)
      if (f.id == fid) return &f;
    return nullptr;
  };
  const Folder* f = find(id);
  if (f == nullptr) return {};
  std::vector<std::string_view> names{f->name};
  // The step limit ends the climb if the links form a loop. A parent missing from the list cuts
  // the path short, leaving it to start at the highest folder found.
  for (int steps = 0; steps < 1000 && f->parent_id; ++steps) {
    f = find(*f->parent_id);
    if (f == nullptr) break;
    names.push_back(f->name);
  }
  std::string out;
  // Names were gathered from the folder upwards, so C, B, A is joined backwards into "A/B/C".
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out += '/';
    out += *it;
  }
  return out;
}

}  // namespace folders
}  // namespace sonvale
