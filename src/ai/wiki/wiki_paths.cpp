#include "ai/wiki/wiki_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/fs_util.h"
#include "core/text_util.h"

namespace sonvale::ai::wiki_navigator {

namespace {

// realpath(3), with the system's text on failure.
Result<fs::path> real_path(const fs::path& p) {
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

struct ScopeTexts {
  const char* missing;
  const char* outside_linked;
  const char* outside_wiki;
};

Result<std::string> scoped_path(std::string rel, const ResolvedWiki& wiki, const ScopeTexts& texts) {
  auto page = real_path(wiki.wiki_dir / rel);
  if (!page) return Error(texts.missing);
  if (!path_within(*page, wiki.linked_folder)) return Error(texts.outside_linked);
  if (!path_within(*page, wiki.wiki_dir)) return Error(texts.outside_wiki);
  std::string out;
  auto it = page->begin();
  for (auto w = wiki.wiki_dir.begin(); w != wiki.wiki_dir.end(); ++w) ++it;
  for (; it != page->end(); ++it) {
    if (!out.empty()) out += '/';
    out += it->native();
  }
  out = text::utf8_lossy(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

bool path_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

Result<ResolvedWiki> resolve_linked_wiki(const fs::path& linked_folder) {
  struct stat st {};
  if (::lstat(linked_folder.c_str(), &st) != 0)
    return Error("Could not inspect the linked folder: " + fs_util::errno_text(errno));
  if (S_ISLNK(st.st_mode))
    return Error("The linked folder is a symbolic link; Quillnest is not started from a replaceable path");
  auto linked = real_path(linked_folder);
  if (!linked) return Error("Could not resolve the linked folder: " + linked.error().text());
  if (!is_dir(*linked)) return Error("The linked folder is not a directory");

  fs::path candidate = *linked;
  for (;;) {
    if (is_file(candidate / ".quillnest.json") && is_dir(candidate / "wiki")) break;
    fs::path parent = candidate.parent_path();
    if (parent == candidate) return Error("No Quillnest project with .quillnest.json and wiki/ was found");
    candidate = std::move(parent);
  }

  auto root = real_path(candidate);
  if (!root) return root.error();
  auto wiki_dir = real_path(*root / "wiki");
  if (!wiki_dir) return wiki_dir.error();
  if (!path_within(*linked, *wiki_dir)) return Error("The linked folder is outside the Quillnest project's wiki/");

  auto launcher = real_path(*root / "scripts" / "quillnest" / "launch-plugin.mjs");
  if (!launcher) return Error("scripts/quillnest/launch-plugin.mjs is missing from the Quillnest project");
  if (!path_within(*launcher, *root) || !is_file(*launcher))
    return Error("The Quillnest launcher points outside the project");
  return ResolvedWiki{std::move(*root), std::move(*wiki_dir), std::move(*linked), std::move(*launcher)};
}

Status check_project_ownership(const ResolvedWiki& wiki, uid_t uid) {
  struct Entry {
    fs::path path;
    bool required;
  };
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
      if (!e.required && (errno == ENOENT || errno == ENOTDIR)) continue;
    } else if ((st.st_uid == uid || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0) {
      continue;
    }
    return Error("The Quillnest project is not owned by you or is writable by others: " + text::path_text(e.path));
  }
  return {};
}

Result<std::string> validate_relative_wiki_path(std::string_view path) {
  const Error outside("Quillnest returned a path outside wiki/");
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.empty() && p.front() == '/') return outside;
  for (const auto& part : fs::path(p))
    if (part == "..") return outside;
  // Leading "./" go, and so do the slashes a repeated separator leaves, so
  // that the rest never reads as an absolute path.
  size_t start = 0;
  while (p.compare(start, 2, "./") == 0) {
    start += 2;
    while (start < p.size() && p[start] == '/') ++start;
  }
  return p.substr(start);
}

Result<std::string> scoped_match_path(std::string_view page_id, const ResolvedWiki& wiki) {
  auto rel = validate_relative_wiki_path(page_id);
  if (!rel) return rel.error();
  if (rel->size() < 3 || text::ascii_lower(rel->substr(rel->size() - 3)) != ".md") *rel += ".md";
  return scoped_path(std::move(*rel), wiki,
                     {"The Quillnest page no longer exists inside the linked wiki",
                      "The Quillnest page is outside the linked folder", "The Quillnest page is outside wiki/"});
}

Result<std::string> validate_scoped_wiki_path(std::string_view path, const ResolvedWiki& wiki) {
  auto rel = validate_relative_wiki_path(path);
  if (!rel) return rel.error();
  return scoped_path(std::move(*rel), wiki,
                     {"Quillnest returned a path that does not exist inside wiki/",
                      "Quillnest returned a path outside the linked folder", "Quillnest returned a path outside wiki/"});
}

}  // namespace sonvale::ai::wiki_navigator
