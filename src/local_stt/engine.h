// The on-device transcription engine over whisper.cpp, and the small text
// helpers of the transcription jobs.
//
// `SttEngine` keeps one model loaded between calls and runs one
// transcription at a time: its mutex is held for a whole call, loading
// included, so live windows, file chunks and an unload are served in turn.
// Each call gets a fresh whisper state. Calls block (run them on the
// blocking pool). An exception that escapes while the lock is held poisons
// the engine: from then on every call fails with
// "poisoned lock: another task failed inside".
#pragma once

#include <cstdint>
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

class SttEngine {
 public:
  // `threads`: whisper's threads per call; 0 means `decode_threads()`.
  explicit SttEngine(int threads = 0);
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

  const int threads_;
  Guarded<State> state_;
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

// The number of decoding threads: the hardware threads available, clamped to
// 2..8; 4 when unknown.
int decode_threads();

}  // namespace sonvale::local_stt::engine
