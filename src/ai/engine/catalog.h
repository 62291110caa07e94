// The fixed catalogue of recommended local models and the fit rule that
// judges a model's memory needs against the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace sonvale::ai::catalog {

struct CatalogEntry {
  std::string_view id;
  std::string_view name;
  std::string_view family;
  std::string_view summary;
  std::string_view coach_fit;  // "slow", "ok" or "good"
  std::vector<std::string_view> tags;
  uint32_t size_mb = 0;
  uint32_t min_ram_mb = 0;
  uint32_t min_vram_mb = 0;

  // {"id","name","family","summary","sizeMb","minRamMb","minVramMb","coachFit","tags"}
  Json to_json() const;
};

// The position is the index into the ranking's verdict weights.
enum class FitVerdict { Gpu = 0, GpuTight = 1, Cpu = 2, CpuTight = 3, TooBig = 4 };
std::string_view verdict_text(FitVerdict v);

struct Fit {
  FitVerdict verdict = FitVerdict::TooBig;
  std::string note;
  Json to_json() const;  // {"verdict","note"}
};

const std::vector<CatalogEntry>& entries();

// GPU first (with 1500 MB to spare, then just fitting), then RAM (2000 MB to
// spare, then just fitting), else too big. An override replaces the detected
// graphics figure, even a larger one.
Fit evaluate_fit(uint32_t min_ram_mb, uint32_t min_vram_mb, uint32_t ram_mb, uint32_t vram_mb,
                 std::optional<uint32_t> vram_override_mb);
inline Fit evaluate_fit(const CatalogEntry& e, uint32_t ram_mb, uint32_t vram_mb,
                        std::optional<uint32_t> vram_override_mb) {
  return evaluate_fit(e.min_ram_mb, e.min_vram_mb, ram_mb, vram_mb, vram_override_mb);
}

// Every entry followed by "fit".
Json catalog_with_fit(uint32_t ram_mb, uint32_t vram_mb, std::optional<uint32_t> vram_override_mb);

}  // namespace sonvale::ai::catalog
