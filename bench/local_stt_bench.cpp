// On-device transcription: the file job against plain engine calls on the
// same audio (the ratio of the two is the job's own overhead: chunking,
// resampling, the 15-second overlaps and the stitching), and one 5-second
// live window.
//
// The model is the tests' tiny random model unless SONVALE_BENCH_STT_MODEL
// names a real ggml file; SONVALE_BENCH_STT_MINUTES sets the file's length
// (default 30).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "audio/chunking.h"
#include "library/store_fixtures.h"
#include "local_stt/file_job.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using local_stt::models::ModelId;

struct Setup {
  testing::TempHome home;
  fs::path model;
  fs::path wav;
  std::vector<float> mono16k;  // the same audio as the engine hears it
  Setup() {
    const char* m = std::getenv("SONVALE_BENCH_STT_MODEL");
    model = m ? fs::path(m) : home.tmp() / "ggml-base.bin";
    if (!m) testing::write_tiny_whisper_model(model);
    const char* mins = std::getenv("SONVALE_BENCH_STT_MINUTES");
    const double seconds = 60.0 * (mins ? std::atof(mins) : 30.0);
    // 48 kHz mono 16-bit: a wavering vowel-like tone, a speech-like signal.
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * 48000));
    for (size_t i = 0; i < pcm.size(); ++i) {
      double t = static_cast<double>(i) / 48000.0;
      double env = 0.5 + 0.5 * std::sin(2 * M_PI * 2.5 * t);
      pcm[i] = static_cast<int16_t>(9000 * env * std::sin(2 * M_PI * (150 + 40 * std::sin(t)) * t));
    }
    wav = home.tmp() / "long.wav";
    store_test::write_bytes(wav, store_test::wav_bytes({.rate = 48000}, store_test::pcm16(pcm)));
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

}  // namespace
}  // namespace sonvale
