// An update must not take noticeably longer than moving and hashing its bytes:
// - verifying a 100 MB bundle signed over its BLAKE2b-512 ("ED"), against
//   plain BLAKE2b-512 of the same bytes (the ratio of the two times should
//   stay at or above 0.9: the signature's own work is a few microseconds);
// - a 100 MB download over loopback with one "updates:progress" event per
//   received piece (each written as JSON, as the bridge does), against the
//   same download without events (ratio at or above 0.8).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "core/events.h"
#include "shell/updates.h"
#include "shell/updates/signature.h"
#include "shell/updates/transport.h"
#include "support/fake_http_server.h"
#include "support/update_fixtures.h"

namespace {

using namespace sonvale;

constexpr size_t kBundleBytes = 100u << 20;

const std::string& bundle_bytes() {
  static const std::string bytes = [] {
    std::string s(kBundleBytes, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < s.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      s[i] = static_cast<char>(x);
    }
    return s;
  }();
  return bytes;
}

void BM_VerifyBundle100MB(benchmark::State& state) {
  const std::string& bytes = bundle_bytes();
  testing::TestSigner signer;
  const std::string key = signer.public_key();
  const std::string signature = signer.sign_release(bytes, "1.0.0");
  for (auto _ : state) {
    auto ok = updates::verify_bundle(bytes, signature, key, "1.0.0");
    if (!ok) state.SkipWithError(ok.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_VerifyBundle100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Blake2b512Only100MB(benchmark::State& state) {
  const std::string& bytes = bundle_bytes();
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_blake2b512(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Blake2b512Only100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a window's bridge does with an event: write it out as JSON.
class SerializingSink final : public EventSink {
 public:
  void deliver(const std::string& event, const Json& payload) override {
    benchmark::DoNotOptimize(Json{{"event", event}, {"payload", payload}}.dump());
  }
};

// range(0): 1 with one progress event per received piece, 0 without.
void BM_Download100MB(benchmark::State& state) {
  const bool with_events = state.range(0) == 1;
  testing::FakeHttpServer server;
  const std::string& bytes = bundle_bytes();
  server.set_handler([&](const testing::RecordedRequest&) {
    return testing::FakeResponse::text(200, bytes, "application/gzip");
  });
  Events events;
  auto sink = std::make_shared<SerializingSink>();
  events.add_sink(sink);
  size_t pieces = 0;
  for (auto _ : state) {
    updates::DownloadRequest req{server.url("/b"), std::nullopt,
                                 std::chrono::steady_clock::now() + std::chrono::minutes(5), 512u << 20};
    auto got = updates::download_bundle(req, [&](const updates::DownloadProgress& p) {
      ++pieces;
      if (with_events) updates::emit_progress(events, updates::UpdatePhase::Downloading, p.downloaded, p.total);
    });
    if (!got || got->bytes.size() != bytes.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["pieces"] = benchmark::Counter(static_cast<double>(pieces) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Download100MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
