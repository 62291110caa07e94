// Streaming a recording through the real bridge: `write_audio_chunk` calls
// over the WebSocket, each a 100 ms block (9,600 bytes) sent as the page
// sends it, a JSON array of byte values. Reports blocks per second, the
// per-block latency (p50/p99) and how many times faster than real time the
// back end takes the audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <vector>

#include "bridge/server.h"
#include "commands/streaming_recording.h"
#include "core/app.h"
#include "core/router.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "shell/updates.h"
#include "support/bridge_client.h"
#include "support/temp_home.h"

namespace {

using namespace sonvale;
using Clock = std::chrono::steady_clock;

void BM_WriteAudioChunkOverBridge(benchmark::State& state) {
  testing::TempHome home;
  App app;
  app.state().manage(std::make_shared<RecordingSessions>());
  app.state().manage(std::make_shared<RecordingMirrorStore>());
  app.state().manage(std::make_shared<UpdatesManager>());
  Router router(app);
  commands::register_streaming_recording_commands(router);
  BridgeServer bridge(app, router, BridgeOptions{});
  const uint16_t port = bridge.start();
  auto client = std::make_unique<testing::WsClient>(port, "/bridge?window=main",
                                                   std::map<std::string, std::string>{{"Authorization", "Bearer " + bridge.token()}});
  testing::WsClient& ws = *client;

  ws.send_text(R"({"id":1,"cmd":"start_recording_stream","args":{"sampleRate":48000,"channels":1}})");
  auto started = ws.read();
  const Json reply = started ? Json::parse(*started) : Json();
  if (!reply.contains("ok")) {
    state.SkipWithError("start failed");
    return;
  }
  const std::string session = reply["ok"];

  Json chunk = Json::array();
  for (int i = 0; i < 9600; ++i) chunk.push_back((i * 37) & 0xff);
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    Json call = {{"id", ++id}, {"cmd", "write_audio_chunk"}, {"args", {{"sessionId", session}, {"chunk", chunk}}}};
    auto t0 = Clock::now();
    ws.send_text(call.dump());
    auto r = ws.read();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || r->find("\"ok\"") == std::string::npos) state.SkipWithError("write failed");
  }
  ws.send_text(R"({"id":0,"cmd":"abort_recording","args":{"sessionId":")" + session + "\"}}");
  (void)ws.read();
  client.reset();  // closed before the server stops, so the close handshake completes
  bridge.stop();

  if (us.empty()) return;
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["blocks_per_s"] = 1e6 / mean;
  state.counters["x_realtime"] = 100000.0 / mean;  // audio time per block / handling time
}
BENCHMARK(BM_WriteAudioChunkOverBridge)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
