#include "local_stt/models.h"

#include <cstdlib>

#include "ai/engine/resources.h"
#include "settings/paths.h"

namespace sonvale::local_stt::models {

namespace {

constexpr const char* kDefaultBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";

}  // namespace

std::string_view tier_name(Tier t) { return t == Tier::Turbo ? "turbo" : "base"; }

std::string download_base() {
  const char* env = std::getenv("SONVALE_STT_MODEL_BASE");
  std::string base = (env != nullptr && *env != '\0') ? env : kDefaultBase;
  if (base.back() != '/') base += '/';
  return base;
}

std::vector<ModelSpec> catalog() {
  const std::string base = download_base();
  return {
      ModelSpec{ModelId::Base, "base", "ggml-base.bin", base + "ggml-base.bin",
                "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465, Tier::Base},
      ModelSpec{ModelId::LargeV3TurboQ5_0, "large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin",
                base + "ggml-large-v3-turbo-q5_0.bin",
                "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195, Tier::Turbo},
  };
}

std::optional<ModelSpec> find(const std::vector<ModelSpec>& catalog, std::string_view key) {
  for (const auto& s : catalog)
    if (s.key == key) return s;
  return std::nullopt;
}

const ModelSpec& spec_of(const std::vector<ModelSpec>& catalog, ModelId id) {
  for (const auto& s : catalog)
    if (s.id == id) return s;
  throw std::logic_error("model missing from the catalogue");
}

Result<fs::path> models_dir() {
  auto data = paths::data_dir();
  if (!data) return Error("no data dir");
  fs::path dir = *data / "sonvale" / "stt" / "models";
  SONVALE_TRY(paths::create_dirs(dir));
  return dir;
}

bool is_installed_at(const fs::path& dir, const ModelSpec& spec) {
  std::error_code ec;
  auto st = fs::status(dir / spec.file, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto size = fs::file_size(dir / spec.file, ec);
  return !ec && size == spec.size;
}

std::optional<uint64_t> total_ram_mb() {
  // The same figure the model browser shows (MemTotal, SONVALE_MEMINFO).
  const uint32_t mb = ai::resources::read_meminfo().total_mb;
  if (mb == 0) return std::nullopt;
  return mb;
}

Tier recommended_tier(std::optional<uint64_t> ram_mb) {
  return ram_mb && *ram_mb >= 16384 ? Tier::Turbo : Tier::Base;
}

std::optional<ModelId> choose_model(const fs::path& dir, const std::vector<ModelSpec>& catalog, Tier recommended) {
  auto installed = [&](ModelId id) {
    for (const auto& s : catalog)
      if (s.id == id) return is_installed_at(dir, s);
    return false;
  };
  for (const auto& s : catalog)
    if (s.tier == recommended && installed(s.id)) return s.id;
  if (installed(ModelId::Base)) return ModelId::Base;
  if (installed(ModelId::LargeV3TurboQ5_0)) return ModelId::LargeV3TurboQ5_0;
  return std::nullopt;
}

}  // namespace sonvale::local_stt::models
