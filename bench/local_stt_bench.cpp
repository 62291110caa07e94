// On-device transcription: the file job against plain engine calls on the
// same audio (the ratio of the two is the job's own overhead: chunking,
// resampling, the 15-second overlaps and the stitching), and one 5-second
// live window; `transcribe_audio_local` against whisper.cpp's own
// command-line tool on the same model and audio; a live window on a quiet
// machine against the same window beside eight busy processes.
//
// The model of the first three is the tests' tiny random model, of the
// command-line comparison a generated one of the catalogue's "base" size and
// dimensions, unless SONVALE_BENCH_STT_MODEL names a real ggml file (for the
// comparison, a "ggml-base.bin"); the busy-machine bench runs the tiny model
// and the base-size one (generated, or that file) in turn.
// SONVALE_BENCH_STT_MINUTES sets the file job's length
// (default 30), SONVALE_BENCH_STT_CLI_MINUTES the length of the audio of
// the command-line comparison (default 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "audio/chunking.h"
#include "commands/local_stt.h"
#include "core/app.h"
#include "core/router.h"
#include "library/store_fixtures.h"
#include "local_stt/file_job.h"
#include "local_stt/service.h"
#include "support/router_call.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

extern char** environ;

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using local_stt::models::ModelId;
using Clock = std::chrono::steady_clock;

testing::TempHome& bench_home() {
  static testing::TempHome home;
  return home;
}

// A wavering vowel-like tone: a speech-like signal.
std::vector<int16_t> speechlike_pcm(double seconds, double rate) {
  std::vector<int16_t> pcm(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < pcm.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    double env = 0.5 + 0.5 * std::sin(2 * M_PI * 2.5 * t);
    pcm[i] = static_cast<int16_t>(9000 * env * std::sin(2 * M_PI * (150 + 40 * std::sin(t)) * t));
  }
  return pcm;
}

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v ? std::atof(v) : fallback;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Setup {
  testing::TempHome& home = bench_home();
  fs::path model;
  fs::path wav;
  std::vector<float> mono16k;  // the same audio as the engine hears it
  Setup() {
    const char* m = std::getenv("SONVALE_BENCH_STT_MODEL");
    model = m ? fs::path(m) : home.tmp() / "ggml-base.bin";
    if (!m) testing::write_tiny_whisper_model(model);
    const double seconds = 60.0 * env_number("SONVALE_BENCH_STT_MINUTES", 30);
    wav = home.tmp() / "long.wav";
    store_test::write_bytes(wav, store_test::wav_bytes({.rate = 48000}, store_test::pcm16(speechlike_pcm(seconds, 48000))));
    auto chunks = cloud_audio::wav_to_chunks(wav, home.tmp() / "plain", 600);
    for (const auto& c : *chunks) {
      auto s = local_stt::read_chunk_samples(c.path);
      mono16k.insert(mono16k.end(), s->begin(), s->end());
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_FileJob(benchmark::State& state) {
  auto& s = setup();
  local_stt::engine::SttEngine engine;
  for (auto _ : state) {
    auto text = local_stt::transcribe_file(s.wav, ModelId::Base, s.model, std::string("en"), engine);
    if (!text) state.SkipWithError(text.error().text().c_str());
  }
}
BENCHMARK(BM_FileJob)->Unit(benchmark::kSecond)->Iterations(1);

// The same audio in plain 600-second engine calls, no overlap: the baseline.
void BM_PlainEngineCalls(benchmark::State& state) {
  auto& s = setup();
  local_stt::engine::SttEngine engine;
  const size_t piece = 600 * 16000;
  for (auto _ : state) {
    for (size_t at = 0; at < s.mono16k.size(); at += piece) {
      std::span<const float> w(s.mono16k.data() + at, std::min(piece, s.mono16k.size() - at));
      auto r = engine.transcribe(ModelId::Base, s.model, w, std::string("en"), false);
      if (!r) state.SkipWithError(r.error().text().c_str());
    }
  }
}
BENCHMARK(BM_PlainEngineCalls)->Unit(benchmark::kSecond)->Iterations(1);

void BM_LiveWindow5s(benchmark::State& state) {
  auto& s = setup();
  local_stt::engine::SttEngine engine;
  std::span<const float> w(s.mono16k.data(), std::min<size_t>(5 * 16000, s.mono16k.size()));
  (void)engine.transcribe(ModelId::Base, s.model, w, std::nullopt, true);  // load once
  for (auto _ : state) {
    auto r = engine.transcribe(ModelId::Base, s.model, w, std::nullopt, true);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
}
BENCHMARK(BM_LiveWindow5s)->Unit(benchmark::kMillisecond);

// ---- against whisper.cpp's own tool, and under load: a base-sized model ----

struct BaseSetup {
  fs::path model;  // installed: in the models folder, of the catalogue's exact size
  fs::path wav;    // 16 kHz mono 16-bit, as both sides read it
  std::vector<float> window;  // 5 s for the live window
  std::string error;
  BaseSetup() {
    auto& home = bench_home();
    const auto spec = local_stt::models::catalog()[0];
    model = home.data_home() / "sonvale/stt/models" / spec.file;
    fs::create_directories(model.parent_path());
    if (const char* m = std::getenv("SONVALE_BENCH_STT_MODEL")) {
      fs::create_symlink(fs::absolute(m), model);
    } else {
      // Deeper than the tiny model: a stronger pulse keeps its decoder on
      // its one short segment per window.
      auto shape = testing::WhisperModelShape::base();
      shape.pulse = 400.0f;
      store_test::write_bytes(model, testing::generate_whisper_model(shape, 1, spec.size));
    }
    if (fs::file_size(model) != spec.size)
      error = "the model is not of the catalogue's size: " + std::to_string(fs::file_size(model));
    const double seconds = 60.0 * env_number("SONVALE_BENCH_STT_CLI_MINUTES", 2);
    auto pcm = speechlike_pcm(seconds, 16000);
    wav = home.tmp() / "talk-16k.wav";
    store_test::write_bytes(wav, store_test::wav_bytes({.rate = 16000}, store_test::pcm16(pcm)));
    for (size_t i = 0; i < std::min<size_t>(pcm.size(), 5 * 16000); ++i) window.push_back(pcm[i] / 32768.0f);
  }
};

BaseSetup& base_setup() {
  static BaseSetup s;
  return s;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The words of a transcript, however it is laid out.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs a program with its output thrown away; its exit status.
int run_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `transcribe_audio_local` through the router (a fresh service, so the model
// is loaded as the tool loads it) against whisper.cpp's command-line tool
// with the same model, audio, threads and decoding parameters (greedy,
// best of 1, no flash attention, non-speech tokens suppressed). Runs
// alternate so that a change in the machine's load hits both. Goal:
// `ratio` (ours over the tool's median) at most 1.08.
void BM_TranscribeAudioLocalVsWhisperCli(benchmark::State& state) {
#ifndef SONVALE_WHISPER_CLI
  state.SkipWithError("whisper.cpp's command-line tool is not configured");
  return;
#else
  const fs::path cli = SONVALE_WHISPER_CLI;
  if (!fs::exists(cli)) {
    state.SkipWithError("build it first: cmake --build build --target bench");
    return;
  }
  auto& s = base_setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int threads = local_stt::engine::default_threads();
  const fs::path out = bench_home().tmp() / "cli-out";
  const std::vector<std::string> argv = {cli.string(), "-m", s.model.string(), "-f", s.wav.string(), "-t",
                                         std::to_string(threads), "-l", "en", "-bs", "1", "-bo", "1", "-nfa", "-sns",
                                         "-np", "-otxt", "-of", out.string()};
  std::vector<double> ours, theirs;
  bool same_words = true;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      auto t0 = Clock::now();
      if (run_quiet(argv) != 0) {
        state.SkipWithError("whisper-cli failed");
        return;
      }
      theirs.push_back(seconds_since(t0));

      App app;
      Router router(app);
      app.state().manage(std::make_shared<local_stt::LocalStt>());
      commands::register_local_stt_commands(router);
      t0 = Clock::now();
      auto text = testing::call_command(router, "transcribe_audio_local",
                                        Json{{"filePath", s.wav.string()}, {"language", "en"}});
      ours.push_back(seconds_since(t0));
      if (!text) {
        state.SkipWithError(text.error().text().c_str());
        return;
      }
      same_words = same_words && words(text->get<std::string>()) ==
                                     words(store_test::read_bytes(fs::path(out.string() + ".txt")));
    }
  }
  state.counters["threads"] = threads;
  state.counters["cli_s"] = median(theirs);
  state.counters["local_s"] = median(ours);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["same_words"] = same_words;
#endif
}
BENCHMARK(BM_TranscribeAudioLocalVsWhisperCli)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Processes that spin until they are killed: a machine busy with other work.
class BusyMachine {
 public:
  explicit BusyMachine(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) asm volatile("" ::: "memory");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The tests' tiny model, whatever SONVALE_BENCH_STT_MODEL says, with the
// base setup's window.
struct TinySetup {
  fs::path model;
  TinySetup() {
    model = bench_home().tmp() / "tiny/ggml-base.bin";
    testing::write_tiny_whisper_model(model);
  }
};

TinySetup& tiny_setup() {
  static TinySetup s;
  return s;
}

// One 5-second live window (model loaded) on the machine as it is, then
// beside 8 busy processes started here; at most 5 windows or about 8 s per
// phase, so the busy phase stays short. `tiny` or `base` in the name picks
// the model (the tests' tiny one or the base-size one), the argument fixes
// the threads (0: the default, as the service runs it; 8: the clamp used
// before). Goal for the default threads, with either model: `ratio` (busy
// median over quiet median) at most 4.
void BM_LiveWindow5sQuietVsBusy(benchmark::State& state, bool base_size) {
  auto& s = base_setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const fs::path model = base_size ? s.model : tiny_setup().model;
  local_stt::engine::SttEngine engine(static_cast<int>(state.range(0)));
  auto once = [&] {
    auto t0 = Clock::now();
    auto r = engine.transcribe(ModelId::Base, model, s.window, std::nullopt, true);
    if (!r) state.SkipWithError(r.error().text().c_str());
    return seconds_since(t0);
  };
  auto phase = [&] {
    std::vector<double> t;
    const auto start = Clock::now();
    while (t.size() < 5 && (t.empty() || seconds_since(start) < 8)) t.push_back(once());
    return t;
  };
  once();  // loads the model
  std::vector<double> quiet, busy;
  for (auto _ : state) {
    quiet = phase();
    BusyMachine machine(8);
    busy = phase();
  }
  state.counters["threads"] = state.range(0) > 0 ? static_cast<double>(state.range(0)) : local_stt::engine::default_threads();
  state.counters["quiet_ms"] = 1000 * median(quiet);
  state.counters["busy_ms"] = 1000 * median(busy);
  state.counters["busy_windows"] = static_cast<double>(busy.size());
  state.counters["ratio"] = median(busy) / median(quiet);
}
BENCHMARK_CAPTURE(BM_LiveWindow5sQuietVsBusy, tiny, false)
    ->ArgName("threads")->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LiveWindow5sQuietVsBusy, base, true)
    ->ArgName("threads")->Arg(0)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace sonvale
