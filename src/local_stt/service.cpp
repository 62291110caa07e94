/*
 * Ties the engine, the model catalogue and the download registry together behind one object. A
 * transcription first resolves a model and its path from disk, then hands both to the shared
 * engine, which loads the file when needed. A download registers under the model's key, streams
 * into a partial file while hashing it, and takes the final name only after the digest matches.
 * Removal empties the engine before it deletes the file. Model choice is repeated for each
 * request, so a finished download or a removal takes effect on the next one.
 */
#include "local_stt/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/text_util.h"
#include "core/unique_fd.h"
#include "local_stt/file_job.h"

namespace sonvale::local_stt {

namespace fs = std::filesystem;
using models::ModelSpec;

namespace {

constexpr uint64_t kProgressStep = 1000000;
const char* const kCancelled = "download cancelled";

JobRegistry::Params download_jobs() {
  auto p = JobRegistry::default_params();
  p.poisoned_text = "poisoned lock: another task failed inside";
  p.already_running_text = "already downloading";
  p.cancelled_text = kCancelled;
  // Nothing cancels a download by its key, only the shutdown.
  p.remembered_cancels = 0;
  return p;
}

struct EvpDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Error write_error(const std::string& text) { return Error(fmt::format("could not write the model: {}", text)); }
Error download_error(const std::string& text) { return Error(fmt::format("download failed: {}", text)); }

// Deletes the partial file unless it has been handed on (renamed).
class PartFile {
 public:
  explicit PartFile(fs::path p) : path_(std::move(p)) {}
  ~PartFile() {
    // Covers each early return between opening the file and `keep()`, a checksum mismatch
    // included.
    if (armed_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  void keep() { armed_ = false; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool armed_ = true;
};

}  // namespace

Json Progress::to_json() const {
  Json j = Json::object();
  j["model"] = model;
  j["downloaded"] = downloaded;
  j["total"] = total;
  return j;
}

LocalStt::LocalStt(LocalSttOptions options)
    : options_(std::move(options)),
      engine_(engine::EngineParams{.threads = options_.engine_threads,
                                   .thread_setting = options_.thread_setting,
                                   .on_whisper_call = options_.on_whisper_call}),
      downloads_(download_jobs()) {}

models::Tier LocalStt::recommended_tier() const { return models::recommended_tier(options_.total_ram_mb()); }

Result<std::pair<ModelSpec, fs::path>> LocalStt::require_model() const {
  auto dir = models::models_dir();
  if (!dir) return dir.error();
  auto cat = catalog();
  auto id = models::choose_model(*dir, cat, recommended_tier());
  if (!id) return Error("local-stt:no-model");
  const auto& spec = models::spec_of(cat, *id);
  // `spec` refers into the local `cat`; the pair copies it, so the result stays valid after
  // return.
  return std::make_pair(spec, *dir / spec.file);
}

Result<ModelSpec> LocalStt::find_model(const std::string& key) const {
  auto spec = models::find(catalog(), key);
  if (!spec) return Error(fmt::format("unknown model {}", key));
  return *spec;
}

Result<Json> LocalStt::status() const {
  auto dir = models::models_dir();
  if (!dir) return dir.error();
  const auto tier = recommended_tier();
  auto busy = downloads_.running();
  if (!busy) return busy.error();
  // One catalogue serves both the list and the active model. Reading it again for the second could
  // give a row that does not match the first.
  auto cat = catalog();
  Json list = Json::array();
  for (const auto& s : cat) {
    Json m = Json::object();
    m["key"] = s.key;
    m["sizeBytes"] = s.size;
    m["installed"] = models::is_installed_at(*dir, s);
    m["recommended"] = s.tier == tier;
    m["downloading"] = std::find(busy->begin(), busy->end(), s.key) != busy->end();
    list.push_back(std::move(m));
  }
  auto active = models::choose_model(*dir, cat, tier);
  Json out = Json::object();
  out["engineAvailable"] = true;
  out["tier"] = models::tier_name(tier);
  out["models"] = std::move(list);
  out["activeModel"] = active ? Json(models::spec_of(cat, *active).key) : Json(nullptr);
  return out;
}

Status LocalStt::download(const ModelSpec& spec, const std::function<void(const Progress&)>& on_progress) {
  // Refusing a second job for the same key keeps two downloads from writing the same partial file.
  // `job` stays in scope until the transfer has returned, and its stop token is what interrupts
  // it.
  auto job = downloads_.start(spec.key, JobRegistry::IfRunning::Refuse);
  if (!job) return job.error();
  auto dir = models::models_dir();
  if (!dir) return dir.error();
  return download_verified(spec, *dir / spec.file, on_progress, job->stop_token());
}

Status LocalStt::download_verified(const ModelSpec& spec, const fs::path& dest,
                                   const std::function<void(const Progress&)>& on_progress, std::stop_token stop) {
  http::Request req;
  req.url = spec.url;
  // The transfer polls this callback; a stop then shows up as an `Interrupted` failure, which
  // `failed` turns into the cancel text.
  http::Transfer t(std::move(req), [stop] { return stop.stop_requested(); });
  auto failed = [&] {
    if (t.failure() && t.failure()->kind == http::Failure::Kind::Interrupted) return Error(kCancelled);
    if (t.failure() && t.failure()->host_unreachable)
      std::cerr << fmt::format("[local-stt] offline? {} ({} bytes) can be placed by hand in {}\n", spec.file, spec.size,
                               text::path_text(dest.parent_path()));
    return download_error(t.failure() ? t.failure()->message : "no response");
  };
  if (!t.start()) return failed();
  // Checked before the partial file is opened, so the body of an error page is not written to
  // disk.
  if (t.status() < 200 || t.status() > 299) return download_error("HTTP " + http::status_text(t.status()));

  uint64_t content_length = 0;
  if (auto cl = t.header("content-length")) {
    try {
      // `stoull` throws on text without a leading number and on overflow. Both count as an unknown
      // length, and the total shown then falls back to the catalogue size, 147951465 for the
      // built-in base row.
      content_length = std::stoull(*cl);
    } catch (...) {
      content_length = 0;
    }
  }
  const uint64_t total = content_length != 0 ? content_length : spec.size;

  fs::path part_path = dest;
  // "ggml-base.bin" becomes "ggml-base.part" in the same folder, so the later rename stays within
  // one directory. A leftover from an earlier run is truncated by the open.
  part_path.replace_extension("part");
  UniqueFd fd(::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return write_error(fs_util::errno_text(errno));
  // Created after the open succeeded, so a failed open deletes nothing. It is destroyed before
  // `fd`; unlinking a file that is still open is allowed on POSIX systems.
  PartFile part(part_path);

  std::unique_ptr<EVP_MD_CTX, EvpDeleter> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Error("SHA-256 is not available");

  uint64_t downloaded = 0, reported = 0;
  std::string piece;
  while (t.next_chunk(piece)) {
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
    if (auto st = fs_util::write_all(fd.get(), piece); !st) return write_error(st.error().text());
    downloaded += piece.size();
    // With pieces of 400000 bytes the first report comes at 1200000 and the next at 2400000.
    // Reaching the announced length forces a report even when less than a step has been added, so
    // the display can arrive at its total.
    if (downloaded == content_length || downloaded - reported >= kProgressStep) {
      reported = downloaded;
      if (on_progress) {
        try {
          on_progress(Progress{spec.key, downloaded, total});
        } catch (...) {
          // A progress report that cannot be sent does not stop the download.
        }
      }
    }
  }
  // `next_chunk` returns false both at the end and on a failure, so this must be asked before the
  // data is treated as complete.
  if (t.failure()) return failed();
  // Flushed before the rename, so that a power cut does not leave the final name on data that had
  // not reached the disk.
  if (::fsync(fd.get()) != 0) return write_error(fs_util::errno_text(errno));

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &md_len);
  std::string got;
  for (unsigned i = 0; i < md_len; ++i) got += fmt::format("{:02x}", md[i]);
  // The digest above is built in lower case, while an override may supply capitals.
  if (got != text::ascii_lower(spec.sha256))
    return Error(fmt::format("model checksum mismatch (expected {}, got {}); the file was discarded", spec.sha256, got));

  // `release` gives up ownership first, so the descriptor is not closed twice. Closing can still
  // report a write error; the partial file is then removed, as `keep()` has not run.
  if (::close(fd.release()) != 0) return write_error(fs_util::errno_text(errno));
  // From here on a failure leaves the verified partial file for inspection.
  part.keep();
  // Replaces an existing model in one step: whoever opens the path gets the old file or the new
  // one, not a mixture.
  if (::rename(part_path.c_str(), dest.c_str()) != 0) return write_error(fs_util::errno_text(errno));
  return {};
}

Status LocalStt::remove(const ModelSpec& spec) {
  // Waits for a running transcription and drops the loaded model, whichever one it is. Without
  // this the engine could go on using a model whose file is gone.
  engine_.unload();
  auto dir = models::models_dir();
  if (!dir) return dir.error();
  // A file that is already missing counts as removed, so the call can be repeated.
  if (::unlink((*dir / spec.file).c_str()) != 0 && errno != ENOENT) return Error(fs_util::errno_text(errno));
  return {};
}

Result<std::vector<engine::Segment>> LocalStt::transcribe_pcm(std::string_view body,
                                                              const std::optional<std::string>& language,
                                                              const ModelSpec& model, const fs::path& path) {
  auto pcm = engine::pcm_from_le_bytes(body);
  std::vector<float> samples(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = static_cast<float>(pcm[i]) / 32768.0f;
  // Text from earlier in the call is not used as a prompt here, unlike in the file job, which
  // passes false.
  return engine_.transcribe(model.id, path, samples, language, /*no_context=*/true);
}

Result<std::vector<engine::Segment>> LocalStt::transcribe_pcm(std::string_view body,
                                                              const std::optional<std::string>& language) {
  // Picks the model anew for each body of samples; a caller that must stay on one model uses the
  // overload above.
  auto model = require_model();
  if (!model) return model.error();
  return transcribe_pcm(body, language, model->first, model->second);
}

Result<std::string> LocalStt::transcribe_file(const fs::path& input, std::string_view language_setting) {
  auto model = require_model();
  if (!model) return model.error();
  // The qualification is needed: inside the class the plain name finds this member, not the free
  // function. The setting is reduced to a whisper code here ("es-ES" to "es"), whereas
  // `transcribe_pcm` passes its language on unchanged.
  return local_stt::transcribe_file(input, model->first.id, model->second, engine::whisper_language(language_setting),
                                    engine_);
}

}  // namespace sonvale::local_stt
