// Bringing a project's documents into step with one linked folder, and the
// pass over all linked folders.
//
// A sync loads what the database knows (one hold of the database lock),
// marks the folder "indexing" (another), scans and reads with no database
// lock held (embedding under the engine's own lock), then writes the whole
// outcome in one transaction (a third hold). Every caller holds the
// folder-sync lock of `RagFolderService` for the whole sync.
//
// Unchanged files (active row, same size and modification nanos) are never
// read; files whose bytes match their document are hashed but never
// embedded; rows and documents whose values would not change are not
// rewritten. A failing file is recorded and the sync goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "library/db.h"
#include "rag/engine.h"
#include "rag/folder_scan.h"
#include "rag/folders.h"

namespace sonvale::rag {
class SearchCache;
}

namespace sonvale::rag_folders {

inline constexpr const char* kFolderNotFound = "linked folder not found";
inline constexpr const char* kSkippedOnly = "Some files could not be read or exceeded the 32 MiB limit";
inline constexpr const char* kCountMismatch = "embedding count did not match chunk count";
inline constexpr const char* kSyncLockPoisoned = "linked folder sync lock poisoned";

// What a sync embeds chunks with: the shared engine, or a fake in tests.
class PassageEmbedder {
 public:
  virtual ~PassageEmbedder() = default;
  // One "passage: " vector per chunk, in order.
  virtual Result<std::vector<rag::Vector>> embed_passages(const std::vector<std::string>& chunks) = 0;
};

class EngineEmbedder final : public PassageEmbedder {
 public:
  explicit EngineEmbedder(rag::RagEngine& engine) : engine_(engine) {}
  Result<std::vector<rag::Vector>> embed_passages(const std::vector<std::string>& chunks) override {
    return engine_.embed_with_prefix(rag::kPassagePrefix, chunks);
  }

 private:
  rag::RagEngine& engine_;
};

// What the background watcher remembers between its passes, so that it does
// not hammer what failed: files that failed to be read or turned into text
// are not read again while their size, modification time and change time
// stay the same (the change time moves with a fix that leaves the other two
// alone, such as new permissions), and a model that failed to load is tried
// again at most once per `model_retry`.
// Touched only by the watcher, under the folder-sync lock.
class WatcherMemory final : public PassageEmbedder {
 public:
  using Clock = std::chrono::steady_clock;
  WatcherMemory(rag::RagEngine& engine, std::chrono::milliseconds model_retry)
      : engine_(engine), model_retry_(model_retry) {}

  Result<std::vector<rag::Vector>> embed_passages(const std::vector<std::string>& chunks) override;

  struct Failed {
    uint64_t size = 0;
    int64_t modified_nanos = 0;
    int64_t changed_nanos = 0;
    std::string error;
  };
  // Keyed by (link id, source path text).
  std::map<std::pair<std::string, std::string>, Failed> failed;

 private:
  rag::RagEngine& engine_;
  std::chrono::milliseconds model_retry_;
  std::optional<std::pair<Clock::time_point, std::string>> load_failure_;
};

// The tools of one sync.
struct SyncEnv {
  PassageEmbedder& embedder;
  rag::SearchCache& cache;
  // The watcher's memory; none for the commands, which retry everything.
  WatcherMemory* memory = nullptr;
  // Called just before a listed file is read; tests change the file here.
  std::function<void(const fs::path&)> before_read = {};
};

// One file row of the folder, as loaded.
struct FolderLink {
  std::string source_path;
  std::string document_id;
  uint64_t source_size = 0;
  int64_t modified_nanos = 0;
  bool active = false;
};

// One document of the folder's project, as loaded.
struct FolderDocument {
  std::string id;
  std::string source_path;
  std::string content_hash;
  std::optional<std::string> original_source_path;
  bool folder_managed = false;
};

struct FolderContext {
  RagLinkedFolder folder;
  std::vector<FolderLink> links;
  std::vector<FolderDocument> documents;
};

// One listed file, ready to be written.
struct PreparedSource {
  fs::path source_path;
  fs::path document_source_path;
  std::string content_hash;
  std::string document_id;
  std::string name;
  std::optional<std::vector<std::string>> chunks;
  std::optional<std::vector<rag::Vector>> embeddings;
  uint64_t source_size = 0;
  int64_t modified_nanos = 0;
  bool folder_managed = true;
};

using FailureList = std::vector<std::pair<std::string, std::string>>;

Result<FolderContext> load_context(sql::Connection& c, std::string_view link_id);

// Writes a sync's outcome in one transaction; on failure nothing changes.
// `documents_changed` is set when a document or chunk row was written.
Result<RagLinkedFolder> apply_scan(sql::Connection& c, std::string_view link_id, const FolderContext& context,
                                   const FolderScan& scan, const std::vector<PreparedSource>& sources,
                                   const FailureList& failures, const std::vector<std::string>& seen,
                                   bool& documents_changed);
Result<RagLinkedFolder> mark_folder_unavailable(sql::Connection& c, std::string_view link_id, std::string_view error,
                                                bool& documents_changed);

Result<RagLinkedFolder> sync_folder(FolderStore store, std::string_view link_id, const SyncEnv& env);
Result<RagLinkedFolder> sync_folder(FolderStore store, std::string_view link_id, rag::RagEngine& engine);

// Every link of every project, ordered by project id then path; the first
// failing sync ends the pass with its text. The caller holds the
// folder-sync lock for the whole pass.
Result<std::vector<RagLinkedFolder>> sync_all_folders_locked(FolderStore store, const SyncEnv& env);

}  // namespace sonvale::rag_folders
