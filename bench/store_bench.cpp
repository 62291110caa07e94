// Recording store benchmarks: waveform peaks of a long recording and the
// library listing of a large library. HOME and the XDG folders point into a
// scratch folder for the whole run; the real home is never touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/server.h"
#include "commands/recordings.h"
#include "core/app.h"
#include "core/router.h"
#include "core/runtime.h"
#include "core/time_util.h"
#include "library/db.h"
#include "library/recording_sessions.h"
#include "library/recordings.h"
#include "library/recordings_listing.h"
#include "library/wav.h"
#include "settings/paths.h"
#include "support/bridge_client.h"

namespace {

namespace fs = std::filesystem;
using namespace sonvale;

// Never destroyed: the clean-up at exit still needs it.
const fs::path& scratch_home() {
  static const fs::path* home = [] {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/sonvale-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    auto* h = new fs::path(tmpl);
    ::setenv("HOME", h->c_str(), 1);
    ::setenv("XDG_DATA_HOME", (*h / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (*h / ".config").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_home(), ec);
    });
    return h;
  }();
  return *home;
}

// Two hours of 48 kHz mono 16-bit audio (about 691 MB), written once.
const fs::path& long_wav() {
  static fs::path path = [] {
    fs::path p = scratch_home() / "long.wav";
    const uint32_t frames = 2u * 3600u * 48000u;
    auto h = canonical_wav_header(48000, 1, frames * 2);
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(h.data()), h.size());
    std::vector<int16_t> block(1 << 16);
    uint32_t x = 12345;
    for (uint32_t done = 0; done < frames;) {
      uint32_t n = std::min<uint32_t>(block.size(), frames - done);
      for (uint32_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        block[i] = static_cast<int16_t>(x >> 16);
      }
      f.write(reinterpret_cast<const char*>(block.data()), n * 2);
      done += n;
    }
    f.close();
    // On disk before any measurement: otherwise its writeback lands on
    // whichever timed run first waits for the disk.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) std::abort();
    ::close(fd);
    return p;
  }();
  return path;
}

// The baseline: the same file read by `cat` into /dev/null.
void BM_CatLongWav(benchmark::State& state) {
  const auto& p = long_wav();
  const std::string cmd = "cat '" + p.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p)));
}
BENCHMARK(BM_CatLongWav)->Unit(benchmark::kMillisecond)->UseRealTime();

// Wall time and processor time spent in some runs of one kind of work.
// The processor time is this process's (RUSAGE_SELF) or its waited-for
// children's (RUSAGE_CHILDREN): on a loaded machine whose disk is busy it is
// the steadier of the two figures.
struct Spent {
  int who = RUSAGE_SELF;
  double wall = 0, cpu = 0;
  int runs = 0;

  template <class F>
  void time(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = processor_seconds();
    f();
    cpu += processor_seconds() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  double processor_seconds() const {
    rusage r{};
    ::getrusage(who, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
  }
};

// Counters "<name>_ms" and "<name>_cpu_ms" (means per run) for each, and the
// ratios of the work to its baseline: "ratio" (wall) and "cpu_ratio".
void report(benchmark::State& state, const char* work_name, const Spent& work, const char* base_name,
            const Spent& base) {
  auto put = [&](const char* name, const Spent& s) {
    state.counters[std::string(name) + "_ms"] = s.wall * 1000 / std::max(1, s.runs);
    state.counters[std::string(name) + "_cpu_ms"] = s.cpu * 1000 / std::max(1, s.runs);
  };
  put(base_name, base);
  put(work_name, work);
  state.counters["ratio"] = work.wall / base.wall;
  state.counters["cpu_ratio"] = work.cpu / base.cpu;
}

// Runs `a` then `b`, or `b` then `a`, in turn from one call to the next, so
// that neither always meets what the other left behind.
template <class A, class B>
void in_turns(bool& a_first, A&& a, B&& b) {
  if (a_first) {
    a();
    b();
  } else {
    b();
    a();
  }
  a_first = !a_first;
}

// `cat` of the long WAV and `get_waveform_peaks` of it (400 buckets, cache
// entry removed first) in the same iterations, in turns, both from the page
// cache.
void BM_PeaksVsCat(benchmark::State& state) {
  const auto& p = long_wav();
  const std::string cmd = "cat '" + p.string() + "' > /dev/null";
  Runtime rt;
  Spent cat{RUSAGE_CHILDREN}, peaks{RUSAGE_SELF};
  bool cat_first = true;
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(scratch_home() / "Sonvale" / "Recordings" / ".waveforms", ec);
    auto run_cat = [&] {
      cat.time([&] {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
      });
    };
    auto run_peaks = [&] {
      peaks.time([&] {
        auto got = recordings::get_waveform_peaks(rt, p.string(), 400);
        if (!got) state.SkipWithError(got.error().text().c_str());
      });
    };
    in_turns(cat_first, run_cat, run_peaks);
  }
  report(state, "peaks", peaks, "cat", cat);
}
BENCHMARK(BM_PeaksVsCat)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// `import_audio_file` of the long WAV against `cp` of it into the same
// recordings folder, in turns in the same iterations; each iteration's
// second turn meets the first one's copy, and cp's copy goes at the end of
// the iteration. With `kept:1` the imported copies stay until the end, so
// each iteration meets the earlier imports and the writeback they cause, as
// a user importing one long meeting after another does.
//
// The one thing the import does that cp does not is the library's durable
// commit. Its fdatasync ends in a flush of the disk's write cache, which
// waits until every write the disk has already taken is stable, the
// writeback of the earlier copies included: that wait is what `kept:1` adds
// to `kept:0`. Only the import flushes, so cp's copy is removed at the end
// of each iteration; kept, its writeback would double what each import's
// commit waits for, which no user importing meetings meets.
void BM_ImportVsCp(benchmark::State& state) {
  const auto& src = long_wav();
  const bool keep = state.range(0) != 0;
  auto db = Db::open();
  auto dir = paths::ensure_recordings_dir();
  if (!db || !dir) {
    state.SkipWithError("no library");
    return;
  }
  RecordingSessions sessions;
  Runtime rt;
  std::vector<fs::path> copies;
  std::vector<std::string> ids;
  Spent cp{RUSAGE_CHILDREN}, importing{RUSAGE_SELF};
  bool cp_first = true;
  for (auto _ : state) {
    const fs::path cp_dest = *dir / ("cp-" + std::to_string(cp.runs) + ".wav");
    const std::string cmd = "cp '" + src.string() + "' '" + cp_dest.string() + "'";
    auto run_cp = [&] {
      cp.time([&] {
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
      });
    };
    auto run_import = [&] {
      importing.time([&] {
        auto r = recordings::import_audio_file(**db, sessions, rt, src.string(), std::nullopt);
        if (!r || !r->preview_peaks) return state.SkipWithError("import failed");
        copies.push_back(r->file_path);
        ids.push_back(r->id);
      });
    };
    in_turns(cp_first, run_cp, run_import);
    fs::remove(cp_dest);  // never part of the library (see above)
    if (!keep) {
      for (auto& c : copies) fs::remove(c);
      copies.clear();
    }
  }
  // The later benchmarks list this folder: nothing of this one may stay.
  for (auto& c : copies) fs::remove(c);
  for (auto& id : ids) (void)(*db)->remove(id);
  report(state, "import", importing, "cp", cp);
}
BENCHMARK(BM_ImportVsCp)->ArgName("kept")->Arg(0)->Arg(1)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// get_waveform_peaks with 400 buckets and no cache entry (removed before
// every pass); the file itself is in the page cache after the first pass,
// as it is for cat above.
void BM_WaveformPeaksCold(benchmark::State& state) {
  const auto& p = long_wav();
  Runtime rt;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(scratch_home() / "Sonvale" / "Recordings" / ".waveforms", ec);
    state.ResumeTiming();
    auto peaks = recordings::get_waveform_peaks(rt, p.string(), 400);
    if (!peaks) state.SkipWithError(peaks.error().text().c_str());
    benchmark::DoNotOptimize(peaks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p)));
}
BENCHMARK(BM_WaveformPeaksCold)->Unit(benchmark::kMillisecond)->UseRealTime();

// A library of 5,000 recordings, each with its WAV file and preview peaks;
// `transcribed` adds a 3 KB transcript and 20 speaker lines to each.
std::shared_ptr<Db> library(bool transcribed) {
  scratch_home();  // HOME must point at the scratch folder before the database opens
  auto opened = Db::open();
  if (!opened) std::abort();
  std::shared_ptr<Db> db = *opened;
  auto dir = paths::ensure_recordings_dir();
  if (!dir) std::abort();
  auto h = canonical_wav_header(48000, 1, 0);
  std::vector<float> peaks(96);
  for (int k = 0; k < 96; ++k) peaks[k] = static_cast<float>(k) / 97.0f;
  std::string transcript;
  for (int k = 0; k < 60; ++k) transcript += "Una frase de la reunion con algo de contenido. ";
  std::vector<Utterance> utt;
  for (int k = 0; k < 20; ++k)
    utt.push_back({static_cast<uint32_t>(k % 3), k * 3.0, k * 3.0 + 2.5, "Frase numero " + std::to_string(k)});
  (void)db->with_conn([](sql::Connection& c) { return c.exec("DELETE FROM recordings; BEGIN"); });
  for (int i = 0; i < 5000; ++i) {
    Recording r;
    r.id = "rec-" + std::to_string(i);
    r.title = "Reunion " + std::to_string(i);
    r.date = time_util::rfc3339(time_util::Clock::time_point(std::chrono::seconds(1700000000 + i * 3600)));
    r.duration = 1800.5;
    r.file_path = (*dir / (r.id + ".wav")).string();
    if (transcribed) {
      r.transcription = transcript;
      r.utterances = utt;
    }
    r.preview_peaks = peaks;
    r.size = 44;
    (void)db->insert_or_replace(r);
    std::ofstream(r.file_path, std::ios::binary).write(reinterpret_cast<const char*>(h.data()), h.size());
  }
  (void)db->with_conn([](sql::Connection& c) { return c.exec("COMMIT"); });
  return db;
}

// The command's own work: the orphan scan of the 5,000 files, the query and
// the JSON value handed to the bridge.
void BM_LoadRecordings5000(benchmark::State& state) {
  auto db = library(state.range(0) != 0);
  RecordingSessions sessions;
  for (auto _ : state) {
    auto list = recordings::load_recordings(*db, sessions);
    if (!list || list->size() != 5000) state.SkipWithError("listing failed");
    Json out = Json::array();
    for (auto& r : *list) out.push_back(to_json(std::move(r)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LoadRecordings5000)->ArgName("transcribed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the bridge adds on top: writing that JSON value as text.
void BM_LoadRecordings5000Wire(benchmark::State& state) {
  auto db = library(state.range(0) != 0);
  RecordingSessions sessions;
  auto list = recordings::load_recordings(*db, sessions);
  Json out = Json::array();
  for (auto& r : *list) out.push_back(to_json(std::move(r)));
  for (auto _ : state) {
    std::string wire = out.dump();
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_LoadRecordings5000Wire)->ArgName("transcribed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing written straight as JSON text, as the command answers it.
void BM_LoadRecordings5000Text(benchmark::State& state) {
  auto db = library(state.range(0) != 0);
  RecordingSessions sessions;
  for (auto _ : state) {
    auto text = recordings::load_recordings_json(*db, sessions);
    if (!text) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LoadRecordings5000Text)->ArgName("transcribed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The listing as the page receives it, against its baseline in the same
// iterations: `load_recordings` of the 5,000 transcribed recordings over the
// bridge's WebSocket (from sending the call to the whole answer read by the
// client) and `sqlite3 -json` writing the same rows into /dev/null.
// `ratio` is the first median over the second.
void BM_LoadRecordings5000BridgeVsSqlite3(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto db = library(true);
  App app;
  app.state().manage(db);
  app.state().manage(std::make_shared<RecordingSessions>());
  Router router(app);
  commands::register_recordings_commands(router);
  BridgeServer bridge(app, router, BridgeOptions{});
  const uint16_t port = bridge.start();
  testing::WsClient ws(port, "/bridge?window=main", {{"Authorization", "Bearer " + bridge.token()}});
  const std::string sqlite = "sqlite3 -json '" + (scratch_home() / "Sonvale" / "sonvale.db").string() +
                             "' 'SELECT id, title, created_at, duration, file_path, size, transcription, utterances, "
                             "preview_peaks, meeting_summary, folder_id FROM recordings ORDER BY created_at DESC' "
                             "> /dev/null";
  std::vector<double> bridge_ms, sqlite_ms;
  size_t bytes = 0;
  int id = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (std::system(sqlite.c_str()) != 0) state.SkipWithError("sqlite3 failed");
    auto t1 = Clock::now();
    ws.send_text(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"load_recordings","args":{}})");
    auto reply = ws.read(std::chrono::seconds(60));
    auto t2 = Clock::now();
    if (!reply || reply->find(R"("ok":[)") == std::string::npos) state.SkipWithError("no listing");
    bytes = reply ? reply->size() : 0;
    sqlite_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bridge_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  bridge.stop();
  if (bridge_ms.empty()) return;
  state.counters["bridge_p50_ms"] = median(bridge_ms);
  state.counters["sqlite3_p50_ms"] = median(sqlite_ms);
  state.counters["ratio"] = median(bridge_ms) / median(sqlite_ms);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LoadRecordings5000BridgeVsSqlite3)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

