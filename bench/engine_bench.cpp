// The local model engine must never be what the user waits for:
// - unpacking the runtime's archive, against `tar --zstd -xf` of the same
//   file in the same run (the ratio of the two times should stay <= 1.2);
// - handling a long pull stream line by line, against plain
//   nlohmann::json::parse of the same lines (ratio of throughputs >= 0.8);
// - `engine_status` with a running runtime (p50 well under 5 ms).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ai/engine/local_engine.h"
#include "ai/sse.h"
#include "core/app.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace {

using namespace sonvale;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// About 300 MB of archive: files of incompressible bytes, as model runtimes'
// libraries mostly are.
struct BigArchive {
  testing::TempHome home;
  // Built from the home's root, so the home must be declared first.
  fs::path path = home.root() / "ollama-linux-amd64.tar.zst";

  // Writes 19 files of 16 MiB each, 304 MiB in all. Random bytes hardly compress, so the archive
  // stays about that size.
  BigArchive() {
    archive* a = archive_write_new();
    archive_write_add_filter_zstd(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    // The fixed seed gives the same file contents in every run, which keeps results comparable.
    std::mt19937_64 rng(7);
    std::string block(16 << 20, '\0');
    for (int i = 0; i < 19; ++i) {
      // Fills the block eight bytes at a time. Its size is a multiple of eight, so no tail is left
      // over, and each file gets fresh bytes.
      for (size_t j = 0; j + 8 <= block.size(); j += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
      archive_entry* e = archive_entry_new();
      std::string name = i == 0 ? "bin/ollama" : "lib/ollama/lib" + std::to_string(i) + ".so";
      archive_entry_set_pathname(e, name.c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      // The size goes into the tar header, so it has to be set before the header is written and
      // must match the data that follows.
      archive_entry_set_size(e, static_cast<la_int64_t>(block.size()));
      archive_write_header(a, e);
      archive_write_data(a, block.data(), block.size());
      archive_entry_free(e);
    }
    // Closing writes out what the compressor still holds and the end of the archive; the file is
    // complete only after this.
    archive_write_close(a);
    archive_write_free(a);
  }
  static BigArchive& get() {
    // Built on first use and shared by both unpacking benchmarks, so they read the same file. Each
    // calls this before its loop, which keeps the build out of the timings.
    static BigArchive one;
    return one;
  }
};

void BM_UnpackRuntimeArchive(benchmark::State& state) {
  auto& big = BigArchive::get();
  const fs::path dest = big.home.root() / "out";
  for (auto _ : state) {
    // Removing the previous output is not timed, and each pass unpacks into an empty folder.
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    auto st = ai::local_engine::unpack_archive(big.path, ai::local_engine::ArchiveKind::TarZst, dest);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
  // Counts the bytes of the compressed archive, as the tar benchmark does, so the two rates can be
  // compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(big.path)));
}
// Wall time is used here because the tar benchmark does its work in a child process, whose CPU
// time would not show up in this one.
BENCHMARK(BM_UnpackRuntimeArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarZstdXf(benchmark::State& state) {
  auto& big = BigArchive::get();
  const fs::path dest = big.home.root() / "out-tar";
  // The -C option needs an existing folder, so the loop creates it before each run. The time
  // includes starting the shell and tar.
  const std::string cmd = "tar --zstd -xf '" + big.path.string() + "' -C '" + dest.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(big.path)));
}
BENCHMARK(BM_TarZstdXf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A pull of a large model: progress lines for a few layers, as the runtime
// sends them, in network-sized pieces.
std::string pull_stream() {
  // Each of the five layers counts from 0 to 4,000,000,000 in steps of 200,000, which is 20,001
  // lines. With the first and last status lines that makes 100,007.
  std::string s = "{\"status\":\"pulling manifest\"}\n";
  for (int layer = 0; layer < 5; ++layer)
    for (uint64_t done = 0; done <= 4'000'000'000ull; done += 200'000)
      s += "{\"status\":\"pulling 6a0746a1ec1a" + std::to_string(layer) +
           "\",\"digest\":\"sha256:6a0746a1ec1aef3e7ec53868f220ff6e389f6f8ef87a01d77c96807de94ca2aa\",\"total\":4000000000,"
           "\"completed\":" +
           std::to_string(done) + "}\n";
  return s + "{\"status\":\"success\"}\n";
}

void BM_PullStreamLines(benchmark::State& state) {
  // Static, so the text is built once even if the library calls this function several times while
  // it settles on an iteration count.
  static const std::string stream = pull_stream();
  uint64_t events = 0;
  for (auto _ : state) {
    // A new buffer and outcome for each pass, so nothing carries over from the stream before.
    ai::sse::LineBuffer lines;
    ai::local_engine::PullOutcome outcome;
    std::vector<std::string> batch;
    for (size_t at = 0; at < stream.size(); at += 1400) {
      // Pieces end in the middle of lines, so the buffer holds an unfinished line until a later
      // piece completes it. The last piece may be shorter than 1400 bytes.
      lines.push(std::string_view(stream).substr(at, 1400), batch);
      for (const auto& l : batch)
        (void)ai::local_engine::handle_pull_line(l, "m", outcome, [&](const ai::EngineProgress& p) {
          // Gives the callback a visible effect, so its work is not dropped.
          events += p.downloaded != 0;
        });
    }
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PullStreamLines)->Unit(benchmark::kMillisecond);

void BM_PlainJsonParseLines(benchmark::State& state) {
  static const std::string stream = pull_stream();
  // The views point into the static text, so no line is copied. Splitting happens before the loop,
  // which leaves only parsing in the timing.
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < stream.size();) {
    // Every line of the stream ends in a newline, so the search always succeeds and the last step
    // lands exactly on the end.
    size_t nl = stream.find('\n', at);
    lines.push_back(std::string_view(stream).substr(at, nl - at));
    at = nl + 1;
  }
  for (auto _ : state) {
    size_t n = 0;
    for (auto l : lines) n += nlohmann::json::parse(l).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_PlainJsonParseLines)->Unit(benchmark::kMillisecond);

void BM_EngineStatusRunning(benchmark::State& state) {
  testing::TempHome home;
  testing::FakeHttpServer runtime;
  runtime.set_handler([](const testing::RecordedRequest&) {
    // Every request gets this same list of two models, whatever its path.
    return testing::FakeResponse::json(200, R"({"models":[{"name":"qwen2.5:3b","size":1900000000},{"name":"llama3.2:1b"}]})");
  });
  ai::LocalEngine::Params p;
  // Points the engine at the fake server's port, so it takes that server for a running runtime and
  // needs no real one.
  p.adoption_port = runtime.port();
  ai::LocalEngine engine(p);
  App app;
  if (!engine.start(app)) state.SkipWithError("no runtime");
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(engine.status());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // With 500 samples the median is index 250 and the 99th percentile index 495.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_EngineStatusRunning)->Iterations(500)->UseRealTime();

}  // namespace
