// Machine memory, the fixed catalogue and the fit rule.
#include <stdlib.h>

#include <thread>

#include "ai/engine/catalog.h"
#include "ai/engine/resources.h"
#include "engine_fixture.h"

namespace sonvale::testing {
namespace {

namespace res = ai::resources;
namespace cat = ai::catalog;
using cat::FitVerdict;

TEST(Resources, MeminfoFiguresAndRecord) {
  auto m = res::parse_meminfo("MemTotal:       16318464 kB\nMemFree:  100 kB\nMemAvailable:    9437184 kB\n");
  EXPECT_EQ(m.total_mb, 15936u);  // kB >> 10
  EXPECT_EQ(m.available_mb, 9216u);
  auto missing = res::parse_meminfo("MemTotal: lots\n");
  EXPECT_EQ(missing.total_mb, 0u);
  EXPECT_EQ(missing.available_mb, 0u);
  EXPECT_EQ(res::system_info_from(m).to_json().dump(),
            R"({"totalRamMb":15936,"availableRamMb":9216,"vramMb":0,"vramUsedMb":0,"vramAvailableMb":0,)"
            R"("gpuName":null,"gpuActive":null,"unifiedMemory":false,"memoryKind":"system"})");
}

TEST(Resources, ASnapshotIsReusedForTwoSeconds) {
  TempHome home;
  auto file = home.root() / "meminfo";
  write_text(file, "MemTotal: 8388608 kB\nMemAvailable: 4194304 kB\n");
  ::setenv("SONVALE_MEMINFO", file.c_str(), 1);
  res::MemorySnapshot snapshot;
  EXPECT_EQ(snapshot.system_info().available_ram_mb, 4096u);
  write_text(file, "MemTotal: 8388608 kB\nMemAvailable: 1048576 kB\n");
  EXPECT_EQ(snapshot.system_info().available_ram_mb, 4096u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(snapshot.system_info().available_ram_mb, 1024u);
  ::unsetenv("SONVALE_MEMINFO");
}

// Graphics memory as Linux shows it: DRM cards in sysfs, NVIDIA cards
// through nvidia-smi; the largest card counts, and the fit rule follows.
TEST(Resources, GraphicsMemoryOfTheLargestCard) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const std::string amd = "0x1002", intel = "0x8086";
  struct Card {
    std::string name, vendor;
    uint64_t total, used;
  };
  struct Case {
    const char* what;
    std::vector<Card> drm;
    std::string smi;  // the fake's body
    std::string figures;  // vramMb … memoryKind of the record
    FitVerdict verdict;   // of "qwen2.5:7b" (10000 MB RAM, 6500 MB VRAM) on 16 GB of RAM
  };
  const std::string none = R"("vramMb":0,"vramUsedMb":0,"vramAvailableMb":0,"gpuName":null,"gpuActive":null,)"
                           R"("unifiedMemory":false,"memoryKind":"system")";
  const Case cases[] = {
      {"no card", {}, "exit 9", none, FitVerdict::Cpu},
      {"AMD only, beside a small Intel card and a connector",
       {{"card0", amd, 8 * kGiB, kGiB}, {"card1", intel, kGiB / 2, 0}, {"card0-DP-1", amd, 64 * kGiB, 0}},
       "exit 9",
       R"j("vramMb":8192,"vramUsedMb":1024,"vramAvailableMb":7168,"gpuName":"AMD (card0)","gpuActive":null,)j"
       R"("unifiedMemory":false,"memoryKind":"dedicated")",
       FitVerdict::GpuTight},
      {"NVIDIA only, two cards", {}, "printf '4096, 100\\n24576, 2048\\n'",
       R"j("vramMb":24576,"vramUsedMb":2048,"vramAvailableMb":22528,"gpuName":"NVIDIA (GPU 1)","gpuActive":null,)j"
       R"("unifiedMemory":false,"memoryKind":"dedicated")",
       FitVerdict::Gpu},
      {"both, NVIDIA larger", {{"card0", amd, 8 * kGiB, 0}}, "echo '12288, 4096'",
       R"j("vramMb":12288,"vramUsedMb":4096,"vramAvailableMb":8192,"gpuName":"NVIDIA (GPU 0)","gpuActive":null,)j"
       R"("unifiedMemory":false,"memoryKind":"dedicated")",
       FitVerdict::Gpu},
      {"both, AMD larger and nearly full", {{"card1", amd, 16 * kGiB, 15 * kGiB}}, "echo '12288, 0'",
       R"j("vramMb":16384,"vramUsedMb":15360,"vramAvailableMb":1024,"gpuName":"AMD (card1)","gpuActive":null,)j"
       R"("unifiedMemory":false,"memoryKind":"dedicated")",
       FitVerdict::Cpu},
      {"an unknown vendor, more used than there is", {{"card2", "0x1234", 4 * kGiB, 5 * kGiB}}, "exit 9",
       R"("vramMb":4096,"vramUsedMb":4096,"vramAvailableMb":0,"gpuName":"card2","gpuActive":null,)"
       R"("unifiedMemory":false,"memoryKind":"dedicated")",
       FitVerdict::Cpu},
      {"nvidia-smi that never answers", {{"card0", amd, 8 * kGiB, kGiB}}, "echo '49152, 0'; exec sleep 30",
       R"j("vramMb":8192,"vramUsedMb":1024,"vramAvailableMb":7168,"gpuName":"AMD (card0)","gpuActive":null,)j"
       R"("unifiedMemory":false,"memoryKind":"dedicated")",
       FitVerdict::GpuTight},
      {"nvidia-smi that fails", {}, "echo '49152, 0'; exit 6", none, FitVerdict::Cpu},
      {"cards that do not say", {}, "echo '[N/A], [N/A]'", none, FitVerdict::Cpu},
  };
  ChildLauncher launcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    FakeGraphics graphics(home.root() / "machine");
    for (const auto& card : c.drm) graphics.drm_card(card.name, card.vendor, card.total, card.used);
    graphics.nvidia_smi(c.smi);
    auto sources = res::GraphicsSources::from_environment();
    EXPECT_EQ(sources.sysfs, graphics.sysfs());
    sources.timeout = std::chrono::milliseconds(500);
    const auto info = res::system_info_from({16384, 12000}, res::read_graphics(sources, launcher));
    EXPECT_EQ(info.to_json().dump(), R"({"totalRamMb":16384,"availableRamMb":12000,)" + c.figures + "}");
    const auto rows = cat::catalog_with_fit(info.total_ram_mb, info.vram_available_mb, std::nullopt);
    ASSERT_EQ(rows[7]["id"], "qwen2.5:7b");
    EXPECT_EQ(rows[7]["fit"]["verdict"], std::string(cat::verdict_text(c.verdict)));
  }
}

TEST(Catalog, NineteenRowsInOrder) {
  const auto& rows = cat::entries();
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows.front().id, "qwen2.5:0.5b");
  EXPECT_EQ(rows.back().id, "qwen2.5:32b");
  EXPECT_EQ(rows[3].to_json().dump(),
            R"({"id":"gemma2:2b","name":"Gemma 2 · 2B","family":"Google","summary":"Eficiente, bueno en instruction following.",)"
            R"("sizeMb":1600,"minRamMb":3500,"minVramMb":2200,"coachFit":"ok","tags":["small","multilingual"]})");
  auto with_fit = cat::catalog_with_fit(16384, 16384, std::nullopt);
  ASSERT_EQ(with_fit.size(), 19u);
  EXPECT_EQ(with_fit[0]["fit"].dump(), R"({"verdict":"gpu","note":"Fits on the GPU (0 GB of 16 GB free VRAM)."})");
}

TEST(Catalog, FitBoundaries) {
  struct Case {
    uint32_t min_ram, min_vram, ram, vram;
    std::optional<uint32_t> override_mb;
    FitVerdict verdict;
    std::string note;
  };
  const Case cases[] = {
      {5000, 3000, 0, 4500, std::nullopt, FitVerdict::Gpu, "Fits on the GPU (2 GB of 4 GB free VRAM)."},
      {5000, 3000, 0, 4499, std::nullopt, FitVerdict::GpuTight,
       "Just fits on the GPU (2 GB · 4 GB free). May overflow with long context."},
      {5000, 3000, 0, 3000, std::nullopt, FitVerdict::GpuTight,
       "Just fits on the GPU (2 GB · 2 GB free). May overflow with long context."},
      {5000, 3000, 7000, 2999, std::nullopt, FitVerdict::Cpu, "Fits in RAM (4 GB · CPU-only, ~3-10 tok/s)."},
      {5000, 3000, 6999, 2999, std::nullopt, FitVerdict::CpuTight,
       "Tight on RAM (4 GB minimum, you have 6 GB). Risk of swapping."},
      {5000, 3000, 5000, 0, std::nullopt, FitVerdict::CpuTight,
       "Tight on RAM (4 GB minimum, you have 4 GB). Risk of swapping."},
      {5000, 3000, 4999, 0, std::nullopt, FitVerdict::TooBig, "No cabe: necesita 4 GB RAM o 2 GB VRAM."},
      // The override replaces the detected figure, larger or smaller.
      {80000, 48000, 0, 0, 49000, FitVerdict::GpuTight,
       "Just fits on the GPU (46 GB · 47 GB free). May overflow with long context."},
      {80000, 48000, 0, 0, 49500, FitVerdict::Gpu, "Fits on the GPU (46 GB of 48 GB free VRAM)."},
      {1500, 700, 100000, 100000, 0, FitVerdict::Cpu, "Fits in RAM (1 GB · CPU-only, ~3-10 tok/s)."},
      // 8192 MB total, 3000 MB available.
      {10000, 6500, 8192, 3000, std::nullopt, FitVerdict::TooBig, "No cabe: necesita 9 GB RAM o 6 GB VRAM."},
      {3000, 1800, 8192, 3000, std::nullopt, FitVerdict::GpuTight,
       "Just fits on the GPU (1 GB · 2 GB free). May overflow with long context."},
      // A requirement at the top of the range never wraps into a fit.
      {UINT32_MAX, UINT32_MAX, UINT32_MAX - 1, UINT32_MAX - 1, std::nullopt, FitVerdict::TooBig,
       "No cabe: necesita 4194303 GB RAM o 4194303 GB VRAM."},
  };
  for (const auto& c : cases) {
    auto fit = cat::evaluate_fit(c.min_ram, c.min_vram, c.ram, c.vram, c.override_mb);
    EXPECT_EQ(fit.verdict, c.verdict) << c.note;
    EXPECT_EQ(fit.note, c.note);
  }
}

}  // namespace
}  // namespace sonvale::testing
