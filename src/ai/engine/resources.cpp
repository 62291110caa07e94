#include "ai/engine/resources.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sonvale::ai::resources {

Json SystemInfo::to_json() const {
  Json j = Json::object();
  j["totalRamMb"] = total_ram_mb;
  j["availableRamMb"] = available_ram_mb;
  j["vramMb"] = vram_mb;
  j["vramUsedMb"] = vram_used_mb;
  j["vramAvailableMb"] = vram_available_mb;
  j["gpuName"] = nullptr;
  j["gpuActive"] = nullptr;
  j["unifiedMemory"] = false;
  j["memoryKind"] = "system";
  return j;
}

MemoryFigures parse_meminfo(const std::string& text) {
  MemoryFigures m;
  std::istringstream in(text);
  std::string line;
  auto figure = [](const std::string& rest) -> uint32_t {
    std::istringstream v(rest);
    uint64_t kib = 0;
    if (!(v >> kib)) return 0;
    uint64_t mib = kib >> 10;
    return mib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mib);
  };
  while (std::getline(in, line)) {
    if (line.rfind("MemTotal:", 0) == 0) m.total_mb = figure(line.substr(9));
    else if (line.rfind("MemAvailable:", 0) == 0) m.available_mb = figure(line.substr(13));
  }
  return m;
}

MemoryFigures read_meminfo() {
  const char* env = std::getenv("SONVALE_MEMINFO");
  std::ifstream f(env != nullptr && *env != '\0' ? env : "/proc/meminfo");
  std::stringstream ss;
  ss << f.rdbuf();
  return parse_meminfo(ss.str());
}

SystemInfo system_info_from(MemoryFigures m) {
  SystemInfo s;
  s.total_ram_mb = m.total_mb;
  s.available_ram_mb = m.available_mb;
  return s;
}

SystemInfo MemorySnapshot::system_info() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto cached = slot_.read([&](const std::optional<Slot>& s) -> std::optional<MemoryFigures> {
    if (s && duration_cast<seconds>(now - s->at).count() <= 1) return s->figures;
    return std::nullopt;
  });
  if (cached && *cached) return system_info_from(**cached);
  auto fresh = read_meminfo();
  (void)slot_.with([&](std::optional<Slot>& s) { s = Slot{steady_clock::now(), fresh}; });
  return system_info_from(fresh);
}

}  // namespace sonvale::ai::resources
