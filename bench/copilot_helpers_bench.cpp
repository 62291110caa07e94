// The copilot's helpers must stay out of the way of a live meeting:
// - the heuristic title of a two-hour transcript, against tokenizing the
//   same folded text (the part no title can avoid);
// - one decision against a loopback fake, against a plain POST of the same
//   body with the HTTP client: what the settings read, the registry and the
//   validation add.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/copilot/decide.h"
#include "ai/copilot/naming.h"
#include "core/http_client.h"
#include "core/text_util.h"
#include "settings/secrets.h"
#include "settings/settings.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace {

using namespace sonvale;
using Clock = std::chrono::steady_clock;

// About 20,000 words of meeting talk in Spanish and English.
std::string two_hour_transcript() {
  const char* words[] = {
      "presupuesto", "reunión", "cliente", "contrato", "renovación", "precio", "equipo", "próxima", "semana",
      "marketing",   "campaña", "lanzamiento", "producto", "revisión", "diseño", "entrega", "factura", "además",
      "budget",      "meeting", "customer", "contract", "renewal", "pricing", "roadmap", "release", "sprint",
      "demo",        "login",   "payments", "stripe", "deadline", "el", "la", "de", "que", "y", "en", "the",
      "and",         "to",      "of", "we", "vale", "bueno", "entonces", "okay", "so", "pues", "creo",
  };
  const size_t n = sizeof(words) / sizeof(words[0]);
  std::string text;
  uint32_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    state = state * 1664525u + 1013904223u;
    if (i > 0) text += (i % 17 == 0) ? ". " : " ";
    text += words[(state >> 8) % n];
  }
  return text;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One iteration times both; `ratio` is the title's time over tokenizing's.
void BM_TitleVsTokenize(benchmark::State& state) {
  const std::string text = two_hour_transcript();
  const std::string folded = ai::naming::strip_accents(text::to_lower(text));
  double title_ms = 0, tokenize_ms = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(ai::naming::suggest_title(text, 4));
    title_ms += ms_since(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(ai::naming::tokenize(folded));
    tokenize_ms += ms_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["title_ms"] = title_ms / n;
  state.counters["tokenize_ms"] = tokenize_ms / n;
  state.counters["ratio"] = title_ms / tokenize_ms;
}
BENCHMARK(BM_TitleVsTokenize)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

const char* kAnswer =
    R"({"answers":{"action":{"type":"choice","choice":"wait","probabilities":{"wait":0.8,"suggest":0.15,)"
    R"("research":0.05},"confidence":0.8}},"model":"orv-1.13.0","usage":{"input_tokens":900,"output_tokens":2}})";

// Alternates a whole decision and a plain POST of its body to the same fake;
// `added_p50_us` is the difference of their medians.
void BM_DecideOverhead(benchmark::State& state) {
  testing::TempHome home;
  ::setenv("SONVALE_SECRET_STORE", "file", 1);
  testing::FakeHttpServer server;
  server.set_handler([](const testing::RecordedRequest&) { return testing::FakeResponse::json(200, kAnswer); });
  ::setenv("SONVALE_ORVESSA_BASE", server.url().c_str(), 1);
  ::setenv("ORVESSA_API_KEY", "sk-bench", 1);
  secrets::FileStore store;
  Settings settings(store);
  ai::orv::OrvState registry;

  ai::orv::OrvRequest request;
  request.transcript = two_hour_transcript().substr(0, 4000);
  request.recent_suggestions = {"Ask about the renewal date.", "Confirm the budget owner."};
  request.project_name = "Acme";
  const std::string body = ai::orv::request_body(request, ai::orv::kDefaultModel).dump();

  std::vector<double> decide_us, post_us;
  uint64_t run = 0;
  for (auto _ : state) {
    request.run_id = "bench-" + std::to_string(run++);
    auto t0 = Clock::now();
    auto d = ai::orv::run_decision(registry, {settings, &store}, request);
    decide_us.push_back(ms_since(t0) * 1000);
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      break;
    }

    http::Request req;
    req.method = "POST";
    req.url = server.url("/v1/systemone");
    req.headers = {{"Authorization", "Bearer sk-bench", true}, {"Content-Type", "application/json", false}};
    req.body = body;
    t0 = Clock::now();
    http::Transfer t(std::move(req));
    std::string answer;
    if (!t.start() || !t.read_to_end(answer)) {
      state.SkipWithError("plain POST failed");
      break;
    }
    post_us.push_back(ms_since(t0) * 1000);
  }
  if (!decide_us.empty() && !post_us.empty()) {
    state.counters["decide_p50_us"] = percentile(decide_us, 0.5);
    state.counters["post_p50_us"] = percentile(post_us, 0.5);
    state.counters["added_p50_us"] = percentile(decide_us, 0.5) - percentile(post_us, 0.5);
  }
  ::unsetenv("SONVALE_ORVESSA_BASE");
  ::unsetenv("ORVESSA_API_KEY");
  ::unsetenv("SONVALE_SECRET_STORE");
}
BENCHMARK(BM_DecideOverhead)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
