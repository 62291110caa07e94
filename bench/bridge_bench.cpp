// Round trip of a trivial command over the two transports of the bridge.
// Reports the median and the 99th percentile of single calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bridge/server.h"
#include "core/app.h"
#include "core/router.h"
#include "support/bridge_client.h"

namespace {

using namespace sonvale;
using Clock = std::chrono::steady_clock;

// Times single calls of a command that returns a constant, so nearly all of the cost is the bridge
// itself. Each benchmark starts its own app, router and bridge, then sends authorised calls one
// after another over loopback, either on one open WebSocket or as separate HTTP posts. Samples are
// kept in microseconds and sorted once the loop ends to give the percentiles. The router refers to
// the app, and the bridge to both, so they must be built in that order.
struct Server {
  App app;
  Router router{app};
  std::unique_ptr<BridgeServer> bridge;
  uint16_t port = 0;
  Server() {
    router.add("get_app_version", Mode::Task, {}, [](CommandContext&) -> Result<Json> { return Json("0.9.0"); });
    bridge = std::make_unique<BridgeServer>(app, router, BridgeOptions{});
    port = bridge->start();
  }
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // With 5000 samples this takes index 2500, and the 99th percentile below takes index 4950.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_WebSocketRoundTrip(benchmark::State& state) {
  Server s;
  testing::WsClient ws(s.port, "/bridge?window=main", {{"Authorization", "Bearer " + s.bridge->token()}});
  std::vector<double> us;
  int id = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // One call is outstanding at a time, so the next message read is taken as its reply.
    ws.send_text(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"get_app_version","args":{}})");
    auto reply = ws.read();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!reply) state.SkipWithError("no reply");
  }
  report(state, us);
}
BENCHMARK(BM_WebSocketRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

void BM_IpcRoundTrip(benchmark::State& state) {
  Server s;
  const std::map<std::string, std::string> auth{{"Authorization", "Bearer " + s.bridge->token()}};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = testing::http_request(s.port, "POST", "/ipc/get_app_version", auth, "{}");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("bad status");
  }
  report(state, us);
}
BENCHMARK(BM_IpcRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

