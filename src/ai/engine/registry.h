// The online model registry: the most pulled model families of the runtime's
// public library page, cut out of its HTML, cached for 24 hours in memory and
// in "ollama_catalog.json", and ranked for this machine.
//
// The library's base address is SONVALE_OLLAMA_LIBRARY_BASE (default
// https://ollama.com), path /library; plain http only to a loopback host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/catalog.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale::ai::registry {

struct RegistryTag {
  std::string size;
  std::optional<float> params_b;
};

struct RegistryEntry {
  std::string name;
  std::string summary;
  std::vector<std::string> capabilities;
  std::vector<RegistryTag> tags;
  std::string pull_count_display;
  uint64_t pull_count = 0;
};

struct CacheFile {
  uint64_t fetched_at = 0;
  std::vector<RegistryEntry> entries;
};

// The file's own compact form: {"fetched_at","entries":[{"name","summary",
// "capabilities","tags":[{"paramsB","size"}],"pullCountDisplay","pullCount"}]}.
Json to_json(const RegistryTag& t);
Json to_json(const RegistryEntry& e);
std::string cache_text(const CacheFile& c);
std::optional<CacheFile> parse_cache(const std::string& text);

std::string clean_html(std::string_view s);
std::optional<std::string_view> find_between(std::string_view s, std::string_view start, std::string_view end);
uint64_t parse_pull_count(std::string_view display);
std::optional<float> parse_params_b(std::string_view size);
// One entry per model card, the 100 most pulled, equal counts in page order.
std::vector<RegistryEntry> extract_entries(std::string_view html);

// A copy is fresh when now - fetched_at < 86400 in unsigned arithmetic, so a
// time in the future is stale.
bool is_fresh(uint64_t fetched_at, uint64_t now);

struct RankedRegistryTag {
  RegistryTag tag;
  uint32_t min_ram_mb = 0;
  uint32_t min_vram_mb = 0;
  catalog::Fit fit;
  Json to_json() const;
};

struct RankedRegistryEntry {
  RegistryEntry entry;
  std::vector<RankedRegistryTag> tags_with_fit;
  std::optional<std::string> best_tag;
  std::string recommendation_label;
  std::string recommendation_reason;
  int32_t sort_score = 0;
  Json to_json() const;
};

int32_t tag_score(const RankedRegistryTag& t);
int32_t entry_score(const RegistryEntry& e, const RankedRegistryTag* best);
std::string recommendation_reason(const RankedRegistryTag* best);
std::vector<RankedRegistryEntry> rank_registry_entries(const std::vector<RegistryEntry>& entries, uint32_t ram_mb,
                                                       uint32_t vram_mb, std::optional<uint32_t> vram_override_mb);

class Registry {
 public:
  struct Params {
    std::string library_base;  // without the trailing /library
    std::chrono::milliseconds timeout{15000};
  };
  static Params default_params();

  explicit Registry(Params params = default_params()) : params_(std::move(params)) {}

  // The families, from memory or the file while fresh (unless forced), else
  // from the site; a bad status or a page without models falls back to the
  // file whatever its age. Errors: "client build: {}", "fetch: {}",
  // "library http {}", "read body: {}", "no models extracted".
  Result<std::vector<RegistryEntry>> fetch_registry(bool force_refresh);

  static Result<std::filesystem::path> cache_path();
  static std::optional<CacheFile> load_from_disk();
  // Written atomically: a reader never meets half a file.
  static void persist(const CacheFile& c);

 private:
  Params params_;
  Guarded<std::optional<CacheFile>> mem_cache_{"registry cache poisoned"};
};

}  // namespace sonvale::ai::registry
