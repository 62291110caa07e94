// Headless start-up (bench/README.md): `sonvale --headless` from its spawn
// to the ready line and on to its exit after SIGTERM, beside
// `python3 -c pass` in the same iterations; and the resident size of the
// idle program.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/bridge_client.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using sonvale::testing::Child;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The scratch home, with a display-less environment so that the program
// would not open windows even without --headless.
std::map<std::string, std::string> bench_env(const sonvale::testing::TempHome& home) {
  auto env = home.env();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  return env;
}

// One start, up to the ready line; a failure ends the benchmark.
bool start_ready(benchmark::State& state, Child& app) {
  if (sonvale::testing::parse_ready(app.read_line(std::chrono::seconds(30)))) return true;
  state.SkipWithError("sonvale --headless gave no ready line");
  return false;
}

void BM_HeadlessStartToExit(benchmark::State& state) {
  sonvale::testing::TempHome home;
  const auto env = bench_env(home);
  {
    // The first start makes the library and the settings; later ones are
    // the ordinary case.
    Child first({SONVALE_BIN, "--headless"}, env);
    if (!start_ready(state, first)) return;
    first.signal(SIGTERM);
    first.wait();
  }
  double ready_ms = 0, exit_ms = 0, python_ms = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    Child app({SONVALE_BIN, "--headless"}, env);
    if (!start_ready(state, app)) return;
    ready_ms += ms_since(t);
    app.signal(SIGTERM);
    if (app.wait(std::chrono::seconds(30)) != 0) {
      state.SkipWithError("sonvale --headless did not end cleanly");
      return;
    }
    exit_ms += ms_since(t);

    t = Clock::now();
    Child python({"/usr/bin/python3", "-c", "pass"}, env);
    python.wait(std::chrono::seconds(30));
    python_ms += ms_since(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ready_ms"] = ready_ms / n;
  state.counters["exit_ms"] = exit_ms / n;
  state.counters["python_ms"] = python_ms / n;
  state.counters["ratio"] = exit_ms / python_ms;
}
BENCHMARK(BM_HeadlessStartToExit)->Unit(benchmark::kMillisecond)->Iterations(20);

// The kB figure of one "Name:   123 kB" line of /proc/<pid>/status.
double status_kib(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == name + ":") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return 0;
}

void BM_HeadlessIdleRss(benchmark::State& state) {
  sonvale::testing::TempHome home;
  const auto env = bench_env(home);
  double rss = 0, anon = 0, file = 0;
  for (auto _ : state) {
    Child app({SONVALE_BIN, "--headless"}, env);
    if (!start_ready(state, app)) return;
    // Idle: whatever start-up left running has settled.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    rss += status_kib(app.pid(), "VmRSS");
    anon += status_kib(app.pid(), "RssAnon");
    file += status_kib(app.pid(), "RssFile");
    app.signal(SIGTERM);
    app.wait(std::chrono::seconds(30));
  }
  const double n = static_cast<double>(state.iterations()) * 1024.0;
  state.counters["idle_rss_mib"] = rss / n;
  state.counters["anon_mib"] = anon / n;
  state.counters["file_mib"] = file / n;
}
BENCHMARK(BM_HeadlessIdleRss)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
