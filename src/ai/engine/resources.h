// How much memory the machine has, for the fit rule and the model browser.
//
// Main memory comes from /proc/meminfo (SONVALE_MEMINFO replaces the path):
// MemTotal and MemAvailable, in MiB. Graphics memory is that of the largest
// card the system shows: AMD and Intel cards through sysfs
// (`<sysfs>/class/drm/card<N>/device/mem_info_vram_{total,used}`, where
// SONVALE_SYSFS replaces /sys), NVIDIA cards through `nvidia-smi` when PATH
// has it (run without a shell, given a short time to answer). With no card
// every graphics figure is 0 and the memory kind is "system". A snapshot is
// reused for 2 s, so that a page action firing several commands reads the
// figures once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "core/guarded.h"
#include "core/json.h"

namespace sonvale::ai::resources {

// One graphics card's memory, in MiB.
struct GraphicsCard {
  std::string name;  // "AMD (card0)", "NVIDIA (GPU 0)"
  uint32_t total_mb = 0;
  uint32_t used_mb = 0;  // at most total_mb
};

struct SystemInfo {
  uint32_t total_ram_mb = 0;
  uint32_t available_ram_mb = 0;
  uint32_t vram_mb = 0;
  uint32_t vram_used_mb = 0;
  uint32_t vram_available_mb = 0;
  std::optional<std::string> gpu_name;  // the card whose figures these are

  // {"totalRamMb", "availableRamMb", "vramMb", "vramUsedMb",
  //  "vramAvailableMb", "gpuName", "gpuActive": null, "unifiedMemory": false,
  //  "memoryKind": "dedicated" with a card, else "system"}
  Json to_json() const;
};

struct MemoryFigures {
  uint32_t total_mb = 0;
  uint32_t available_mb = 0;
};

// Reads a meminfo text: "MemTotal:  16384000 kB" lines, kB >> 10. A
// missing or unreadable figure is 0.
MemoryFigures parse_meminfo(const std::string& text);
// The file named by SONVALE_MEMINFO, else /proc/meminfo.
MemoryFigures read_meminfo();
SystemInfo system_info_from(MemoryFigures m, const std::optional<GraphicsCard>& card = std::nullopt);

// Where graphics memory is looked for.
struct GraphicsSources {
  std::filesystem::path sysfs = "/sys";
  std::string path;  // a PATH value, searched for nvidia-smi
  std::chrono::milliseconds timeout{2000};

  // SONVALE_SYSFS (else /sys) and PATH.
  static GraphicsSources from_environment();
};

// The cards under `<sysfs>/class/drm` that show their memory, in card order.
std::vector<GraphicsCard> read_drm_cards(const std::filesystem::path& sysfs);
// The lines of `nvidia-smi --query-gpu=memory.total,memory.used
// --format=csv,noheader,nounits`: "total, used" in MiB, one card a line, in
// the tool's order. A line that does not read so is left out.
std::vector<GraphicsCard> parse_nvidia_smi(std::string_view text);
// The largest card of both kinds (by total memory; the first of equals), or
// none. `launcher` starts nvidia-smi, whose output counts only when it ends
// well within the time-out.
std::optional<GraphicsCard> read_graphics(const GraphicsSources& sources, ChildLauncher& launcher);

// The cached snapshot. The lock covers only the cached slot, never the
// reading of the figures; a slot left poisoned is skipped and fresh figures
// are read.
class MemorySnapshot {
 public:
  SystemInfo system_info();

 private:
  struct Slot {
    std::chrono::steady_clock::time_point at;
    MemoryFigures figures;
    std::optional<GraphicsCard> card;
  };
  Guarded<std::optional<Slot>> slot_{"memory snapshot poisoned"};
  ChildLauncher launcher_;
};

}  // namespace sonvale::ai::resources
