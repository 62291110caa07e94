// Where the navigator finds a Quillnest project, which code it agrees to
// start, and which page paths it accepts: on real folders, links included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "ai/wiki/wiki_paths.h"
#include "support/temp_home.h"

namespace sonvale::ai::wiki_navigator {
namespace {

using testing::TempHome;
using testing::write_text;

// A project at <home>/p with a wiki and its launcher.
class WikiPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected paths are built from root and compared with ==, while a resolved launcher comes
    // back with its links followed. If the temp folder were itself reached through a link, equal
    // places would compare as different, so root is made canonical before p is derived from it.
    root = fs::canonical(home.root());
    p = root / "p";
    make_project(p);
    fs::create_directories(p / "wiki" / "domains" / "sales");
    fs::create_directories(p / "wiki" / "other");
    write_text(p / "wiki" / "domains" / "sales" / "pricing.md", "# Pricing\n");
    // A name with ".md" in the middle and, on the next line, one with an upper-case suffix: the
    // hit mapping test uses both to pin down when ".md" is added to an id.
    write_text(p / "wiki" / "domains" / "notes.md.bak.md", "x\n");
    write_text(p / "wiki" / "domains" / "Intro.MD", "x\n");
    // This page is inside wiki/ but beside domains/. With domains/ as the linked folder it exists
    // and is still out of reach, which separates the "outside" errors from the "missing" ones.
    write_text(p / "wiki" / "other" / "x.md", "x\n");
  }

  // Writes the marker, the wiki folder and the launcher, which is enough for a folder to resolve
  // as a project. It takes the root as a parameter so that a test can build a second project
  // inside the first. It counts on write_text to create missing parent folders: neither p nor
  // scripts/quillnest exists beforehand.
  static void make_project(const fs::path& root) {
    write_text(root / ".quillnest.json", "{}");
    fs::create_directories(root / "wiki");
    write_text(root / "scripts" / "quillnest" / "launch-plugin.mjs", "// launcher\n");
  }

  // Unwraps the result for tests that need a project to work with. ASSERT macros cannot be used in
  // a function that returns a value, so a failure is recorded with EXPECT and an empty
  // ResolvedWiki is returned; the test goes on, and its later comparisons run on empty paths.
  ResolvedWiki resolved(const fs::path& linked) {
    auto r = resolve_linked_wiki(linked);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : ResolvedWiki{};
  }

  TempHome home;
  fs::path root;  // canonical
  fs::path p;
};

TEST_F(WikiPaths, ResolvesTheNearestProjectAroundTheLinkedFolder) {
  // A folder with the marker but no wiki/ does not stop the search.
  write_text(p / "wiki" / "domains" / ".quillnest.json", "{}");
  auto r = resolved(p / "wiki" / "domains" / "sales");
  EXPECT_EQ(r.project_root, p);
  EXPECT_EQ(r.wiki_dir, p / "wiki");
  EXPECT_EQ(r.linked_folder, p / "wiki" / "domains" / "sales");
  EXPECT_EQ(r.launcher, p / "scripts" / "quillnest" / "launch-plugin.mjs");

  // The wiki folder itself may be linked.
  EXPECT_EQ(resolved(p / "wiki").linked_folder, p / "wiki");

  // A project nested inside another one's wiki: the inner one decides.
  fs::path inner = p / "wiki" / "inner";
  make_project(inner);
  // x lies below both p/wiki and inner/wiki, so the outer project would be a possible answer too.
  // The root and the launcher are what tell the two apart.
  fs::create_directories(inner / "wiki" / "x");
  auto n = resolved(inner / "wiki" / "x");
  EXPECT_EQ(n.project_root, inner);
  EXPECT_EQ(n.launcher, inner / "scripts" / "quillnest" / "launch-plugin.mjs");
}

TEST_F(WikiPaths, RefusesFoldersThatAreNotAWikiFolder) {
  fs::create_directories(p / "wiki-old");
  // The link's target is a folder that resolves without trouble under its real path, as the last
  // check of this test shows, so the refusal can only come from the link itself.
  fs::create_directory_symlink(p / "wiki" / "domains", root / "link");
  write_text(p / "wiki" / "file.md", "x");
  // The search climbs through the parent folders, so this case needs a temp home that has no
  // Quillnest project in a folder above it.
  fs::create_directories(root / "lonely");

  struct Case {
    fs::path linked;
    // Compared with EXPECT_EQ, so this is the whole message and not just its beginning.
    std::string error_start;
  };
  // The cases fail at different stages. For p and p/wiki-old a project is found, through the
  // marker in p, and only the position relative to wiki/ is wrong; for lonely no project is found
  // at all, hence the other text.
  const Case cases[] = {
      {root / "link", "The linked folder is a symbolic link; Quillnest is not started from a replaceable path"},
      {root / "missing", "Could not inspect the linked folder: No such file or directory"},
      {p / "wiki" / "file.md", "The linked folder is not a directory"},
      {p, "The linked folder is outside the Quillnest project's wiki/"},
      // Shares a textual prefix with /p/wiki, and is still outside it.
      {p / "wiki-old", "The linked folder is outside the Quillnest project's wiki/"},
      {root / "lonely", "No Quillnest project with .quillnest.json and wiki/ was found"},
  };
  for (const auto& c : cases) {
    auto r = resolve_linked_wiki(c.linked);
    // ASSERT rather than EXPECT: it ends the test before error() is read from a result that holds
    // a value.
    ASSERT_FALSE(r.has_value()) << c.linked;
    EXPECT_EQ(r.error().text(), c.error_start) << c.linked;
  }
  // The same folder by its real path is fine.
  EXPECT_TRUE(resolve_linked_wiki(p / "wiki" / "domains").has_value());
}

TEST_F(WikiPaths, TheLauncherMustBeARegularFileInsideTheProject) {
  const fs::path launcher = p / "scripts" / "quillnest" / "launch-plugin.mjs";
  // Two ordinary files that differ only in place, one outside the project and one under p/tools.
  // The link cases point at them, so the target's location alone decides between refused and
  // accepted.
  write_text(root / "elsewhere.mjs", "x");
  write_text(p / "tools" / "real.mjs", "x");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // null: accepted
  };
  // Two outcomes are easy to misread. A dangling link counts as a missing launcher, because its
  // target does not exist, and a folder at the launcher's path gets the "outside the project" text
  // although it lies inside.
  const Case cases[] = {
      {"missing", [&] { fs::remove(launcher); }, "scripts/quillnest/launch-plugin.mjs is missing from the Quillnest project"},
      {"dangling link", [&] { fs::create_symlink(p / "nowhere.mjs", launcher); },
       "scripts/quillnest/launch-plugin.mjs is missing from the Quillnest project"},
      {"link inside the project", [&] { fs::create_symlink(p / "tools" / "real.mjs", launcher); }, nullptr},
      {"link outside the project", [&] { fs::create_symlink(root / "elsewhere.mjs", launcher); },
       "The Quillnest launcher points outside the project"},
      {"a folder", [&] { fs::create_directory(launcher); }, "The Quillnest launcher points outside the project"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left, be it a file, a link or a folder; creating a link or
    // folder over an existing file would fail. remove_all deletes a link and not its target, so
    // tools/real.mjs survives. In the "missing" case the later remove then finds nothing, which is
    // no error.
    fs::remove_all(launcher);
    c.arrange();
    auto r = resolve_linked_wiki(p / "wiki");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      // The launcher is reported as the link's target, not as the path under scripts/.
      EXPECT_EQ(r->launcher, p / "tools" / "real.mjs") << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(WikiPaths, OnlyCodeOfTheUserOrRootThatOthersCannotChangeIsStarted) {
  const auto wiki = resolved(p / "wiki");
  const uid_t me = ::geteuid();
  // A file "owned by someone else": as root, give it away; otherwise ask as
  // if another user were running the program.
  auto foreign = [&](const fs::path& path) -> uid_t {
    if (me == 0) {
      // Root may give files away, so here the entry really changes owner while the check still
      // runs for uid 0.
      EXPECT_EQ(::chown(path.c_str(), 4242, 4242), 0);
      return 0;
    }
    return me + 1;
  };
  // Returns the caller's own uid, so the ownership stays right and the write bit is the only
  // reason left to refuse.
  auto world_writable = [&](const fs::path& path) -> uid_t {
    fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
    return me;
  };
  // Both the folders on the way to the code and the code files themselves. These are only paths,
  // so the mcp/ entries may be listed before server.js is written below.
  const fs::path entries[] = {p, p / "scripts", p / "scripts" / "quillnest", wiki.launcher, p / "mcp",
                              p / "mcp" / "server.js"};
  write_text(p / "mcp" / "server.js", "x");
  // The untouched project has to pass first; otherwise the refusals in the loop would prove
  // nothing about the change made there.
  EXPECT_TRUE(check_project_ownership(wiki, me).has_value());
  if (me != 0) {
    EXPECT_FALSE(check_project_ownership(wiki, me + 1).has_value()) << "files of another user";
  }

  // The two lambdas have different types, and the braced list needs a single one, hence the
  // std::function wrappers. Each round spoils one entry in one way, expects that entry to be
  // named, and puts it back.
  for (auto make_bad : {std::function<uid_t(const fs::path&)>(foreign), std::function<uid_t(const fs::path&)>(world_writable)}) {
    for (const auto& e : entries) {
      const auto saved = fs::status(e).permissions();
      const uid_t as = make_bad(e);
      auto st = check_project_ownership(wiki, as);
      ASSERT_FALSE(st.has_value()) << e;
      EXPECT_EQ(st.error().text(), "The Quillnest project is not owned by you or is writable by others: " + e.string());
      if (me == 0) {
        // Gives the entry back before the next round. An entry still owned by someone else could
        // be named in place of the one under test.
        ASSERT_EQ(::chown(e.c_str(), 0, 0), 0);
      }
      fs::permissions(e, saved);
    }
  }
  // The first failing entry is the one named.
  world_writable(wiki.launcher);
  // Changed after the launcher and yet the one named: the order in which the entries are checked
  // counts, not the order in which they were spoiled.
  world_writable(p / "scripts");
  EXPECT_EQ(check_project_ownership(wiki, me).error().text(),
            "The Quillnest project is not owned by you or is writable by others: " + (p / "scripts").string());
  // Both bits are taken off again so that the final check, without mcp/, starts from a project
  // that passes.
  fs::permissions(wiki.launcher, fs::perms::others_write, fs::perm_options::remove);
  fs::permissions(p / "scripts", fs::perms::others_write, fs::perm_options::remove);

  // mcp/ is checked only when present.
  fs::remove_all(p / "mcp");
  EXPECT_TRUE(check_project_ownership(wiki, me).has_value());
}

// Group-writable code, a module the launcher can load that others may change,
// and a parent folder where others may swap the project.
TEST_F(WikiPaths, WhatOthersCouldChangeAroundTheLauncherIsRefused) {
  const auto wiki = resolved(p / "wiki");
  const uid_t me = ::geteuid();
  const fs::path quillnest = p / "scripts" / "quillnest";
  // Placed in a subfolder of the launcher's folder, so finding it takes a search that goes below
  // the launcher's own level.
  write_text(quillnest / "lib" / "util.mjs", "export {};\n");
  write_text(quillnest / "README.md", "notes\n");
  write_text(root / "outside.mjs", "export {};\n");
  const auto add = [](const fs::path& path, fs::perms perms) { fs::permissions(path, perms, fs::perm_options::add); };
  const auto group_of = [](const fs::path& path) {
    // Zeroed because a failing stat only records a test failure and the function still returns;
    // the group is then 0 and not an indeterminate value.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_gid;
  };
  const std::string refused = "The Quillnest project is not owned by you or is writable by others: ";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<fs::path> named;  // none: accepted
    // The two scripts/ cases make the same change. With no group given it is refused; with the gid
    // of scripts/ itself passed as the user's private group it is accepted.
    bool private_group = false;      // the file's group is the user's own
  };
  // A writable parent lets others rename the project away and put their own in its place. The
  // sticky bit prevents that, since in such a folder only the owner of an entry, the folder's
  // owner or root may rename or remove it, so that case is accepted.
  const Case cases[] = {
      {"group-writable scripts/", [&] { add(p / "scripts", fs::perms::group_write); }, p / "scripts"},
      {"group-writable scripts/ of the user's private group", [&] { add(p / "scripts", fs::perms::group_write); },
       std::nullopt, true},
      {"world-writable module", [&] { add(quillnest / "lib" / "util.mjs", fs::perms::others_write); },
       quillnest / "lib" / "util.mjs"},
      {"group-writable module folder", [&] { add(quillnest / "lib", fs::perms::group_write); }, quillnest / "lib"},
      {"link to a world-writable module outside",
       [&] {
         // The write bit is set on the target outside the project, but the error is expected to
         // name the link inside it, the path by which the module is reached.
         add(root / "outside.mjs", fs::perms::others_write);
         fs::create_symlink(root / "outside.mjs", quillnest / "linked.mjs");
       },
       quillnest / "linked.mjs"},
      {"world-writable notes are no module", [&] { add(quillnest / "README.md", fs::perms::others_write); },
       std::nullopt},
      {"world-writable parent folder", [&] { add(root, fs::perms::all); }, root},
      {"world-writable parent folder with the sticky bit", [&] { add(root, fs::perms::all | fs::perms::sticky_bit); },
       std::nullopt},
  };
  // Holds each path whose permissions a case changes. A new case that changes another path must
  // add it here, or its change leaks into the cases after it. linked.mjs is not listed because it
  // exists only during its own case.
  const std::vector<fs::path> touched = {root, p / "scripts", quillnest / "lib", quillnest / "lib" / "util.mjs",
                                         quillnest / "README.md", root / "outside.mjs"};
  std::vector<fs::perms> saved;
  for (const auto& t : touched) saved.push_back(fs::status(t).permissions());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows that the case before was fully undone, so a refusal below belongs to the change about
    // to be made.
    ASSERT_TRUE(check_project_ownership(wiki, me, std::nullopt).has_value());
    c.make();
    const std::optional<gid_t> group = c.private_group ? std::optional<gid_t>(group_of(p / "scripts")) : std::nullopt;
    auto st = check_project_ownership(wiki, me, group);
    if (c.named) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), refused + c.named->string());
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
    // Without an option, permissions() replaces the whole mode, so added bits go away again, the
    // sticky bit included. saved has the same order as touched.
    for (size_t i = 0; i < touched.size(); ++i) fs::permissions(touched[i], saved[i]);
    // Removes the link and leaves its target. In the cases that made no link there is nothing to
    // remove, and that is not an error.
    fs::remove(quillnest / "linked.mjs");
  }
}

TEST(WikiRelativePath, SyntaxAloneDecides) {
  const std::string outside = "Quillnest returned a path outside wiki/";
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Backslashes count as separators before anything is judged, so "\etc\hosts" is refused as
  // absolute. Leading "./" parts are dropped, and the slash left over in ".//etc/hosts" goes too,
  // which keeps the result relative. An inner "./" stays. A ".." part is refused even where the
  // path would end up inside, as in "a/../b.md".
  const Case cases[] = {
      {"domains\\sales\\pricing", "domains/sales/pricing"},
      {"./domains/sales/pricing.md", "domains/sales/pricing.md"},
      {"././a.md", "a.md"},
      {".//etc/hosts", "etc/hosts"},
      {"a/./b.md", "a/./b.md"},
      {"../secret.md", nullptr},
      {"a/../b.md", nullptr},
      {"/etc/hosts", nullptr},
      {"\\etc\\hosts", nullptr},
      {"a\\..\\..\\b", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_relative_wiki_path(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().text(), outside) << c.in;
    }
  }
}

TEST_F(WikiPaths, HitsMapToExistingPagesInsideTheLinkedFolder) {
  // Only domains/ is linked, but ids and results are relative to wiki/, which is why the accepted
  // ones still begin with "domains/".
  const auto wiki = resolved(p / "wiki" / "domains");
  // Both links have names inside domains/ and lead to other/. They must be judged by where they
  // lead, for the page itself and for a folder on the way to it.
  fs::create_symlink(p / "wiki" / "other" / "x.md", p / "wiki" / "domains" / "escape.md");
  fs::create_directory_symlink(p / "wiki" / "other", p / "wiki" / "domains" / "linked-dir");
  struct Case {
    const char* id;
    const char* out;  // or the error
    bool ok;
  };
  // "domains/notes.md.bak" gains ".md" because it does not end in it, while "Intro.MD" is left
  // alone, so the suffix is recognised in either case. "other/x" names a page that exists and is
  // therefore reported as outside, not as gone.
  const Case cases[] = {
      {"domains\\sales\\pricing", "domains/sales/pricing.md", true},
      {"./domains/sales/pricing.md", "domains/sales/pricing.md", true},
      {"domains/Intro.MD", "domains/Intro.MD", true},
      {"domains/notes.md.bak", "domains/notes.md.bak.md", true},
      {"domains/sales/missing", "The Quillnest page no longer exists inside the linked wiki", false},
      {"other/x", "The Quillnest page is outside the linked folder", false},
      {"domains/escape.md", "The Quillnest page is outside the linked folder", false},
      {"domains/linked-dir/x", "The Quillnest page is outside the linked folder", false},
      {"../secret", "Quillnest returned a path outside wiki/", false},
  };
  for (const auto& c : cases) {
    auto r = scoped_match_path(c.id, wiki);
    // Once this holds, the next line reads the value or the error as the case expects, and out can
    // serve for both.
    ASSERT_EQ(r.has_value(), c.ok) << c.id;
    EXPECT_EQ(r ? *r : r.error().text(), c.out) << c.id;
  }
}

TEST_F(WikiPaths, ReportedPathsAreCheckedWithTheirOwnTexts) {
  const auto wiki = resolved(p / "wiki" / "domains");
  struct Case {
    const char* path;
    const char* out;
    bool ok;
  };
  // The same linked folder as for hits, but the path must name the file exactly:
  // "domains/sales/pricing" is accepted as a hit id and refused here. The texts for a missing page
  // and for one outside the linked folder differ from those for hits as well.
  const Case cases[] = {
      {"domains/sales/pricing.md", "domains/sales/pricing.md", true},
      {"domains\\sales\\pricing.md", "domains/sales/pricing.md", true},
      // No ".md" is added to a reported path.
      {"domains/sales/pricing", "Quillnest returned a path that does not exist inside wiki/", false},
      {"other/x.md", "Quillnest returned a path outside the linked folder", false},
      {"/etc/hosts", "Quillnest returned a path outside wiki/", false},
  };
  for (const auto& c : cases) {
    auto r = validate_scoped_wiki_path(c.path, wiki);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    EXPECT_EQ(r ? *r : r.error().text(), c.out) << c.path;
  }
}

}  // namespace
}  // namespace sonvale::ai::wiki_navigator
