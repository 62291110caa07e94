// The one manager of the local model runtime for the whole program.
//
// It makes sure that a runtime answers on 127.0.0.1, either by adopting a
// service on the runtime's standard port (SONVALE_OLLAMA_PORT, default 11434)
// or by launching its own copy as a child on a free port, and it installs
// that copy, pulls, deletes, warms up and measures models, and answers one
// short completion for the title suggestion.
//
// - State (port, own child, current model) sits behind one lock that is held
//   only for short reads and writes, never across a request or a wait.
// - `start` is serialised: overlapping starts share one runtime. Installs
//   are serialised too: the second waits, then finds the executable.
// - The own runtime is forked from the engine's spawner thread with a death
//   signal, gets /dev/null as input, and its output is relayed to standard
//   error as "[ollama] " lines. A child that died on its own is noticed by
//   `status` and `start`. `stop` unloads the models, then SIGTERM, 5 s, then
//   SIGKILL, and reaps; an adopted service is never stopped.
// - Install and pull are jobs of the engine's job registry, cancelled by the
//   shutdown's job step.
// - Errors are plain texts, returned to the page unchanged.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/files.h"
#include "ai/engine/registry.h"
#include "ai/engine/resources.h"
#include "core/child_process.h"
#include "core/guarded.h"
#include "core/jobs.h"
#include "core/json.h"
#include "core/result.h"

namespace sonvale {
class App;
class Events;
class ShutdownCoordinator;
}  // namespace sonvale

namespace sonvale::ai {

// Payload of "engine:progress" (kind "engine") and "engine:model-progress"
// (kind "model").
struct EngineProgress {
  std::string kind;
  std::string label;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  Json to_json() const;  // {"kind","label","downloaded","total"}
};

struct InstalledModel {
  std::string name;
  uint64_t size_bytes = 0;
  std::optional<std::string> modified_at;
  Json to_json() const;  // {"name","sizeBytes","modifiedAt"}
};

struct BenchmarkResult {
  std::string model;
  uint64_t first_token_ms = 0;
  uint64_t total_ms = 0;
  uint32_t token_count = 0;
  float tokens_per_sec = 0;
  std::string output;
  Json to_json() const;
};

struct RuntimeInfo {
  uint16_t port = 0;
  std::optional<std::string> model;
  bool on_gpu = false;
  std::string gpu_mode;
  uint8_t gpu_percent = 0;
  std::string diagnostic;
  uint64_t size_vram = 0;
  uint64_t size = 0;
  Json to_json() const;
};

namespace local_engine {

// Talks to a runtime on 127.0.0.1:<port>; none of these fails.
std::optional<uint16_t> system_service_port(uint16_t adoption_port);
std::vector<InstalledModel> list_models_detailed(uint16_t port);
std::vector<std::string> list_models(uint16_t port);
void unload_loaded_models(uint16_t port);

// Whether a socket listening on TCP `port` is held by a process of the
// process group `group`, from /proc; none when /proc cannot tell. A runtime
// we launched is only ready once its own socket answers: between choosing a
// free port and the runtime's bind, another program can take that port.
std::optional<bool> port_listened_by_group(uint16_t port, pid_t group);

// The runtime's streamed lines, for the pull and the benchmark. A handler
// that returns an error ends the stream with it.
struct PullOutcome {
  std::optional<std::string> last_status;
};
// Handles one line of a pull stream (with or without its line feed). An
// "error" line is an error; a line that does not read is skipped.
Status handle_pull_line(std::string_view line, const std::string& model, PullOutcome& outcome,
                        const std::function<void(const EngineProgress&)>& emit);
// Whether the listing holds the requested model: the same name, or the name
// with ":latest" when the request has no tag.
bool model_listed(const std::vector<std::string>& names, const std::string& model);

// Benchmark arithmetic from the measured instants.
BenchmarkResult benchmark_result(std::string model, std::optional<uint64_t> first_ms, uint64_t total_ms,
                                 uint32_t count, std::string output);
// The report for one /api/ps listing; `current` is the engine's model.
RuntimeInfo runtime_info_from(uint16_t port, const Json& ps, const std::optional<std::string>& current,
                              const resources::SystemInfo& sys);

// "amd64" for x86_64, "arm64" for aarch64, else
// "no Ollama build for this processor: {}".
Result<std::string> linux_arch(std::string_view machine);

enum class ArchiveKind { TarZst, Tgz };
std::string_view kind_text(ArchiveKind k);  // "tar.zst" or "tgz"

struct ReleaseAsset {
  std::string url;
  std::string digest;  // the hex after "sha256:"
  ArchiveKind kind = ArchiveKind::TarZst;
};
// ollama-linux-<arch>.tar.zst, else .tgz, with its published SHA-256.
Result<ReleaseAsset> pick_release_asset(const Json& release, const std::string& arch);

// The runtime gets the program's environment without the program's own
// settings (SONVALE_*, ORVESSA_*) and without anything that carries a key,
// token, secret or password (*_API_KEY, *_TOKEN, *_SECRET, *_PASSWORD; names
// compared ignoring ASCII case). The rest, the graphics drivers' and the
// runtime's own variables among it, passes.
bool withheld_from_runtime(std::string_view name);
// The names of the process's variables that `withheld_from_runtime` holds back.
std::vector<std::string> withheld_variables();

struct UnpackLimits {
  uint64_t entries = 100000;
  uint64_t bytes = 16ull << 30;
};
// Unpacks into `dest` (which must exist and be empty). Refuses absolute
// paths, "..", links that are absolute or climb out, hard links except to
// earlier entries, devices, FIFOs, writes through links, and archives above
// the limits ("Ollama archive too large"). A link climbs out when it leads
// out of `dest` as the kernel would follow it, through the tree's other links.
Status unpack_archive(const std::filesystem::path& archive, ArchiveKind kind, const std::filesystem::path& dest,
                      UnpackLimits limits = {});
// Whether every symbolic link below `root`, followed component by component
// through the tree's own links, stays inside `root`. An unreadable tree
// counts as leaving it.
bool links_stay_inside(const std::filesystem::path& root);

}  // namespace local_engine

class LocalEngine {
 public:
  struct Params {
    uint16_t adoption_port = 11434;
    std::string github_api_base = "https://api.github.com";
    std::vector<std::filesystem::path> system_places;
    std::string machine;  // empty: the processor uname reports
    uint16_t own_port = 0;  // where our own runtime listens; 0: a free loopback port
    int ready_tries = 60;
    std::chrono::milliseconds ready_timeout{500};
    std::chrono::milliseconds ready_pause{250};
    std::chrono::milliseconds stop_grace{5000};
    std::chrono::milliseconds stall_timeout{120000};  // download and pull: longest wait without a byte
    registry::Registry::Params registry = registry::Registry::default_params();
  };
  // From the environment: SONVALE_OLLAMA_PORT, SONVALE_GITHUB_API_BASE,
  // SONVALE_OLLAMA_SYSTEM_PATHS, SONVALE_OLLAMA_LIBRARY_BASE.
  static Params default_params();

  explicit LocalEngine(Params params = default_params());
  ~LocalEngine();
  LocalEngine(const LocalEngine&) = delete;
  LocalEngine& operator=(const LocalEngine&) = delete;

  Result<uint16_t> start(App& app);
  void stop();
  Json status();
  Result<std::vector<InstalledModel>> installed_models(App& app);
  std::optional<uint16_t> port() const;
  void set_current_model(std::string model);

  Status install(App& app);
  Status pull_model(App& app, const std::string& model);
  Status delete_model(App& app, const std::string& model);
  Status warmup(const std::string& model);
  Result<std::string> complete(const std::string& model, const std::string& prompt);
  Result<BenchmarkResult> benchmark(App& app, const std::string& model);
  Result<RuntimeInfo> runtime_info();

  resources::SystemInfo system_info() { return memory_.system_info(); }
  // The model library's base address the registry fetches from (the page names its host).
  const std::string& library_base() const { return params_.registry.library_base; }
  Result<std::vector<registry::RankedRegistryEntry>> ranked_registry(std::optional<uint32_t> vram_override_mb,
                                                                     bool force_refresh);

  // The jobs' step (cancel install and pull) and the engine's own (stop).
  void add_shutdown_steps(ShutdownCoordinator& coordinator);

 private:
  class OutputRelay;
  struct OwnRuntime;
  struct Inner {
    std::shared_ptr<OwnRuntime> child;
    std::optional<uint16_t> port;
    std::optional<std::string> current_model;
  };

  Result<uint16_t> known_port_or_start(App& app);
  std::optional<uint16_t> live_port();
  Status download_and_extract(App& app, const local_engine::ReleaseAsset& asset, const std::filesystem::path& dest,
                              std::stop_token stop);
  Result<local_engine::ReleaseAsset> release_asset();

  Params params_;
  local_engine::SystemInstall system_;
  resources::MemorySnapshot memory_;
  registry::Registry registry_;
  JobRegistry jobs_;
  ChildLauncher spawner_;
  std::mutex start_mu_;
  std::mutex install_mu_;
  Guarded<Inner> inner_{"engine state poisoned"};
};

}  // namespace sonvale::ai
