// The provider layer must never be what slows a live suggestion down:
// - how fast the line buffer and each back end's line reader get through a
//   long streamed answer (bytes per second);
// - the time from the server's first body byte to the first `Delta` on the
//   caller's channel, over a real loopback connection (median and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ai/anthropic.h"
#include "ai/gemini.h"
#include "ai/ollama.h"
#include "ai/openai.h"
#include "ai/sse.h"
#include "support/fake_http_server.h"

namespace {

using namespace sonvale;
using namespace sonvale::ai;
using Clock = std::chrono::steady_clock;

enum Format { kOpenAi, kAnthropic, kGemini, kOllama };

// One streamed line carrying `word` in the shape of each format.
std::string line_for(Format f, const std::string& word) {
  switch (f) {
    case kOpenAi:
      return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":")" +
             word + R"("},"finish_reason":null}]})" "\n\n";
    case kAnthropic:
      return "event: content_block_delta\n"
             R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
             word + R"("}})" "\n\n";
    case kGemini:
      return R"(data: {"candidates":[{"content":{"parts":[{"text":")" + word +
             R"("}],"role":"model"},"index":0}],"modelVersion":"m"})" "\r\n\r\n";
    case kOllama:
      return R"({"model":"m","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant","content":")" + word +
             R"("},"done":false})" "\n";
  }
  return {};
}

// About `bytes` of a streamed answer.
std::string long_stream(Format f, size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += line_for(f, " word" + std::to_string(i % 97));
  return s;
}

// Network-sized pieces.
std::vector<std::string_view> chunks_of(const std::string& body, size_t size = 1400) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < body.size(); i += size) out.emplace_back(std::string_view(body).substr(i, size));
  return out;
}

void BM_LineBuffer(benchmark::State& state) {
  const auto body = long_stream(kOpenAi, 4 << 20);
  const auto chunks = chunks_of(body);
  std::vector<std::string> lines;
  for (auto _ : state) {
    sse::LineBuffer buf;
    size_t n = 0;
    for (auto c : chunks) {
      buf.push(c, lines);
      n += lines.size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_LineBuffer)->Unit(benchmark::kMillisecond);

// Line buffer and the back end's reader together, events into a channel
// that is drained as it goes.
void BM_ParseStream(benchmark::State& state) {
  const auto format = static_cast<Format>(state.range(0));
  const auto body = long_stream(format, 4 << 20);
  const auto chunks = chunks_of(body);
  const ChatCompletionsFormat openai("openai");
  const auto anthropic = Anthropic::from_cfg(ProviderConfig{ProviderKind::Anthropic, {}, "k", {}});
  auto [tx, rx] = make_channel<StreamEvent>(1 << 16);
  Emitter out(tx, [] { return false; });
  std::vector<std::string> lines;
  std::optional<StreamEvent> ev;
  size_t deltas = 0;
  for (auto _ : state) {
    sse::LineBuffer buf;
    for (auto c : chunks) {
      buf.push(c, lines);
      for (const auto& l : lines) {
        switch (format) {
          case kOpenAi: openai.handle_line(l, out); break;
          case kAnthropic: anthropic.handle_line(l, out); break;
          case kGemini: Gemini::handle_line(l, out); break;
          case kOllama: Ollama::handle_line(l, out); break;
        }
      }
      while (rx.recv_for(std::chrono::seconds(0), ev) == RecvStatus::Item) ++deltas;
    }
  }
  benchmark::DoNotOptimize(deltas);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseStream)
    ->Arg(kOpenAi)
    ->Arg(kAnthropic)
    ->Arg(kGemini)
    ->Arg(kOllama)
    ->ArgNames({"format"})
    ->Unit(benchmark::kMillisecond);

// From the moment the fake server hands its first body byte to the socket
// until the first Delta is on the caller's channel.
void BM_FirstByteToFirstDelta(benchmark::State& state) {
  testing::FakeHttpServer server;
  const ProviderConfig cfg{ProviderKind::Openai, server.url(), "k", {}};
  auto provider = provider::build_provider(cfg);
  std::vector<double> us;
  for (auto _ : state) {
    std::atomic<int64_t> t0_ns{0};
    testing::FakeResponse r = testing::FakeResponse::stream({});
    r.pieces.push_back({std::chrono::milliseconds(5), line_for(kOpenAi, "first"), [&t0_ns] {
                          t0_ns = Clock::now().time_since_epoch().count();
                        }});
    r.pieces.push_back({std::chrono::milliseconds(0), "data: [DONE]\n\n", nullptr});
    server.enqueue(r);

    auto [tx, rx] = make_channel<StreamEvent>(64);
    auto [cancel_tx, cancel_rx] = make_oneshot();
    auto call = std::async(std::launch::async, [&, tx = std::move(tx), crx = std::move(cancel_rx)]() mutable {
      return provider->stream_chat(ChatRequest{"s", "u", 16, 0.2f}, std::move(tx), std::move(crx));
    });
    auto first = rx.recv();
    const auto t1 = Clock::now().time_since_epoch().count();
    if (!first || first->kind != StreamEvent::Kind::Delta) {
      state.SkipWithError("no delta");
      break;
    }
    const double elapsed = static_cast<double>(t1 - t0_ns.load()) / 1e3;
    us.push_back(elapsed);
    state.SetIterationTime(elapsed / 1e6);
    while (rx.recv()) {
    }
    call.get();
  }
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_FirstByteToFirstDelta)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
