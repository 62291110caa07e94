// The live copilot must add nothing the user can notice to a model's stream:
// - the time from the fake model's first body byte to the first `coach:delta`
//   "delta" at a WebSocket client of the bridge, beside the provider layer's
//   own first-delta time against the same server in the same run (the
//   difference, `added_p50_us`, is what the run and the bridge add; goal
//   under 1,000 µs);
// - a 10,000-fragment answer relayed one fragment per `coach:delta` event,
//   each written as the bridge writes it (`fragments_per_s`, goal at least
//   10,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_state.h"
#include "ai/copilot/suggest.h"
#include "bridge/server.h"
#include "commands/coach.h"
#include "core/app.h"
#include "core/events.h"
#include "core/router.h"
#include "core/runtime.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"
#include "support/bridge_client.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace {

using namespace sonvale;
using namespace sonvale::ai;
using Clock = std::chrono::steady_clock;

// Measures what a suggestion run and the bridge add to a model's stream, using a fake model server
// on loopback. The first benchmark alternates two timings in each iteration: the provider called
// directly, then the same answer requested through a WebSocket command. Both count from a
// timestamp that the fake server stores as it sends its first piece, so connection setup is left
// out. The second benchmark calls the suggestion run directly and counts the events a listener
// receives, with no socket on the client side.
std::string sse(const std::string& text) {
  return "data: " + Json({{"choices", Json::array({{{"delta", {{"content", text}}}}})}}).dump() + "\n\n";
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it picks the
// upper middle one: index 100 of 200. No samples give 0.
double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 200 samples this is index 198, the second largest.
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// A fake answer whose first piece notes when it goes to the socket.
testing::FakeResponse timed_answer(std::atomic<int64_t>& t0_ns) {
  testing::FakeResponse r = testing::FakeResponse::stream({});
  // The hook keeps a reference to the caller's atomic, so that atomic must outlive the sending of
  // this piece.
  r.pieces.push_back({std::chrono::milliseconds(5), sse("first"),
                      [&t0_ns] { t0_ns = Clock::now().time_since_epoch().count(); }});
  r.pieces.push_back({std::chrono::milliseconds(0), "data: [DONE]\n\n", nullptr});
  return r;
}

double since_us(const std::atomic<int64_t>& t0_ns) {
  // Both ends must come from the same steady clock. Its ticks are taken as nanoseconds, so a
  // difference of 250,000 becomes 250 µs.
  return static_cast<double>(Clock::now().time_since_epoch().count() - t0_ns.load()) / 1e3;
}

void BM_CoachFirstDeltaAtClient(benchmark::State& state) {
  testing::TempHome home;
  testing::FakeHttpServer model;
  App app;
  // These three objects are the state the coach commands work with, so they are in place before
  // the bridge starts taking calls.
  app.state().manage(std::make_shared<prompts::PromptLanguage>());
  app.state().manage<secrets::SecretStore>(std::make_shared<secrets::FileStore>());
  app.state().manage(std::make_shared<coach::CoachState>());
  Router router(app);
  commands::register_coach_commands(router);
  BridgeServer bridge(app, router, BridgeOptions{});
  const uint16_t port = bridge.start();
  testing::WsClient ws(port, "/bridge?window=main", {{"Authorization", "Bearer " + bridge.token()}});

  const ProviderConfig cfg{ProviderKind::Openai, model.url(), "k", {}};
  auto provider = provider::build_provider(cfg);
  std::vector<double> coach_us, provider_us;
  int id = 0;
  for (auto _ : state) {
    // The provider layer alone.
    std::atomic<int64_t> t0{0};
    // Queued before the request goes out, so the server already has its answer when the call
    // arrives.
    model.enqueue(timed_answer(t0));
    {
      auto [tx, rx] = make_channel<StreamEvent>(64);
      auto [cancel_tx, cancel_rx] = make_oneshot();
      // The sending end moves into the task, leaving this thread with only the receiving end. The
      // call has to run on another thread because the first delta is timed here while the stream
      // is still open.
      auto call = std::async(std::launch::async, [&, tx = std::move(tx), crx = std::move(cancel_rx)]() mutable {
        return provider->stream_chat(ChatRequest{"s", "u", 16, 0.2f}, std::move(tx), std::move(crx));
      });
      auto first = rx.recv();
      // Sampled before the event is checked, so the check adds nothing to the time.
      provider_us.push_back(since_us(t0));
      if (!first || first->kind != StreamEvent::Kind::Delta) state.SkipWithError("no provider delta");
      // Reads the stream to its end before joining, so the direct call is finished when the coach
      // half begins and the two never overlap.
      while (rx.recv()) {
      }
      call.get();
    }

    // The same through a suggestion run and the bridge.
    model.enqueue(timed_answer(t0));
    const std::string call_id = std::to_string(++id);
    // The number makes each run id distinct, and the same number serves as the id of the bridge
    // call.
    Json args = {{"runId", "bench-" + call_id},
                 {"providerCfg", {{"kind", "openai"}, {"url", model.url()}, {"apiKey", "k"}}},
                 {"systemDoc", ""},
                 {"transcript", "How much?"}};
    ws.send_text(Json({{"id", id}, {"cmd", "ai_coach_suggest"}, {"args", args}}).dump());
    bool seen = false;
    for (;;) {
      auto msg = ws.read();
      if (!msg) {
        state.SkipWithError("no reply");
        break;
      }
      // A plain text search avoids parsing each message before the clock is read. Only the first
      // match counts; later deltas are just read past.
      if (!seen && msg->find(R"("type":"delta")") != std::string::npos) {
        // By now the second answer's hook has overwritten t0, so this counts from the coach run's
        // own first byte and not from the provider's.
        coach_us.push_back(since_us(t0));
        seen = true;
      }
      // The reply to the command ends the loop. The comma keeps id 1 from matching a message that
      // starts with id 12.
      if (msg->starts_with(R"({"id":)" + call_id + ",")) break;
    }
    if (!seen) state.SkipWithError("no coach delta");
  }
  state.counters["provider_p50_us"] = p50(provider_us);
  state.counters["coach_p50_us"] = p50(coach_us);
  state.counters["coach_p99_us"] = p99(coach_us);
  // This is a difference of medians, not a median of paired differences: 900 µs against 600 µs
  // gives 300.
  state.counters["added_p50_us"] = p50(coach_us) - p50(provider_us);
}
BENCHMARK(BM_CoachFirstDeltaAtClient)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_CoachRelay10kFragments(benchmark::State& state) {
  constexpr int kFragments = 10000;
  testing::FakeHttpServer model;
  std::string body;
  for (int i = 0; i < kFragments; ++i) body += sse(" w" + std::to_string(i % 97));
  body += "data: [DONE]\n\n";
  std::vector<std::string> pieces;
  // Cuts every 1400 bytes wherever that falls, so a fragment's line may be split across two pieces
  // and must be joined again by the reader.
  for (size_t i = 0; i < body.size(); i += 1400) pieces.push_back(body.substr(i, 1400));

  Runtime rt;
  Events events;
  std::atomic<size_t> relayed{0};
  std::atomic<size_t> bytes{0};
  // Written as the bridge writes every event.
  events.listen("coach:delta", [&](const std::string& name, const Json& payload) {
    // Serialising is part of the measured work, and the running byte total keeps its result in
    // use.
    bytes += Json({{"event", name}, {"payload", payload}}).dump().size();
    // Events of other types are serialised too but not counted as fragments.
    if (payload["type"] == "delta") ++relayed;
  });
  coach::CoachState registry;
  prompts::PromptLanguage lang;
  const coach::CoachServices services{registry, events, rt, nullptr, lang, nullptr};
  double seconds = 0;
  int run = 0;
  for (auto _ : state) {
    model.enqueue(testing::FakeResponse::stream(pieces));
    coach::SuggestRequest r;
    r.run_id = "relay-" + std::to_string(++run);
    r.provider_cfg = ProviderConfig{ProviderKind::Openai, model.url(), "k", {}};
    r.transcript = "t";
    // Reset for each run, because the check after the run compares it with the fragments of one
    // answer.
    relayed = 0;
    // The clock covers only the run itself; queueing the answer and filling in the request stay
    // outside it.
    const auto t0 = Clock::now();
    (void)coach::run_suggestion(services, r);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    // Read as soon as the run returns, so every delta must have reached the listener by then.
    if (relayed != kFragments) state.SkipWithError("fragments lost");
  }
  // Ten runs taking 5 seconds in total give 100,000 / 5 = 20,000 fragments per second.
  state.counters["fragments_per_s"] = seconds > 0 ? static_cast<double>(kFragments) * state.iterations() / seconds : 0;
  benchmark::DoNotOptimize(bytes.load());
}
BENCHMARK(BM_CoachRelay10kFragments)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
