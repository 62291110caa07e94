/*
 * Answers which model files exist, where they come from and which one to use. The catalogue is
 * built from fixed rows and then adjusted by the optional override file, and the lookups take it
 * as an argument so that one caller can work on a single consistent copy. The choice combines that
 * catalogue with file sizes on disk and a tier derived from the memory figure. Environment and
 * disk are read again on each call, so two calls may give different answers.
 */
#include "local_stt/models.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>

#include "ai/engine/resources.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/text_file.h"
#include "settings/paths.h"

namespace sonvale::local_stt::models {

namespace {

constexpr const char* kDefaultBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
constexpr const char* kCatalogVariable = "SONVALE_STT_CATALOG";

// Accepts capital letters too; the download lowers the expected digest before comparing.
bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::string_view tier_name(Tier t) { return t == Tier::Turbo ? "turbo" : "base"; }

std::string download_base() {
  const char* env = environment::get("SONVALE_STT_MODEL_BASE");
  // An empty variable counts as unset, which also means `base` has at least one character when
  // `back()` is called below.
  std::string base = (env != nullptr && *env != '\0') ? env : kDefaultBase;
  // File names are appended directly, so without the slash the last folder and the file name would
  // run together.
  if (base.back() != '/') base += '/';
  return base;
}

std::vector<ModelSpec> catalog() {
  const std::string base = download_base();
  std::vector<ModelSpec> rows = {
      ModelSpec{ModelId::Base, "base", "ggml-base.bin", base + "ggml-base.bin",
                "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe", 147951465, Tier::Base},
      ModelSpec{ModelId::LargeV3TurboQ5_0, "large-v3-turbo-q5_0", "ggml-large-v3-turbo-q5_0.bin",
                base + "ggml-large-v3-turbo-q5_0.bin",
                "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2", 574041195, Tier::Turbo},
  };
  const char* file = environment::get(kCatalogVariable);
  if (file == nullptr || *file == '\0') return rows;
  auto text = read_text_file(file);
  // A failed read and a refused override end in the same warning. The built-in rows are returned
  // intact in both cases, because overrides apply completely or not at all.
  Status applied = text ? apply_catalog_overrides(rows, *text) : Status(text.error());
  if (!applied) std::cerr << "[local-stt] " << kCatalogVariable << " ignored: " << applied.error().text() << "\n";
  return rows;
}

Status apply_catalog_overrides(std::vector<ModelSpec>& rows, std::string_view text) {
  std::string reason;
  // A repeated key is an error here; otherwise one of the two values would be dropped silently.
  auto doc = try_parse_json(text, &reason, {.refuse_duplicate_keys = true});
  if (!doc) return Error(reason);
  if (!doc->is_object()) return Error("not a JSON object");
  // Changes go to a copy, so a fault in a later entry cannot leave the caller's rows half changed.
  std::vector<ModelSpec> next = rows;
  for (const auto& [key, fields] : doc->items()) {
    auto row = std::find_if(next.begin(), next.end(), [&](const ModelSpec& s) { return s.key == key; });
    if (row == next.end()) return Error("unknown model " + key);
    if (!fields.is_object()) return Error(key + ": not an object");
    for (const auto& [name, value] : fields.items()) {
      // Zero, negative or fractional sizes fall through to the error below, as do unknown names. A
      // size of zero would make an empty file count as installed.
      if (name == "size" && value.is_number_unsigned() && value.get<uint64_t>() > 0) {
        row->size = value.get<uint64_t>();
      } else if (name == "sha256" && value.is_string() && is_hex_digest(value.get<std::string>())) {
        row->sha256 = value.get<std::string>();
      } else {
        return Error(key + ": bad field " + name);
      }
    }
  }
  rows = std::move(next);
  return {};
}

std::optional<ModelSpec> find(const std::vector<ModelSpec>& catalog, std::string_view key) {
  for (const auto& s : catalog)
    if (s.key == key) return s;
  return std::nullopt;
}

// The reference points into `catalog`, so the vector must outlive it; do not pass a temporary. An
// absent id is a programming error and throws, while `find` returns none for an unknown key.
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
  // The `error_code` overloads turn a missing or unreadable file into "not installed" instead of
  // an exception. The contents are not hashed here.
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
  // An id without a row counts as not installed. An id returned from this function therefore has a
  // row in `catalog`, and `spec_of` on the same catalogue will find it.
  auto installed = [&](ModelId id) {
    for (const auto& s : catalog)
      if (s.id == id) return is_installed_at(dir, s);
    return false;
  };
  for (const auto& s : catalog)
    if (s.tier == recommended && installed(s.id)) return s.id;
  // Reached when the recommended tier has no installed file. With turbo recommended and only base
  // present, base is used; with base recommended and only turbo present, the next line picks
  // turbo.
  if (installed(ModelId::Base)) return ModelId::Base;
  if (installed(ModelId::LargeV3TurboQ5_0)) return ModelId::LargeV3TurboQ5_0;
  return std::nullopt;
}

}  // namespace sonvale::local_stt::models
