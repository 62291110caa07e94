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
// launcher, and mcp/ and mcp/server.js when present. Names the first entry
// that fails. `uid` is the user the program runs as.
Status check_project_ownership(const ResolvedWiki& wiki, uid_t uid);

// A page path as text relative to the wiki, with forward slashes.
Result<std::string> validate_relative_wiki_path(std::string_view path);
// The page a search hit names (".md" added when missing), which must exist
// inside the linked folder.
Result<std::string> scoped_match_path(std::string_view page_id, const ResolvedWiki& wiki);
// A page path the server reported, which must exist inside the linked folder.
Result<std::string> validate_scoped_wiki_path(std::string_view path, const ResolvedWiki& wiki);

}  // namespace sonvale::ai::wiki_navigator
