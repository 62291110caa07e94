/*
 * Decides which paths on disk belong to a linked wiki and whether a project's code may be started.
 * `resolve_linked_wiki` produces the resolved folders that the other checks compare against. Page
 * paths from the server first pass a textual check, then are resolved on disk and tested for
 * containment, and come back relative to the wiki folder. The ownership check looks at the owner
 * and write bits of the folders and scripts that node would load, and refuses whatever it cannot
 * examine.
 */
#include "ai/wiki/wiki_paths.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace sonvale::ai::wiki_navigator {

namespace {

// realpath(3), with the system's text on failure.
Result<fs::path> real_path(const fs::path& p) {
  // With a null buffer realpath allocates the result, which is freed below. It fails if any part
  // of the path does not exist, so a success also proves existence.
  char* out = ::realpath(p.c_str(), nullptr);
  if (out == nullptr) return Error(fs_util::errno_text(errno));
  fs::path result(out);
  std::free(out);
  return result;
}

bool is_file(const fs::path& p) {
  auto st = fs_util::stat_path(p);
  return st && S_ISREG(st->st_mode);
}

bool is_dir(const fs::path& p) {
  auto st = fs_util::stat_path(p);
  return st && S_ISDIR(st->st_mode);
}

// The refusals of `scoped_path`, worded by its callers: one speaks of a search hit, the other of a
// path the server returned.
struct ScopeTexts {
  const char* missing;
  const char* outside_linked;
  const char* outside_wiki;
};

Result<std::string> scoped_path(std::string rel, const ResolvedWiki& wiki, const ScopeTexts& texts) {
  // Links are resolved before the comparisons; otherwise a link inside the wiki could name a file
  // outside it and still pass.
  auto page = real_path(wiki.wiki_dir / rel);
  if (!page) return Error(texts.missing);
  if (!path_within(*page, wiki.linked_folder)) return Error(texts.outside_linked);
  if (!path_within(*page, wiki.wiki_dir)) return Error(texts.outside_wiki);
  std::string out;
  auto it = page->begin();
  // Skips the components of the wiki folder, which the check above proved to be the start of the
  // page's path. For /p/wiki and /p/wiki/team/a.md the rest is team/a.md.
  for (auto w = wiki.wiki_dir.begin(); w != wiki.wiki_dir.end(); ++w) ++it;
  for (; it != page->end(); ++it) {
    if (!out.empty()) out += '/';
    out += it->native();
  }
  // File names need not be valid UTF-8, while the result goes into JSON.
  out = text::utf8_lossy(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// Compares whole components, so /p/wikis is not within /p/wiki although the text begins alike. A
// path is within itself. Links and ".." are not resolved here; callers pass resolved paths.
bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

Result<ResolvedWiki> resolve_linked_wiki(const fs::path& linked_folder) {
  struct stat st {};
  // lstat looks at the link itself, where stat would report its target. Only the last component is
  // tested this way; links higher up are resolved below.
  if (::lstat(linked_folder.c_str(), &st) != 0)
    return Error("Could not inspect the linked folder: " + fs_util::errno_text(errno));
  if (S_ISLNK(st.st_mode))
    return Error("The linked folder is a symbolic link; Quillnest is not started from a replaceable path");
  auto linked = real_path(linked_folder);
  if (!linked) return Error("Could not resolve the linked folder: " + linked.error().text());
  if (!is_dir(*linked)) return Error("The linked folder is not a directory");

  // Climbs from the linked folder itself, so the nearest enclosing project wins: from /p/wiki/team
  // the candidates are that folder, /p/wiki and then /p.
  fs::path candidate = *linked;
  for (;;) {
    if (is_file(candidate / ".quillnest.json") && is_dir(candidate / "wiki")) break;
    fs::path parent = candidate.parent_path();
    // The root folder is its own parent, which ends the climb.
    if (parent == candidate) return Error("No Quillnest project with .quillnest.json and wiki/ was found");
    candidate = std::move(parent);
  }

  auto root = real_path(candidate);
  if (!root) return root.error();
  auto wiki_dir = real_path(*root / "wiki");
  if (!wiki_dir) return wiki_dir.error();
  // The climb only shows that a wiki/ exists beside the project file. The linked folder could
  // still be elsewhere in the project, such as /p/docs.
  if (!path_within(*linked, *wiki_dir)) return Error("The linked folder is outside the Quillnest project's wiki/");

  auto launcher = real_path(*root / "scripts" / "quillnest" / "launch-plugin.mjs");
  if (!launcher) return Error("scripts/quillnest/launch-plugin.mjs is missing from the Quillnest project");
  // The launcher may be a link, but its target must be a regular file inside the project.
  if (!path_within(*launcher, *root) || !is_file(*launcher))
    return Error("The Quillnest launcher points outside the project");
  return ResolvedWiki{std::move(*root), std::move(*wiki_dir), std::move(*linked), std::move(*launcher)};
}

// The user's primary group, if its member list names nobody else. An empty result is the strict
// answer: every group-writable entry then counts as open to others.
std::optional<gid_t> private_group_of(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  const std::string name = pw.pw_name;
  const gid_t gid = pw.pw_gid;
  size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> gbuf(size > 0 ? static_cast<size_t>(size) : 16384);
  group gr{};
  group* gfound = nullptr;
  int err = 0;
  // A group with many members needs more room than the system suggests.
  while ((err = ::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &gfound)) == ERANGE && gbuf.size() < (1u << 24))
    gbuf.resize(gbuf.size() * 2);
  // Reached with ERANGE as well, once the buffer has grown to 16 MiB without being enough.
  if (err != 0 || gfound == nullptr) return std::nullopt;
  // The list is often empty for a primary group, as the user need not be named in it; that counts
  // as private.
  for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
    if (name != *m) return std::nullopt;
  return gid;
}

namespace {

// Others may write it, or a group may that is not the user's own private
// group.
bool writable_by_others(const struct stat& st, std::optional<gid_t> private_group) {
  // Mode 0664 passes when the file's group is the private one and fails for another group; 0666
  // fails in either case.
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !(private_group && st.st_gid == *private_group);
}

// Someone other than the user (or root) could change it: it belongs to
// another user, or it is writable by others.
bool open_to_others(const struct stat& st, uid_t uid, std::optional<gid_t> private_group) {
  // Root's files are accepted because root can change the project anyway. Their write bits are
  // still checked.
  return (st.st_uid != uid && st.st_uid != 0) || writable_by_others(st, private_group);
}

// What node may load from the launcher's folder: its folders (a new file
// can be put in one) and its modules.
bool loadable(const fs::path& p, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return true;
  const std::string ext = text::ascii_lower(fs_util::extension(p));
  for (const char* e : {"js", "mjs", "cjs", "json", "node", "wasm"})
    if (ext == e) return true;
  return false;
}

// The first entry below `dir` that others could change, links followed for
// their target but not entered.
std::optional<fs::path> first_open_below(const fs::path& dir, uid_t uid, std::optional<gid_t> private_group) {
  // A list of folders still to visit replaces recursion, so a deep tree does not use up the stack.
  std::vector<fs::path> folders{dir};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    auto entries = fs_util::list_dir(folder);
    // A folder that cannot be listed cannot be checked, so it is reported as open.
    if (!entries) return folder;
    for (const auto& entry : *entries) {
      struct stat lst {}, st {};
      if (::lstat(entry.c_str(), &lst) != 0) return entry;
      if (::stat(entry.c_str(), &st) != 0) {
        if (S_ISLNK(lst.st_mode)) continue;  // a dangling link loads nothing
        return entry;
      }
      // Judged by the target's kind but the entry's own name: a link to a folder counts, while a
      // README.md is passed over even if others may write it.
      if (!loadable(entry, st)) continue;
      if (open_to_others(st, uid, private_group)) return entry;
      // Uses the entry's own type, so a link to a folder is not entered and a circle of links
      // cannot keep the walk going.
      if (S_ISDIR(lst.st_mode)) folders.push_back(entry);
    }
  }
  return std::nullopt;
}

}  // namespace

Status check_project_ownership(const ResolvedWiki& wiki, uid_t uid) {
  return check_project_ownership(wiki, uid, private_group_of(uid));
}

Status check_project_ownership(const ResolvedWiki& wiki, uid_t uid, std::optional<gid_t> private_group) {
  auto refused = [](const fs::path& p) {
    return Error("The Quillnest project is not owned by you or is writable by others: " + text::path_text(p));
  };
  // Whoever may rename entries of the parent folder may put another project
  // in this one's place; the sticky bit keeps them to their own entries.
  const fs::path parent = wiki.project_root.parent_path();
  // A project at the root of the file system has no separate parent to check.
  if (parent != wiki.project_root) {
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return refused(parent);
    // A parent such as /tmp with mode 1777 passes thanks to its sticky bit; the same folder with
    // 0777 is refused.
    if (writable_by_others(st, private_group) && (st.st_mode & S_ISVTX) == 0) return refused(parent);
  }

  struct Entry {
    fs::path path;
    bool required;
  };
  // The entries under mcp may be absent, but if present they must pass like the rest.
  const Entry entries[] = {
      {wiki.project_root, true},
      {wiki.project_root / "scripts", true},
      {wiki.project_root / "scripts" / "quillnest", true},
      {wiki.launcher, true},
      {wiki.project_root / "mcp", false},
      {wiki.project_root / "mcp" / "server.js", false},
  };
  for (const auto& e : entries) {
    struct stat st {};
    if (::stat(e.path.c_str(), &st) != 0) {
      // Only plain absence is excused. Other failures, such as a denied search permission, fall
      // through to the refusal.
      if (!e.required && (errno == ENOENT || errno == ENOTDIR)) continue;
    } else if (!open_to_others(st, uid, private_group)) {
      continue;
    }
    return refused(e.path);
  }
  // The launcher imports its neighbours.
  if (auto open = first_open_below(wiki.project_root / "scripts" / "quillnest", uid, private_group)) return refused(*open);
  return {};
}

// A purely textual check that does not touch the disk; the callers resolve the result afterwards.
Result<std::string> validate_relative_wiki_path(std::string_view path) {
  const Error outside("Quillnest returned a path outside wiki/");
  std::string p(path);
  // Done first, so that "..\\x" is split into components and caught by the test below.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') return outside;
  // Compares components, so "a/../b.md" is refused even though it would stay inside, while
  // "a..b.md" passes.
  for (const auto& part : fs::path(p))
    if (part == "..") return outside;
  // Leading "./" go, and so do the slashes a repeated separator leaves, so
  // that the rest never reads as an absolute path.
  size_t start = 0;
  // For ".//a.md" the first two characters go, then the extra slash, leaving "a.md". Joined to the
  // wiki folder, "/a.md" would replace it.
  while (p.compare(start, 2, "./") == 0) {
    start += 2;
    while (start < p.size() && p[start] == '/') ++start;
  }
  return p.substr(start);
}

Result<std::string> scoped_match_path(std::string_view page_id, const ResolvedWiki& wiki) {
  auto rel = validate_relative_wiki_path(page_id);
  if (!rel) return rel.error();
  // The ending is compared without regard to case: "team/a" becomes "team/a.md", while "A.MD"
  // stays as it is.
  if (rel->size() < 3 || text::ascii_lower(rel->substr(rel->size() - 3)) != ".md") *rel += ".md";
  return scoped_path(std::move(*rel), wiki,
                     {"The Quillnest page no longer exists inside the linked wiki",
                      "The Quillnest page is outside the linked folder", "The Quillnest page is outside wiki/"});
}

// Unlike `scoped_match_path`, adds no ending: the path must exist exactly as reported.
Result<std::string> validate_scoped_wiki_path(std::string_view path, const ResolvedWiki& wiki) {
  auto rel = validate_relative_wiki_path(path);
  if (!rel) return rel.error();
  return scoped_path(std::move(*rel), wiki,
                     {"Quillnest returned a path that does not exist inside wiki/",
                      "Quillnest returned a path outside the linked folder", "Quillnest returned a path outside wiki/"});
}

}  // namespace sonvale::ai::wiki_navigator
