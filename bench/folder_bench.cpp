// Linked folders: one watcher pass over a linked folder of 10,000 unchanged
// files in 200 subfolders, against a plain walk of the same tree in the same
// run (lstat of every entry, realpath of every file). A pass reads no file
// and writes no document, so it should stay within 3x the walk.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "library/db.h"
#include "rag/engine.h"
#include "rag/folder_service.h"
#include "rag/folders.h"
#include "rag/schema.h"
#include "rag/store.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using namespace rag_folders;

// The tree is written and indexed once; the vectors need not mean anything.
class FixedEmbedder final : public PassageEmbedder {
 public:
  Result<std::vector<rag::Vector>> embed_passages(const std::vector<std::string>& chunks) override {
    return std::vector<rag::Vector>(chunks.size(), rag::Vector(8, 0.5f));
  }
};

struct FolderSetup {
  testing::TempHome home;
  std::shared_ptr<Db> db;
  rag::RagEngine engine;
  FixedEmbedder embedder;
  RagFolderService service;
  fs::path root;
  FolderSetup() {
    db = *Db::open();
    (void)rag::ensure_schema(*db);
    root = fs::canonical(home.tmp()) / "linked";
    for (int d = 0; d < 200; ++d)
      for (int f = 0; f < 50; ++f)
        testing::write_text(root / ("dir" + std::to_string(d)) / ("note" + std::to_string(f) + ".md"),
                            "Note " + std::to_string(d) + "/" + std::to_string(f) + ". Some words to index.");
    const std::string project = *db->with_conn([](sql::Connection& c) -> Result<std::string> {
      auto p = rag::create_project(c, "Bench", std::nullopt, std::nullopt);
      if (!p) return p.error();
      return p->id;
    });
    (void)db->with_conn([&](sql::Connection& c) {
      return c.execute(
          "INSERT INTO rag_linked_folders (id, project_id, path, status, created_at, updated_at)"
          " VALUES ('bench', ?1, ?2, 'indexing', 'x', 'x')",
          project, root.string());
    });
    (void)pass();
  }
  Result<std::vector<RagLinkedFolder>> pass() {
    return service.sync_all(*db, SyncEnv{embedder, engine.search_cache()});
  }
};

FolderSetup& setup() {
  static auto* s = new FolderSetup();  // kept for the whole run
  return *s;
}

void walk(const fs::path& dir, size_t& files) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(p, files);
    } else if (S_ISREG(st.st_mode)) {
      char* r = ::realpath(p.c_str(), nullptr);
      std::free(r);
      ++files;
    }
  }
  ::closedir(d);
}

void BM_FolderWatcherPass10k(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto r = s.pass();
    if (!r || r->size() != 1 || (*r)[0].document_count != 10000) state.SkipWithError("the pass failed");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FolderWatcherPass10k)->Unit(benchmark::kMillisecond);

void BM_FolderPlainWalk10k(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    size_t files = 0;
    walk(s.root, files);
    benchmark::DoNotOptimize(files);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FolderPlainWalk10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonvale
