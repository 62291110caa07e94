// Knowledge base: `rag_search` through the router on a project of 100,000
// indexed chunks (384-d vectors, ~500-byte texts), warm (the project's
// vectors cached), cold (the cache dropped before each search) and the plain
// path (load every candidate and rank it afresh); and `embed_with_prefix` on
// 128 texts of ~80 words against a plain ONNX Runtime session with the same
// options on the same pre-tokenised batches of 32.
//
// The models are generated (python3-onnx): for the search, a 384-wide table;
// for the embedding, a table and 12 residual feed-forward layers of width
// 384 with random weights, unless SONVALE_BENCH_E5_DIR names a folder with
// the real tokenizer.json and onnx/model.onnx.
#include <benchmark/benchmark.h>

// The program opens ONNX Runtime itself (rag::ensure_onnx_runtime).
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <random>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "rag/engine.h"
#include "rag/rag_fixtures.h"
#include "rag/retrieval.h"
#include "rag/schema.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/text.h"
#include "rag/tokenizer.h"
#include "settings/prompt_language.h"
#include "support/router_call.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;

// The search query, "precio del plan y soporte", shares three words with this list. A 500-byte
// text holds about 70 random draws from the 16 words, so nearly every chunk contains all three.
const char* kWords[] = {"precio", "plan", "cliente", "soporte", "factura", "contrato", "datos", "equipo",
                        "hello",  "world", "ventas", "informe", "correo", "agenda", "llamada", "oferta"};

// The scratch home is declared first, so it exists before the app, router and database are built
// and goes after them. The engine and database are kept here as well as in the app's state, so a
// bench can reach the same objects the router's commands use.
struct SearchSetup {
  testing::TempHome home;
  App app;
  Router router{app};
  std::shared_ptr<rag::RagEngine> engine;
  std::shared_ptr<Db> db;
  std::string project;
  SearchSetup() {
    // The width must match the 384-component vectors stored below, since the query vector from
    // this model is compared with them.
    rag_test::write_tiny_model(home.home() / "Sonvale/ModelCache/embeddings/multilingual-e5-small", {384});
    db = *Db::open();
    (void)rag::ensure_schema(*db);
    engine = std::make_shared<rag::RagEngine>();
    app.state().manage(db);
    app.state().manage(engine);
    app.state().manage(std::make_shared<ai::prompts::PromptLanguage>());
    register_all_commands(router);
    // The fixed seed repeats the same texts and vectors from run to run, which keeps timings
    // comparable.
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::uniform_int_distribution<size_t> w(0, std::size(kWords) - 1);
    (void)db->with_conn([&](sql::Connection& c) -> Status {
      project = rag::create_project(c, "Bench", std::nullopt, std::nullopt)->id;
      // One transaction spans all 1,000 documents, so the 100,000 chunks are filled in under a
      // single final commit; a failed step returns before reaching it.
      sql::Transaction tx(c);
      SONVALE_TRY(tx.begin());
      for (int d = 0; d < 1000; ++d) {
        auto doc = rag::upsert_document_record(c, project, "doc" + std::to_string(d) + ".md", "/x", std::nullopt,
                                               rag::hash_bytes(std::to_string(d)));
        std::vector<std::string> texts;
        std::vector<rag::Vector> vecs;
        for (int k = 0; k < 100; ++k) {
          // Words are added until the length reaches 500; the longest adds 9 bytes with its space,
          // so a text ends between 500 and 508 bytes.
          std::string t;
          while (t.size() < 500) t += std::string(kWords[w(rng)]) + " ";
          texts.push_back(std::move(t));
          // Independent normal components, once normalised, give directions with no preferred
          // axis, so the stored vectors form no clusters.
          rag::Vector v(384);
          for (auto& x : v) x = n(rng);
          rag::normalize_vector(v);
          vecs.push_back(std::move(v));
        }
        SONVALE_TRY(rag::store_document_chunks(c, *doc, texts, vecs));
      }
      return tx.commit();
    });
  }
};

// Built on the first call and then shared by the three search benches, so the costly fill happens
// once, outside their timed loops, and the engine's cache carries over between them.
SearchSetup& search_setup() {
  static SearchSetup s;
  return s;
}

// Sorts the caller's samples in place and sets no counters when there are none. With 5 samples the
// indexes are 5/2 = 2 and 5*99/100 = 4, so p99 is then simply the slowest run.
void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// Keeps a duration for each call because percentiles can't be recovered from the library's mean.
// The samples are local to one invocation, so trial runs made to settle the iteration count don't
// mix into the reported ones.
template <class F>
void timed(benchmark::State& state, F&& f) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}

// The plain path spells out the same query and limit by hand; change them together or the benches
// stop measuring the same search.
Json search_args(const SearchSetup& s) { return {{"projectId", s.project}, {"query", "precio del plan y soporte"}, {"limit", 5}}; }

void BM_RagSearch100kWarm(benchmark::State& state) {
  auto& s = search_setup();
  (void)testing::call_command(s.router, "rag_search", search_args(s));  // fills the cache
  timed(state, [&] { benchmark::DoNotOptimize(testing::call_command(s.router, "rag_search", search_args(s))); });
}
BENCHMARK(BM_RagSearch100kWarm)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_RagSearch100kCold(benchmark::State& state) {
  auto& s = search_setup();
  timed(state, [&] {
    // The drop is inside the timed call, so its own cost counts towards the cold figure.
    s.engine->search_cache().drop(s.project);
    benchmark::DoNotOptimize(testing::call_command(s.router, "rag_search", search_args(s)));
  });
}
BENCHMARK(BM_RagSearch100kCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RagSearch100kPlain(benchmark::State& state) {
  auto& s = search_setup();
  timed(state, [&] {
    auto q = *s.engine->embed_query("precio del plan y soporte");
    // Only the load holds the connection; ranking runs after with_conn has returned, on candidates
    // moved out of the result.
    auto cands = *s.db->with_conn([&](sql::Connection& c) { return rag::load_project_candidates(c, s.project); });
    benchmark::DoNotOptimize(rag::rank_project_candidates(std::move(cands), q, "precio del plan y soporte", 5));
  });
}
BENCHMARK(BM_RagSearch100kPlain)->Unit(benchmark::kMillisecond)->Iterations(5);

struct EmbedSetup {
  testing::TempHome home;
  fs::path dir;
  std::vector<std::string> texts;
  EmbedSetup() {
    const char* real = std::getenv("SONVALE_BENCH_E5_DIR");
    // The engine is given no path, so the model has to be laid out in this folder under the
    // scratch home, whether copied or generated.
    dir = home.home() / "Sonvale/ModelCache/embeddings/multilingual-e5-small";
    if (real) {
      fs::create_directories(dir / "onnx");
      fs::copy_file(fs::path(real) / "tokenizer.json", dir / "tokenizer.json");
      fs::copy_file(fs::path(real) / "onnx/model.onnx", dir / "onnx/model.onnx");
    } else {
      rag_test::write_tiny_model(dir, {384, false, 12});
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<size_t> w(0, std::size(kWords) - 1);
    // The count must stay a multiple of 32, because the plain session's batch loop reads 32 texts
    // from every start; 128 gives four full batches.
    for (int i = 0; i < 128; ++i) {
      std::string t;
      for (int k = 0; k < 80; ++k) t += std::string(kWords[w(rng)]) + " ";
      texts.push_back(std::move(t));
    }
  }
};

EmbedSetup& embed_setup() {
  static EmbedSetup s;
  return s;
}

void BM_EmbedWithPrefix128(benchmark::State& state) {
  auto& s = embed_setup();
  rag::RagEngine engine;
  (void)engine.embed_query("warm up");
  for (auto _ : state) benchmark::DoNotOptimize(engine.embed_with_prefix(rag::kPassagePrefix, s.texts));
  state.counters["texts_per_s"] = benchmark::Counter(128.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbedWithPrefix128)->Unit(benchmark::kMillisecond)->MinTime(3);

// The baseline: a plain session, the same options and inputs, tokenised
// beforehand; only the runs are timed.
void BM_PlainOrtSession128(benchmark::State& state) {
  auto& s = embed_setup();
  auto tok = *rag::Tokenizer::load(s.dir / "tokenizer.json");
  // With ORT_API_MANUAL_INIT the C++ wrappers have no API table until it is set, so this must
  // succeed before the first Ort object is created.
  if (auto st = rag::ensure_onnx_runtime(); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bench");
  Ort::SessionOptions opts;
  opts.SetIntraOpNumThreads(2);
  Ort::Session session(env, (s.dir / "onnx/model.onnx").c_str(), opts);
  Ort::AllocatorWithDefaultOptions alloc;
  // A session rejects input names its model doesn't declare, so the third tensor is passed only if
  // the model lists it.
  bool types = false;
  for (size_t i = 0; i < session.GetInputCount(); ++i)
    if (std::string(session.GetInputNameAllocated(i, alloc).get()) == "token_type_ids") types = true;
  // Copied into a string because the allocated name is freed at the end of this statement; the
  // pointer handed to Run later points into this copy.
  const std::string out_name = session.GetOutputNameAllocated(0, alloc).get();
  // Owns the buffers that the input tensors merely wrap, so the batches must outlive each Run.
  struct Batch {
    std::vector<int64_t> ids, mask, types;
    int64_t shape[2];
  };
  std::vector<Batch> batches;
  for (size_t start = 0; start < s.texts.size(); start += 32) {
    std::vector<std::vector<int64_t>> ids;
    size_t seq = 0;
    for (size_t i = start; i < start + 32; ++i) {
      ids.push_back(tok->encode(std::string(rag::kPassagePrefix) + s.texts[i]));
      // Each batch is padded to its own longest text, not to a global maximum.
      seq = std::max(seq, ids.back().size());
    }
    Batch b;
    b.ids.assign(32 * seq, tok->pad_id());
    b.mask.assign(32 * seq, 0);
    b.types.assign(32 * seq, 0);
    for (size_t r = 0; r < 32; ++r)
      for (size_t k = 0; k < ids[r].size(); ++k) {
        // Rows lie end to end: with seq = 100, token 5 of row 2 goes to index 205. Positions past
        // a row's tokens keep the pad id and mask 0.
        b.ids[r * seq + k] = ids[r][k];
        b.mask[r * seq + k] = 1;
      }
    b.shape[0] = 32;
    b.shape[1] = static_cast<int64_t>(seq);
    batches.push_back(std::move(b));
  }
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<const char*> names = {"input_ids", "attention_mask"};
  if (types) names.push_back("token_type_ids");
  const char* out = out_name.c_str();
  for (auto _ : state) {
    for (auto& b : batches) {
      // Creating the tensors copies no token data, so doing it inside the timed loop adds little.
      // Their order must match `names`.
      std::vector<Ort::Value> in;
      in.push_back(Ort::Value::CreateTensor<int64_t>(mem, b.ids.data(), b.ids.size(), b.shape, 2));
      in.push_back(Ort::Value::CreateTensor<int64_t>(mem, b.mask.data(), b.mask.size(), b.shape, 2));
      if (types) in.push_back(Ort::Value::CreateTensor<int64_t>(mem, b.types.data(), b.types.size(), b.shape, 2));
      benchmark::DoNotOptimize(session.Run(Ort::RunOptions{nullptr}, names.data(), in.data(), in.size(), &out, 1));
    }
  }
  state.counters["texts_per_s"] = benchmark::Counter(128.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainOrtSession128)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace sonvale
