#include "local_stt/engine.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/text_util.h"
#include "whisper.h"

namespace sonvale::local_stt::engine {

namespace {

// whisper.cpp's workers (libgomp's) spin at each step of the graph before
// they sleep. With libgomp's default spin a window on a machine busy with
// other work stalls whenever a spinning worker holds a core another one
// needs; a short spin keeps the quiet window as fast and the busy one within
// a small multiple of it. libgomp reads the setting once, in a constructor of
// its own that runs after this earlier one; a value the user set is kept.
__attribute__((constructor(101))) void shorten_openmp_spin() { ::setenv("GOMP_SPINCOUNT", "10000", 0); }

// whisper.cpp reports why a call failed only through its log. While a call
// of this engine runs, the first error line logged on the calling thread is
// kept as that call's error text; everything else the library logs (its
// chatty load report included) is dropped.
thread_local std::optional<std::string>* t_error_sink = nullptr;

void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_ERROR || text == nullptr || t_error_sink == nullptr) return;
  if (!*t_error_sink) {
    std::string_view line = text::trim(text);
    if (!line.empty()) *t_error_sink = std::string(line);
  }
}

void install_log_hook() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

class ErrorCapture {
 public:
  ErrorCapture() { t_error_sink = &error_; }
  ~ErrorCapture() { t_error_sink = nullptr; }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;
  std::string text(std::string_view fallback) const { return error_ ? *error_ : std::string(fallback); }

 private:
  std::optional<std::string> error_;
};

struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

}  // namespace

void SttEngine::ContextDeleter::operator()(whisper_context* c) const { whisper_free(c); }

SttEngine::SttEngine(EngineParams params)
    : params_(std::move(params)), state_("poisoned lock: another task failed inside") {
  install_log_hook();
}
SttEngine::SttEngine(int threads)
    : SttEngine([threads] {
        EngineParams p;
        p.threads = threads;
        return p;
      }()) {}
SttEngine::~SttEngine() = default;

Json to_json(const Segment& s) {
  Json j = Json::object();
  j["start"] = s.start;
  j["end"] = s.end;
  j["text"] = s.text;
  return j;
}

Json to_json(const std::vector<Segment>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(to_json(s));
  return a;
}

unsigned hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

int threads_for(std::optional<int64_t> setting, unsigned hardware) {
  // More threads than cores only adds waiting: whisper's workers meet at
  // every step of the graph, and each step waits for the slowest of them.
  const int64_t cores = hardware == 0 ? 4 : static_cast<int64_t>(hardware);
  if (!setting || *setting < 1) return static_cast<int>(std::min<int64_t>(4, cores));
  return static_cast<int>(std::min(*setting, cores));
}

int default_threads() { return threads_for(std::nullopt, hardware_threads()); }

int SttEngine::threads_for_call() const {
  if (params_.threads > 0) return params_.threads;
  return threads_for(params_.thread_setting ? params_.thread_setting() : std::nullopt, hardware_threads());
}

Result<std::vector<Segment>> SttEngine::transcribe(models::ModelId model, const std::filesystem::path& model_path,
                                                   std::span<const float> samples,
                                                   const std::optional<std::string>& language, bool no_context) {
  // A code whisper does not know would decode with a wrong language token;
  // automatic detection is the better guess. (Asked before the error capture
  // starts: whisper logs an unknown code as an error.)
  std::string lang;
  if (language && language->find('\0') == std::string::npos && whisper_lang_id(language->c_str()) >= 0)
    lang = *language;
  // Read before the lock: a settings file is no reason to hold up the gate.
  const int threads = threads_for_call();

  return state_.with([&](State& st) -> Result<std::vector<Segment>> {
    ErrorCapture capture;
    if (!st.loaded || st.loaded->model != model) {
      const std::string& path = model_path.native();
      if (!text::is_valid_utf8(path) || path.find('\0') != std::string::npos) return Error("invalid model path");
      whisper_context_params cparams = whisper_context_default_params();
      cparams.use_gpu = true;
      cparams.flash_attn = false;
      cparams.gpu_device = 0;
      cparams.dtw_token_timestamps = false;
      whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), cparams);
      if (ctx == nullptr)
        return Error(fmt::format("could not load the speech model: {}", capture.text("the model could not be read")));
      st.loaded.reset();  // the old context goes before the new one is kept
      st.loaded = Loaded{std::unique_ptr<whisper_context, ContextDeleter>(ctx), model};
      ++st.loads;
    }
    whisper_context* ctx = st.loaded->context.get();
    // whisper gives nothing for less than 100 ms of audio, but only after
    // running language detection on it; skip straight to the answer.
    if (samples.size() < 1600) return std::vector<Segment>{};

    std::unique_ptr<whisper_state, StateDeleter> state(whisper_init_state(ctx));
    if (!state) return Error(capture.text("could not create a whisper state"));

    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.language = lang.empty() ? "auto" : lang.c_str();
    p.detect_language = false;
    p.no_context = no_context;
    p.translate = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_blank = true;
    p.suppress_nst = true;
    p.no_speech_thold = 0.6f;
    p.n_threads = threads;

    struct InWhisper {
      std::atomic<int>& n;
      int now;
      explicit InWhisper(std::atomic<int>& c) : n(c), now(++c) {}
      ~InWhisper() { --n; }
    } in_whisper(in_whisper_);
    if (params_.on_whisper_call) params_.on_whisper_call(WhisperCall{threads, in_whisper.now});
    int rc = whisper_full_with_state(ctx, state.get(), p, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) return Error(capture.text(fmt::format("whisper failed to transcribe (code {})", rc)));

    const int n = whisper_full_n_segments_from_state(state.get());
    std::vector<Segment> out;
    out.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
      const char* t = whisper_full_get_segment_text_from_state(state.get(), i);
      if (t == nullptr) return Error(capture.text("whisper gave no text for a segment"));
      out.push_back(Segment{static_cast<double>(whisper_full_get_segment_t0_from_state(state.get(), i)) / 100.0,
                            static_cast<double>(whisper_full_get_segment_t1_from_state(state.get(), i)) / 100.0,
                            text::utf8_lossy(t)});
    }
    return out;
  });
}

void SttEngine::unload() {
  (void)state_.with([](State& st) { st.loaded.reset(); });
}

std::optional<models::ModelId> SttEngine::loaded() const {
  auto model = state_.read([](const State& st) -> std::optional<models::ModelId> {
    if (!st.loaded) return std::nullopt;
    return st.loaded->model;
  });
  return model ? *model : std::nullopt;
}

uint64_t SttEngine::load_count() const {
  auto n = state_.read([](const State& st) { return st.loads; });
  return n ? *n : 0;
}

std::optional<std::string> whisper_language(std::string_view setting) {
  std::string_view s = text::trim(setting);
  if (auto cut = s.find_first_of("-_"); cut != std::string_view::npos) s = s.substr(0, cut);
  if (s.size() < 2 || s.size() > 3) return std::nullopt;
  return text::ascii_lower(s);
}

namespace {

bool is_marker(std::string_view t) {
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return true;
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') return true;
  return t.size() >= 3 && t.front() == '*' && t.back() == '*';
}

}  // namespace

std::string format_segments(const std::vector<Segment>& segments, double gap) {
  std::string out;
  std::optional<double> last_end;
  for (const auto& s : segments) {
    std::string_view t = text::trim(s.text);
    if (t.empty() || is_marker(t)) continue;
    if (last_end) out += (s.start - *last_end > gap) ? "\n\n" : " ";
    out += t;
    last_end = s.end;
  }
  return out;
}

std::vector<int16_t> pcm_from_le_bytes(std::string_view bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto lo = static_cast<uint8_t>(bytes[2 * i]);
    auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

}  // namespace sonvale::local_stt::engine
