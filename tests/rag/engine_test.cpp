// The embedding engine on the tiny model: fetching the files, loading once,
// pooling over the attention mask and normalising.
#include <gtest/gtest.h>

#include <thread>

#include "rag/engine.h"
#include "rag_fixtures.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using namespace rag_test;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Fixture for tests that fetch the model: `source` holds the files a fake server can hand out, and
// `cache()` is where the engine keeps what it downloads. The two are separate, so a test starts
// with nothing cached.
class RagEngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    source = home.root() / "model-files";
    write_tiny_model(source);
  }
  fs::path cache() const { return home.home() / "Sonvale/ModelCache/embeddings/multilingual-e5-small"; }
  // The file contents are read once and captured by value. Any other path gets a 404, so a wrongly
  // built address shows up as a failed load.
  void serve_files(FakeHttpServer& server) {
    const std::string tok = read_file(source / "tokenizer.json");
    const std::string onnx = read_file(source / "onnx/model.onnx");
    server.set_handler([tok, onnx](const testing::RecordedRequest& r) {
      if (r.target == "/m/tokenizer.json") return FakeResponse::text(200, tok, "application/json");
      if (r.target == "/m/onnx/model.onnx") return FakeResponse::text(200, onnx, "application/octet-stream");
      return FakeResponse::text(404, "no");
    });
  }
  // After a failed fetch neither a finished tokenizer nor a partial file may remain, since an
  // engine uses the files it finds in the cache without asking the server.
  void expect_nothing_left() {
    EXPECT_FALSE(fs::exists(cache() / "tokenizer.json"));
    EXPECT_FALSE(fs::exists(cache() / "tokenizer.json.part"));
    EXPECT_FALSE(fs::exists(cache() / "onnx/model.onnx.part"));
  }
  testing::TempHome home;
  fs::path source;
};

TEST_F(RagEngineTest, DownloadFailuresThenSuccess) {
  const std::string prefix = "could not load the local RAG model (intfloat/multilingual-e5-small): ";
  // One engine goes through three failures and then succeeds, so a failed load must not be
  // remembered as final.
  rag::RagEngine engine;
  FakeHttpServer server;
  ::setenv("SONVALE_EMBED_MODEL_BASE", server.url("/m/").c_str(), 1);

  // An empty list touches nothing.
  EXPECT_TRUE(must(engine.embed_with_prefix("passage: ", {})).empty());
  EXPECT_EQ(server.requests().size(), 0u);

  server.enqueue(FakeResponse::text(404, "missing"));
  auto r404 = engine.embed_query("hello");
  // The base address ends in a slash here and has none further down; both must join to a single
  // slash.
  EXPECT_EQ(error_of(r404), prefix + server.url("/m/tokenizer.json") + ": HTTP 404 Not Found");
  expect_nothing_left();

  // Announces 1000 bytes, sends 100 and closes the connection. The short body must count as a
  // failure and not be kept as the file.
  FakeResponse cut = FakeResponse::text(200, "");
  cut.headers.push_back({"Content-Length", "1000"});
  cut.framing = FakeResponse::Framing::UntilClose;
  cut.pieces = {{{}, std::string(100, 'x'), {}}};
  cut.ending = FakeResponse::Ending::Close;
  server.enqueue(cut);
  auto rcut = engine.embed_query("hello");
  ASSERT_FALSE(rcut);
  // Only the prefix is compared; the detail after it is left open.
  EXPECT_EQ(rcut.error().text().rfind(prefix, 0), 0u) << rcut.error().text();
  expect_nothing_left();

  ::setenv("SONVALE_EMBED_MODEL_BASE", ("http://127.0.0.1:" + std::to_string(testing::closed_port())).c_str(), 1);
  auto closed = engine.embed_query("hello");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text().rfind(prefix, 0), 0u);

  ::setenv("SONVALE_EMBED_MODEL_BASE", server.url("/m").c_str(), 1);
  serve_files(server);
  // The failed attempts above already left requests on the server, so only the difference counts:
  // one for the tokenizer and one for the model.
  const size_t before = server.requests().size();
  auto v = must(engine.embed_query("hello"));
  EXPECT_EQ(server.requests().size(), before + 2);
  EXPECT_EQ(read_file(cache() / "onnx/model.onnx"), read_file(source / "onnx/model.onnx"));
  // The expected text includes "query: ", which `embed_query` puts in front by itself.
  auto expected = expected_vector("query: hello");
  ASSERT_EQ(v.size(), expected.size());
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], expected[i], 1e-6);

  // Another start finds the files and asks for nothing.
  rag::RagEngine second;
  must(second.embed_query("again"));
  EXPECT_EQ(server.requests().size(), before + 2);
}

TEST_F(RagEngineTest, StalledDownloadFails) {
  FakeHttpServer server;
  // Like the cut download, but the connection stays open and silent after 100 of the 1000 bytes,
  // so only the stall timeout can end the wait.
  FakeResponse stall = FakeResponse::text(200, "");
  stall.headers.push_back({"Content-Length", "1000"});
  stall.framing = FakeResponse::Framing::UntilClose;
  stall.pieces = {{{}, std::string(100, 'x'), {}}};
  stall.ending = FakeResponse::Ending::Stall;
  server.enqueue(stall);
  ::setenv("SONVALE_EMBED_MODEL_BASE", server.url("/m").c_str(), 1);
  // 300 ms keeps the test short and appears in the message as "0.3 s".
  rag::RagEngine engine({.stall_timeout = std::chrono::milliseconds(300)});
  auto r = engine.embed_query("hello");
  EXPECT_EQ(error_of(r), "could not load the local RAG model (intfloat/multilingual-e5-small): " +
                             server.url("/m/tokenizer.json") + ": no data for 0.3 s");
  expect_nothing_left();
}

TEST_F(RagEngineTest, TwoFirstCallersLoadOnce) {
  FakeHttpServer server;
  serve_files(server);
  ::setenv("SONVALE_EMBED_MODEL_BASE", server.url("/m").c_str(), 1);
  rag::RagEngine engine;
  // `Result` needs a starting value, so both begin as errors. Each thread writes only its own
  // variable, and both are read after the joins.
  Result<rag::Vector> a = Error(""), b = Error("");
  std::thread t1([&] { a = engine.embed_query("hello"); });
  std::thread t2([&] { b = engine.embed_query("world"); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // One request for each of the two files. A second load would have raised the count.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RagEngineTest, PoolingBatchesAndTokenTypes) {
  for (bool types : {false, true}) {
    SCOPED_TRACE(types);
    // A separate home for each round, so the model written for the first round is not found by the
    // second.
    testing::TempHome local;
    // Written straight into the cache while the server address is unreachable, so a successful
    // embedding shows that nothing had to be fetched.
    write_tiny_model(local.home() / "Sonvale/ModelCache/embeddings/multilingual-e5-small", {8, types});
    ::setenv("SONVALE_EMBED_MODEL_BASE", "http://127.0.0.1:9", 1);
    rag::RagEngine engine;
    // 70 texts of different lengths: three runs, padding in each; the pad
    // row is huge, so pooling that counted it would show.
    std::vector<std::string> texts;
    // Mixes short and long texts within a run: i = 0 gives "hello", i = 1 ends in "l" and i = 2 in
    // "ll". The shorter ones must be padded.
    for (int i = 0; i < 70; ++i) texts.push_back(i % 3 == 0 ? "hello" : "hello world he llo " + std::string(i % 5, 'l'));
    auto vecs = must(engine.embed_with_prefix(rag::kPassagePrefix, texts));
    ASSERT_EQ(vecs.size(), 70u);
    for (size_t i = 0; i < vecs.size(); ++i) {
      // Computed for each text on its own, so this also checks that batching keeps the results in
      // input order.
      auto expected = expected_vector("passage: " + texts[i]);
      float norm = 0;
      for (size_t d = 0; d < 8; ++d) {
        EXPECT_NEAR(vecs[i][d], expected[d], 1e-5) << i;
        norm += vecs[i][d] * vecs[i][d];
      }
      // The squares sum to 1 because each vector is scaled to unit length.
      EXPECT_NEAR(norm, 1.0f, 1e-5);
    }
  }
}

TEST(RagVectors, Normalise) {
  // A zero vector has no direction and dividing by its length would give NaN, so it must stay as
  // it is. The third has length 5, so 3 and 4 become 0.6 and 0.8.
  rag::Vector zero(4, 0.0f), empty, v = {3.0f, 4.0f};
  rag::normalize_vector(zero);
  rag::normalize_vector(empty);
  rag::normalize_vector(v);
  EXPECT_EQ(zero, rag::Vector(4, 0.0f));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(v, (rag::Vector{0.6f, 0.8f}));
}

}  // namespace
}  // namespace sonvale
