// How much memory the machine has, for the fit rule and the model browser.
//
// The figures come from /proc/meminfo (SONVALE_MEMINFO replaces the path):
// MemTotal and MemAvailable, in MiB. No graphics card is detected, so every
// VRAM figure is 0 and the memory kind is "system". A snapshot is reused for
// 2 s, so that a page action firing several commands reads the file once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/guarded.h"
#include "core/json.h"

namespace sonvale::ai::resources {

struct SystemInfo {
  uint32_t total_ram_mb = 0;
  uint32_t available_ram_mb = 0;
  uint32_t vram_mb = 0;
  uint32_t vram_used_mb = 0;
  uint32_t vram_available_mb = 0;

  // {"totalRamMb", "availableRamMb", "vramMb", "vramUsedMb",
  //  "vramAvailableMb", "gpuName": null, "gpuActive": null,
  //  "unifiedMemory": false, "memoryKind": "system"}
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
SystemInfo system_info_from(MemoryFigures m);

// The cached snapshot. The lock covers only the cached slot, never the read
// of the file; a slot left poisoned is skipped and fresh figures are read.
class MemorySnapshot {
 public:
  SystemInfo system_info();

 private:
  struct Slot {
    std::chrono::steady_clock::time_point at;
    MemoryFigures figures;
  };
  Guarded<std::optional<Slot>> slot_{"memory snapshot poisoned"};
};

}  // namespace sonvale::ai::resources
