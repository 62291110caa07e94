// Streaming a recording through the real bridge: `write_audio_chunk` calls
// over the WebSocket, each a 100 ms block (9,600 bytes), in both forms the
// back end takes: a binary frame with the bytes as its raw body (as the page
// sends them) and the older JSON call with the bytes as an array of numbers.
// Reports blocks per second, the per-block latency (p50/p99) and how many
// times faster than real time the back end takes the audio.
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

enum class Form { Json, Raw };

std::string raw_frame(int id, const std::string& session, const std::string& bytes) {
  const std::string head = Json{{"id", id}, {"cmd", "write_audio_chunk"}, {"headers", {{"x-session-id", session}}}}.dump();
  std::string frame;
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((head.size() >> (8 * i)) & 0xFF);
  return frame + head + bytes;
}

void write_blocks(benchmark::State& state, Form form) {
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

  std::string bytes(9600, '\0');
  Json chunk = Json::array();
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 37) & 0xff);
    chunk.push_back((i * 37) & 0xff);
  }
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    ++id;
    // Encoding the block is timed too, as it always was: it is the sender's share of the path.
    auto t0 = Clock::now();
    if (form == Form::Json)
      ws.send_text(Json{{"id", id}, {"cmd", "write_audio_chunk"}, {"args", {{"sessionId", session}, {"chunk", chunk}}}}.dump());
    else
      ws.send_binary(raw_frame(id, session, bytes));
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

void BM_WriteAudioChunkOverBridge(benchmark::State& state) { write_blocks(state, Form::Raw); }
BENCHMARK(BM_WriteAudioChunkOverBridge)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_WriteAudioChunkOverBridgeJson(benchmark::State& state) { write_blocks(state, Form::Json); }
BENCHMARK(BM_WriteAudioChunkOverBridgeJson)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
