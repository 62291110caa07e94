// The on-device speech models: the catalogue of the two downloadable ggml
// files, the folder they live in, when one counts as installed and which one
// this machine should use. Nothing here is cached: installation is judged
// from the file system and the tier from the memory figure on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace sonvale::local_stt::models {

namespace fs = std::filesystem;

enum class ModelId { Base, LargeV3TurboQ5_0 };
enum class Tier { Base, Turbo };

// "base" or "turbo".
std::string_view tier_name(Tier t);

struct ModelSpec {
  ModelId id;
  std::string key;     // "base", "large-v3-turbo-q5_0"
  std::string file;    // "ggml-base.bin", ...
  std::string url;     // where the file is downloaded from
  std::string sha256;  // 64 lower-case hexadecimal characters
  uint64_t size = 0;   // bytes; installed means exactly this size
  Tier tier = Tier::Base;
};

// The public model hub's folder of the whisper.cpp model files. The
// environment variable SONVALE_STT_MODEL_BASE replaces it (a mirror, or a
// fake server in tests); it is read on every call.
std::string download_base();

// The two rows, base first, with addresses under `download_base()`. When the
// environment variable SONVALE_STT_CATALOG names a file, its overrides apply
// (below); it is read on every call, and a file that cannot be used is
// ignored with a warning line on standard error.
std::vector<ModelSpec> catalog();

// Lets tests install small model files: `text` is a JSON object
// {"<key>": {"size": <bytes>, "sha256": "<hex>"}} whose fields replace the
// named rows' (either field may be left out). File names and addresses stay
// the built-in ones. Errors name the first fault; `rows` is then unchanged.
Status apply_catalog_overrides(std::vector<ModelSpec>& rows, std::string_view text);

// The row whose key is exactly `key`.
std::optional<ModelSpec> find(const std::vector<ModelSpec>& catalog, std::string_view key);
const ModelSpec& spec_of(const std::vector<ModelSpec>& catalog, ModelId id);

// <application-support>/sonvale/stt/models, created with missing parents.
// "no data dir" when the application-support folder is unknown.
Result<fs::path> models_dir();

// The model's file exists and has exactly the catalogue size.
bool is_installed_at(const fs::path& dir, const ModelSpec& spec);

// Total memory in MiB from /proc/meminfo, or none when it cannot be read.
std::optional<uint64_t> total_ram_mb();

// Turbo from 16384 MiB of memory on, base below (and when unknown).
Tier recommended_tier(std::optional<uint64_t> total_ram_mb);

// The model transcription would use in `dir`: the recommended tier's model
// when installed, else base, else turbo; none when nothing is installed.
std::optional<ModelId> choose_model(const fs::path& dir, const std::vector<ModelSpec>& catalog, Tier recommended);

}  // namespace sonvale::local_stt::models
