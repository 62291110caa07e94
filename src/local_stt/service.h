// `LocalStt`, the long-lived service of on-device speech to text: the
// models (status, choice, download, removal) and the engine, shared by the
// five local_stt commands. Created at start-up; creating it loads nothing
// and starts nothing.
//
// - Downloads are jobs keyed by the model's key; their registry's lock is
//   never held during a transfer, and an exception escaping while it is held
//   poisons it ("poisoned lock: another task failed inside").
// - At shutdown a running download is cancelled: it ends with "download
//   cancelled" and leaves no partial file.
// - `download` blocks for the whole transfer (run it as a task); the other
//   blocking calls (`transcribe_pcm`, `transcribe_file`, `remove`) belong on
//   the blocking pool. The engine serialises transcriptions itself.
// - Errors are plain texts: the ones quoted by the commands, or the
//   operating system's, the HTTP client's and whisper's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/jobs.h"
#include "core/json.h"
#include "core/result.h"
#include "local_stt/engine.h"
#include "local_stt/models.h"
#include "settings/config.h"

namespace sonvale::local_stt {

struct LocalSttOptions {
  // The catalogue, read on every use (so the download base follows its
  // environment variable).
  std::function<std::vector<models::ModelSpec>()> catalog = models::catalog;
  // Total memory in MiB (the tier rule's input).
  std::function<std::optional<uint64_t>()> total_ram_mb = models::total_ram_mb;
  // Whisper's threads per call, fixed; 0: the user's setting, read at each
  // call (see `engine::threads_for`).
  int engine_threads = 0;
  std::function<std::optional<int64_t>()> thread_setting = config::local_stt_threads;
  // Test hook: see `engine::EngineParams`.
  std::function<void(const engine::WhisperCall&)> on_whisper_call;
};

// The payload of "local-stt:progress".
struct Progress {
  std::string model;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  Json to_json() const;
};

class LocalStt {
 public:
  explicit LocalStt(LocalSttOptions options = {});

  // Cancels the running downloads at shutdown.
  void add_shutdown_step(ShutdownCoordinator& coordinator) { downloads_.add_shutdown_step(coordinator); }

  engine::SttEngine& engine() { return engine_; }
  std::vector<models::ModelSpec> catalog() const { return options_.catalog(); }
  models::Tier recommended_tier() const;

  // The model to transcribe with and its file: "local-stt:no-model" when
  // none is installed, or the models folder's error.
  Result<std::pair<models::ModelSpec, std::filesystem::path>> require_model() const;

  // The catalogue's model of that key, or "unknown model <key>".
  Result<models::ModelSpec> find_model(const std::string& key) const;

  // The LocalSttStatus record of the settings screen.
  Result<Json> status() const;

  // Fetches the model into the models folder through a ".part" file that is
  // hashed as it is written, and renames it into place only when the digest
  // matches. `on_progress` is called at most once per 1,000,000 bytes and
  // at the content length. A second download of the same model while one
  // runs fails at once with "already downloading".
  Status download(const models::ModelSpec& spec, const std::function<void(const Progress&)>& on_progress);

  // Unloads the engine, then deletes the model's file (a missing one is fine).
  Status remove(const models::ModelSpec& spec);

  // The live-caption job: raw 16-bit little-endian mono 16 kHz PCM.
  Result<std::vector<engine::Segment>> transcribe_pcm(std::string_view body, const std::optional<std::string>& language,
                                                      const models::ModelSpec& model, const std::filesystem::path& path);
  // The same with the model that `require_model` picks; its errors first.
  Result<std::vector<engine::Segment>> transcribe_pcm(std::string_view body,
                                                      const std::optional<std::string>& language);

  // The file job (file_job.h) with the model that `require_model` picks; its
  // errors first. `language_setting` is the settings' value ("auto", "en"…).
  Result<std::string> transcribe_file(const std::filesystem::path& input, std::string_view language_setting);

 private:
  Status download_verified(const models::ModelSpec& spec, const std::filesystem::path& dest,
                           const std::function<void(const Progress&)>& on_progress, std::stop_token stop);

  LocalSttOptions options_;
  engine::SttEngine engine_;
  JobRegistry downloads_;
};

}  // namespace sonvale::local_stt
