// Engine folders and runtime discovery.
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "core/fs_util.h"
#include "engine_fixture.h"

namespace sonvale::testing {
namespace {

namespace fs = std::filesystem;
namespace le = ai::local_engine;

// Checks how the engine's executable is found and cleared to run, with real files, folders and
// links under a temporary home. The FindExe tests search one tree; the Discovery tests cover the
// ranking of the possible places, the probe for a system install and the last check of a path
// before launch. PATH and the working directory belong to the whole process, so the tests that
// depend on them set their own values first.
void make_exe(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
  write_text(p, "#!/bin/sh\n");
  fs::permissions(p, perms);
}

TEST(FindExe, DepthFirstLastInFirstOut) {
  TempHome home;
  const fs::path root = home.root() / "tree";
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> found;
  };
  // The name must match whole but in any letter case: "ollamaa" and "ollama.exe" are passed over,
  // while "OLLAMA" counts.
  const Case cases[] = {
      {{"bin/Ollama"}, {}, "bin/Ollama"},
      {{"OLLAMA"}, {}, "OLLAMA"},
      {{"bin/ollama.exe", "ollamaa"}, {"ollama"}, std::nullopt},  // a folder named ollama is searched, not returned
      {{"ollama/bin/ollama"}, {}, "ollama/bin/ollama"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& f : c.files) write_text(root / f, "x");
    for (const auto& d : c.dirs) fs::create_directories(root / d);
    EXPECT_EQ(le::find_exe_in(root), c.found ? std::optional<fs::path>(root / *c.found) : std::nullopt);
  }

  // a/ollama and b/OLLAMA: the folder listed last at the top is searched first.
  fs::remove_all(root);
  write_text(root / "a/ollama", "x");
  write_text(root / "b/OLLAMA", "x");
  // The order of a directory listing is not fixed, so the expected folder comes from the listing
  // itself. If it gives a, then b, the search must return b/OLLAMA.
  auto listing = fs_util::list_dir(root);
  ASSERT_TRUE(listing);
  auto found = le::find_exe_in(root);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->parent_path(), listing->back());
}

TEST(FindExe, ALinkBackUpTheTreeEndsTheSearch) {
  TempHome home;
  const fs::path root = home.root() / "tree";
  fs::create_directories(root / "a/b");
  // From a/b, "../.." is the root of the tree again, and "self" points there directly. A search
  // that followed either link without remembering where it had been would never run out of
  // folders.
  fs::create_directory_symlink("../..", root / "a/b/up");
  fs::create_directory_symlink(root, root / "self");
  auto found = std::async(std::launch::async, [&] { return le::find_exe_in(root); });
  ASSERT_EQ(found.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(found.get(), std::nullopt);
}

TEST(Discovery, OwnCopyFirstThenTheSecondPlaceThenTheSystem) {
  TempHome home;
  const fs::path system = home.root() / "sys/ollama";
  make_exe(system);
  le::SystemInstall sys({system});

  // A fresh machine: the folders appear and nothing is installed.
  le::SystemInstall none(std::vector<fs::path>{});
  ::setenv("PATH", (home.root() / "empty").c_str(), 1);
  EXPECT_FALSE(le::is_installed(none));
  EXPECT_TRUE(fs::is_directory(home.data_home() / "sonvale/engine/runtime"));

  // Each step below adds a place that outranks the ones before it, while the lower ones stay on
  // disk. The result therefore shows the ranking, not just that a file exists.
  EXPECT_EQ(le::resolve_engine_exe(sys), system);
  const fs::path second = home.data_home() / "sonvale/engine/ollama";
  write_text(second, "x");
  EXPECT_EQ(le::resolve_engine_exe(sys), second);
  const fs::path own = *le::engine_path();
  fs::create_directories(own);  // even a folder there counts
  EXPECT_EQ(le::resolve_engine_exe(sys), own);
  EXPECT_TRUE(le::is_installed(none));
  fs::remove(own);
  fs::remove(second);

  // The probe runs once: a system install removed later is still reported.
  fs::remove(system);
  EXPECT_EQ(le::resolve_engine_exe(sys), system);
}

TEST(Discovery, SystemCandidatesMustBeRunnableFiles) {
  TempHome home;
  const fs::path dir = home.root() / "sys";
  fs::create_directories(dir / "folder/ollama");
  make_exe(dir / "plain/ollama", fs::perms::owner_read | fs::perms::owner_write);
  make_exe(dir / "good/ollama");
  make_exe(home.root() / "relative/ollama");
  // The entries are "relative", an empty one, plain and good. The working directory is set so that
  // relative/ollama would resolve to a runnable file, which shows that relative entries are
  // skipped; plain/ollama lacks the execute bit.
  const std::string path = std::string("relative::") + (dir / "plain").string() + ":" + (dir / "good").string();
  ::setenv("PATH", path.c_str(), 1);
  ::chdir(home.root().c_str());
  // Both fixed candidates exist but fail, one as a folder and one as a file that cannot run, so
  // the probe goes on to PATH.
  EXPECT_EQ(le::probe_system_ollama({dir / "folder/ollama", dir / "plain/ollama"}), dir / "good/ollama");
  ::setenv("PATH", "", 1);
  EXPECT_EQ(le::probe_system_ollama({dir / "good/ollama"}), dir / "good/ollama");
  EXPECT_EQ(le::probe_system_ollama({}), std::nullopt);
}

TEST(Discovery, TheOwnCopyRunsOnlyAsARegularFileInsideItsFolder) {
  TempHome home;
  const fs::path own = *le::engine_path();
  // The executable sits in bin, so two parents up is the runtime folder, the boundary that links
  // are measured against.
  const fs::path runtime = own.parent_path().parent_path();
  const fs::path outside = home.root() / "outside/ollama";
  make_exe(outside);
  make_exe(runtime / "lib/ollama-real");
  const std::string refused = "the engine executable is not a regular file inside its folder";
  struct Case {
    const char* name;
    std::function<void()> place;
    std::optional<fs::path> runs;  // none: refused
  };
  const Case cases[] = {
      {"a file", [&] { make_exe(own); }, own},
      {"a link to a file inside", [&] { fs::create_symlink("../lib/ollama-real", own); }, runtime / "lib/ollama-real"},
      {"a link to a file outside", [&] { fs::create_symlink(outside, own); }, std::nullopt},
      {"a link climbing out", [&] { fs::create_symlink("../../../../../../../outside/ollama", own); }, std::nullopt},
      {"a folder", [&] { fs::create_directories(own); }, std::nullopt},
      {"a dangling link", [&] { fs::create_symlink("../lib/missing", own); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing bin removes the link of the previous case but not its target, so lib/ollama-real
    // and the outside file serve every case.
    fs::remove_all(own.parent_path());
    fs::create_directories(own.parent_path());
    c.place();
    auto got = le::launch_path(own);
    if (c.runs) {
      ASSERT_TRUE(got) << got.error().text();
      // The path returned has its links resolved: for the inside link it names lib/ollama-real,
      // not bin/ollama.
      EXPECT_EQ(*got, fs::canonical(*c.runs));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), refused);
    }
  }
  // A system install is the user's own: it runs as found.
  EXPECT_EQ(*le::launch_path(outside), outside);
}

}  // namespace
}  // namespace sonvale::testing
