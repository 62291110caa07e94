// Where a Quillnest project lies around a linked folder, and which page paths
// the navigator accepts.
//
// The navigator only starts the launcher that lies inside the project, and
// only reads or accepts pages whose real location (links resolved) lies both
// under the project's `wiki` folder and inside the linked folder. "Inside" is
// decided on whole path components: /p/wiki-old is not inside /p/wiki.
//
// Plain functions of the file system: no state, every call reads afresh, and
// every failure is a text shown to the user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sonvale::ai::wiki_navigator {

namespace fs = std::filesystem;

// The checked location of a project; every path canonical.
struct ResolvedWiki {
  fs::path project_root;   // the nearest folder with .quillnest.json and wiki/
  fs::path wiki_dir;       // project_root/wiki
  fs::path linked_folder;  // inside wiki_dir, or wiki_dir itself
  fs::path launcher;       // scripts/quillnest/launch-plugin.mjs, a regular file inside the root
};

// Whether `path` is `base` or lies below it, component by component.
bool path_within(const fs::path& path, const fs::path& base);

Result<ResolvedWiki> resolve_linked_wiki(const fs::path& linked_folder);

// The code that a run starts must be the user's (or root's) and must not be
// writable by others: the project root, scripts/, scripts/quillnest/, the
// launcher, mcp/ and mcp/server.js when present, and the folders and modules
// below scripts/quillnest/ that the launcher can load. The project's parent
// folder, when others may write it, must have the sticky bit. Writable by
// others means by other users or by a group; a group-writable entry is
// accepted only when its group is the user's own private group, whose only
// member is the user (umask 002 set-ups make every file group-writable).
// Names the first entry that fails. `uid` is the user the program runs as.
Status check_project_ownership(const ResolvedWiki& wiki, uid_t uid);
Status check_project_ownership(const ResolvedWiki& wiki, uid_t uid, std::optional<gid_t> private_group);
// The user's primary group when nobody else is a member of it; none when
// others are, or when it cannot be told.
std::optional<gid_t> private_group_of(uid_t uid);

// A page path as text relative to the wiki, with forward slashes.
Result<std::string> validate_relative_wiki_path(std::string_view path);
// The page a search hit names (".md" added when missing), which must exist
// inside the linked folder.
Result<std::string> scoped_match_path(std::string_view page_id, const ResolvedWiki& wiki);
// A page path the server reported, which must exist inside the linked folder.
Result<std::string> validate_scoped_wiki_path(std::string_view path, const ResolvedWiki& wiki);

}  // namespace sonvale::ai::wiki_navigator
