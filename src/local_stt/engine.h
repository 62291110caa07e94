// The on-device transcription engine over whisper.cpp, and the small text
// helpers of the transcription jobs.
//
// `SttEngine` keeps one model loaded between calls and runs one
// transcription at a time: its mutex is held for a whole call, loading
// included, so live windows, file chunks and an unload are served in turn.
// That mutex is also what keeps whisper's thread pools apart: whisper's
// workers wait for each other at every step, so two calls sharing the cores
// would each crawl; the one engine of the process (owned by `LocalStt`)
// is the gate every caller, file job and live window alike, goes through.
// Each call gets a fresh whisper state. Calls block (run them on the
// blocking pool). An exception that escapes while the lock is held poisons
// the engine: from then on every call fails with
// "poisoned lock: another task failed inside".
//
// Threads per call: the user's setting, read at the start of every call,
// else `default_threads()` (see `threads_for`).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "local_stt/models.h"

struct whisper_context;

namespace sonvale::local_stt::engine {

struct Segment {
  double start = 0;  // seconds from the start of the audio given
  double end = 0;
  std::string text;  // as decoded (valid UTF-8), untrimmed
};

Json to_json(const Segment& s);
Json to_json(const std::vector<Segment>& v);

// What one whisper call is given, as reported to `on_whisper_call`.
struct WhisperCall {
  int threads = 0;     // whisper's threads for this call
  int concurrent = 0;  // calls of this engine inside whisper now, this one included
};

struct EngineParams {
  // Threads per call, fixed; 0: from `thread_setting` at each call.
  int threads = 0;
  // The user's thread count (`config::local_stt_threads`), or none.
  std::function<std::optional<int64_t>()> thread_setting;
  // Test hook, called under the engine's lock just before whisper runs.
  std::function<void(const WhisperCall&)> on_whisper_call;
};

class SttEngine {
 public:
  explicit SttEngine(EngineParams params = {});
  // A fixed number of threads per call (0: the default).
  explicit SttEngine(int threads);
  ~SttEngine();
  SttEngine(const SttEngine&) = delete;
  SttEngine& operator=(const SttEngine&) = delete;

  // Transcribes mono 16 kHz samples. Loads `model_path` when no model or
  // another one is loaded, and keeps it loaded afterwards. A language that
  // whisper does not know is treated as none (automatic detection).
  // `no_context`: text decoded earlier in this call is not used as a prompt.
  Result<std::vector<Segment>> transcribe(models::ModelId model, const std::filesystem::path& model_path,
                                          std::span<const float> samples, const std::optional<std::string>& language,
                                          bool no_context);

  // Drops the loaded model, waiting for a running transcription.
  void unload();

  // The model loaded now, if any (for tests and diagnostics).
  std::optional<models::ModelId> loaded() const;
  // How many times a model file was loaded since start-up.
  uint64_t load_count() const;

 private:
  struct ContextDeleter {
    void operator()(whisper_context* c) const;
  };
  struct Loaded {
    std::unique_ptr<whisper_context, ContextDeleter> context;
    models::ModelId model;
  };

  struct State {
    std::optional<Loaded> loaded;
    uint64_t loads = 0;
  };

  int threads_for_call() const;

  const EngineParams params_;
  Guarded<State> state_;
  std::atomic<int> in_whisper_{0};
};

// A user's language setting ("es-ES", " EN_us ") as a whisper code of two or
// three bytes ("es", "en"), or none (automatic detection).
std::optional<std::string> whisper_language(std::string_view setting);

// The segments as readable text: each trimmed; empty texts and non-speech
// markers ("[MUSIC]", "(applause)", "*laughs*") dropped; joined with a
// blank, or with a blank line where the pause before a segment exceeds `gap`.
std::string format_segments(const std::vector<Segment>& segments, double gap);

// Signed 16-bit little-endian samples; a trailing odd byte is ignored.
std::vector<int16_t> pcm_from_le_bytes(std::string_view bytes);

// The hardware threads this process may run on (its CPU affinity), or 0
// when unknown.
unsigned hardware_threads();

// whisper's threads for one call. `setting`: the user's count, kept from 1
// up to the hardware threads (a larger one is cut to them); none, zero or a
// negative count gives the default: 4 (whisper.cpp's own choice), fewer
// where the hardware has fewer. Unknown hardware (0) counts as 4 threads.
int threads_for(std::optional<int64_t> setting, unsigned hardware);

// `threads_for` without a setting on this machine.
int default_threads();

}  // namespace sonvale::local_stt::engine
