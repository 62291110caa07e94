// Re-reading the source files of a project's documents: where a file
// changed, a new managed copy is made and the document indexed again from
// it. Runs on the blocking pool without the folder-sync lock; each database
// step takes the database lock for itself, embedding runs without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "library/db.h"
#include "rag/engine.h"

namespace sonvale::rag {

namespace fs = std::filesystem;

// 32 MiB; a file of exactly this size is accepted.
inline constexpr uint64_t kRefreshSizeLimit = 33554432;
inline constexpr const char* kNotSupportedSource = "source is not a regular supported document";
inline constexpr const char* kRefreshTooLarge = "source exceeds refresh size limit";

// Every document falls in exactly one of the last four counters.
struct RagRefreshResult {
  uint64_t scanned = 0;
  uint64_t refreshed = 0;
  uint64_t unchanged = 0;
  uint64_t unavailable = 0;
  uint64_t errors = 0;
};
Json to_json(const RagRefreshResult& r);

struct RefreshSource {
  std::string bytes;
  std::string hash;
};
// None when the path does not exist. The file is opened without following
// a final link and checked on its descriptor; at most limit + 1 bytes are
// read.
Result<std::optional<RefreshSource>> read_refresh_source(const fs::path& path);

// A change whose new content equals another document of the project is
// rolled back: the document keeps its chunks, hash, path and status, the
// new copy goes, and it counts under "errors". After a refresh, the former
// managed copy is removed when it lies in the project's Documents folder and
// no record uses it.
Result<RagRefreshResult> refresh_imported(Db& db, RagEngine& engine, std::string_view project_id);

}  // namespace sonvale::rag
