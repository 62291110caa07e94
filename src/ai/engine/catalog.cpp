/*
 * Holds the table of local models and judges each one against the machine's memory.
 * catalog_with_fit walks the table in order, turns each entry into JSON and attaches the verdict
 * and note from evaluate_fit. The rule works in megabytes throughout; gigabytes appear only in the
 * notes. Nothing is stored apart from the constant table, so each call judges the figures it is
 * given.
 */
#include "ai/engine/catalog.h"

#include <fmt/format.h>

namespace sonvale::ai::catalog {

Json CatalogEntry::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["family"] = family;
  j["summary"] = summary;
  j["sizeMb"] = size_mb;
  j["minRamMb"] = min_ram_mb;
  j["minVramMb"] = min_vram_mb;
  j["coachFit"] = coach_fit;
  Json tags_json = Json::array();
  for (auto t : tags) tags_json.push_back(t);
  j["tags"] = std::move(tags_json);
  return j;
}

// The switch names every verdict and has no default, which lets a compiler warn when a new one is
// added. TooBig leaves it for the final return, which also covers a value outside the enum.
std::string_view verdict_text(FitVerdict v) {
  switch (v) {
    case FitVerdict::Gpu: return "gpu";
    case FitVerdict::GpuTight: return "gpuTight";
    case FitVerdict::Cpu: return "cpu";
    case FitVerdict::CpuTight: return "cpuTight";
    case FitVerdict::TooBig: break;
  }
  return "tooBig";
}

Json Fit::to_json() const {
  Json j = Json::object();
  j["verdict"] = verdict_text(verdict);
  j["note"] = note;
  return j;
}

// The returned reference stays valid for the rest of the program. Entries are filled by position
// in the order of the struct's members, ending with download size, minimum RAM and minimum VRAM;
// those three share a type, so swapped numbers would compile unnoticed.
const std::vector<CatalogEntry>& entries() {
  // Constant data, built once.
  static const std::vector<CatalogEntry> kEntries = {
      {"qwen2.5:0.5b", "Qwen 2.5 0.5B", "Alibaba", "Tiny, fits on any PC. Useful for tests, not for real coaching.",
       "slow", {"tiny", "multilingual"}, 397, 1500, 700},
      {"qwen2.5:1.5b", "Qwen 2.5 1.5B", "Alibaba", "Small and fast, acceptable Spanish. A good hello-world.", "ok",
       {"small", "multilingual"}, 934, 2500, 1500},
      {"llama3.2:1b", "Llama 3.2 1B", "Meta", "Small and very efficient, sharp for short answers.", "ok",
       {"small", "multilingual"}, 1300, 3000, 1800},
      {"gemma2:2b", "Gemma 2 \u00b7 2B", "Google", "Eficiente, bueno en instruction following.", "ok",
       {"small", "multilingual"}, 1600, 3500, 2200},
      {"llama3.2:3b", "Llama 3.2 3B", "Meta", "Sweet spot for coaching on a modern CPU.", "good",
       {"small", "multilingual", "recommended"}, 2000, 5000, 3000},
      {"qwen2.5:3b", "Qwen 2.5 3B", "Alibaba", "Coach default. Fluent Spanish, concrete bullets.", "good",
       {"small", "multilingual", "default", "recommended"}, 1900, 5000, 3000},
      {"phi3.5:3.8b", "Phi 3.5 \u00b7 3.8B", "Microsoft", "Strong reasoning for its size. Slightly slower.", "good",
       {"small", "reasoning"}, 2200, 6000, 3500},
      {"qwen2.5:7b", "Qwen 2.5 7B", "Alibaba", "A clear jump in quality. Excellent Spanish.", "good",
       {"mid", "multilingual", "recommended"}, 4700, 10000, 6500},
      {"llama3.1:8b", "Llama 3.1 8B", "Meta", "Very solid generalist, huge community.", "good",
       {"mid", "multilingual"}, 4700, 10000, 6500},
      {"mistral:7b", "Mistral 7B", "Mistral", "Classic. Direct, no fluff.", "good", {"mid", "multilingual"}, 4100,
       9000, 6000},
      {"gemma2:9b", "Gemma 2 \u00b7 9B", "Google", "Strong at following instructions, a bit verbose.", "ok",
       {"mid", "multilingual"}, 5400, 11000, 7000},
      {"phi3:14b", "Phi 3 \u00b7 14B", "Microsoft", "Dense reasoning. Higher latency.", "ok", {"mid", "reasoning"},
       7900, 16000, 10000},
      {"qwen2.5-coder:3b", "Qwen 2.5 Coder 3B", "Alibaba",
       "Best for technical topics and code, not for general conversation.", "ok", {"small", "code"}, 1900, 5000,
       3000},
      {"qwen2.5-coder:7b", "Qwen 2.5 Coder 7B", "Alibaba", "Tuned for programming. Brilliant in technical meetings.",
       "good", {"mid", "code"}, 4700, 10000, 6500},
      {"deepseek-r1:1.5b", "DeepSeek R1 1.5B", "DeepSeek", "Chain-of-thought reasoning in a small size.", "slow",
       {"small", "reasoning"}, 1100, 3000, 1800},
      {"deepseek-r1:7b", "DeepSeek R1 7B", "DeepSeek", "Razonador denso. Perfecto para brief + preguntas pensadas.",
       "ok", {"mid", "reasoning"}, 4700, 10000, 6500},
      {"deepseek-r1:14b", "DeepSeek R1 14B", "DeepSeek", "Alto rendimiento de razonamiento. Pide GPU.", "slow",
       {"large", "reasoning"}, 9000, 18000, 11000},
      {"llama3.1:70b", "Llama 3.1 70B", "Meta", "Top-tier open model. Only with powerful GPUs.", "slow",
       {"xlarge", "multilingual"}, 40000, 80000, 48000},
      {"qwen2.5:32b", "Qwen 2.5 32B", "Alibaba", "Muy alta calidad. GPU grande o CPU paciente.", "slow",
       {"large", "multilingual"}, 19000, 40000, 24000},
  };
  return kEntries;
}

// The tests run from best to worst and the first match wins. For qwen2.5:3b, which needs 5000 MB
// of RAM and 3000 MB of VRAM, 4500 MB of VRAM gives Gpu and 3000 to 4499 gives GpuTight. Below
// that RAM decides: from 7000 MB it is Cpu, from 5000 to 6999 CpuTight, and under 5000 TooBig.
Fit evaluate_fit(uint32_t min_ram_mb, uint32_t min_vram_mb, uint32_t ram_mb, uint32_t vram_mb,
                 std::optional<uint32_t> vram_override_mb) {
  // An override of 0 counts as a value, not as unset: it hides the graphics card, and every model
  // in the table is then judged by RAM.
  const uint64_t vram = vram_override_mb.value_or(vram_mb);
  const uint64_t ram = ram_mb;
  // Rounds down to whole units of 1024 MB, so a need of 3000 MB reads as 2 GB in a note. The
  // verdict is unaffected, as it compares the megabytes.
  auto gb = [](uint64_t mb) { return mb >> 10; };
  // 64-bit sums: a requirement near the top of the range must not wrap into a fit.
  if (vram >= uint64_t{min_vram_mb} + 1500)
    return {FitVerdict::Gpu, fmt::format("Fits on the GPU ({} GB of {} GB free VRAM).", gb(min_vram_mb), gb(vram))};
  if (vram >= min_vram_mb)
    return {FitVerdict::GpuTight, fmt::format("Just fits on the GPU ({} GB \u00b7 {} GB free). May overflow with long context.",
                                              gb(min_vram_mb), gb(vram))};
  if (ram >= uint64_t{min_ram_mb} + 2000)
    return {FitVerdict::Cpu, fmt::format("Fits in RAM ({} GB \u00b7 CPU-only, ~3-10 tok/s).", gb(min_ram_mb))};
  if (ram >= min_ram_mb)
    return {FitVerdict::CpuTight, fmt::format("Tight on RAM ({} GB minimum, you have {} GB). Risk of swapping.",
                                              gb(min_ram_mb), gb(ram))};
  // Reached only when both minimums are missed, which is why the note names both: meeting either
  // one would have been enough.
  return {FitVerdict::TooBig, fmt::format("No cabe: necesita {} GB RAM o {} GB VRAM.", gb(min_ram_mb), gb(min_vram_mb))};
}

// Models that are too big stay in the list with their verdict, so the result has as many elements
// as the table, in the same order.
Json catalog_with_fit(uint32_t ram_mb, uint32_t vram_mb, std::optional<uint32_t> vram_override_mb) {
  Json out = Json::array();
  for (const auto& e : entries()) {
    Json j = e.to_json();
    j["fit"] = evaluate_fit(e, ram_mb, vram_mb, vram_override_mb).to_json();
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace sonvale::ai::catalog
