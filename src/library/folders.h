// The folder tree over the recordings: the `folders` table, the `folder_id`
// column of `recordings` and the `Folder` record.
//
// Every operation works on the connection its caller hands in while holding
// the database lock (`Db::with_conn`); none takes a lock itself, and the
// multi-step ones rely on that lock for their checks to stay true until
// their write. Deletion and bulk assignment run in one transaction each.
// Errors: the texts below, or SQLite's own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/sql.h"

namespace sonvale {

struct Folder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> knowledge_project_id;
  int64_t position = 0;
  std::string created_at;
  bool operator==(const Folder&) const = default;
};

// {id, name, parentId, color, knowledgeProjectId, position, createdAt}; the
// three optional keys are always present (null when absent).
Json to_json(const Folder& f);

namespace folders {

using OptText = std::optional<std::string>;

// Names are trimmed of Unicode white space and cut to this many characters.
constexpr size_t kMaxNameChars = 80;
// A move gives up walking up the tree after this many parent look-ups.
constexpr int kMaxAncestorLookups = 10000;

Status ensure_schema(sql::Connection& c);

// Ordered by position, then name (ASCII case ignored), then creation time.
// A project link that names no knowledge project reads as null.
Result<std::vector<Folder>> list_folders(sql::Connection& c);
Result<std::optional<Folder>> get_folder(sql::Connection& c, std::string_view id);
// "folder not found: {id}" when there is no such folder.
Status require_folder(sql::Connection& c, std::string_view id);
Result<int64_t> next_position(sql::Connection& c, const OptText& parent_id);

Result<Folder> create_folder(sql::Connection& c, std::string_view name, const OptText& parent_id,
                             const OptText& color, const OptText& knowledge_project_id);
Status rename_folder(sql::Connection& c, std::string_view id, std::string_view name);
// Overwrites both values; an absent one is cleared.
Status update_folder_meta(sql::Connection& c, std::string_view id, const OptText& color,
                          const OptText& knowledge_project_id);
// Absent parent: to the root. The folder goes last among its new siblings.
Status move_folder(sql::Connection& c, std::string_view id, const OptText& new_parent_id);
// Children and recordings move up to the deleted folder's parent.
Status delete_folder(sql::Connection& c, std::string_view id);
// Returns how many recording rows changed (an id listed twice counts twice).
Result<uint64_t> set_recordings_folder(sql::Connection& c, const std::vector<std::string>& recording_ids,
                                       const OptText& folder_id);

// "A/B/C" for C under B under A, from the list alone; "" for an unknown id.
std::string folder_path(const std::vector<Folder>& list, std::string_view id);

}  // namespace folders
}  // namespace sonvale
