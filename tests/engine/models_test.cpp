// Model operations, the benchmark and the placement report against a
// scripted runtime: request bodies with their key order, streams cut
// anywhere, error lines and statuses.
#include <atomic>
#include <thread>

#include "ai/sse.h"
#include "engine_fixture.h"

namespace sonvale::testing {
namespace {

using ai::EngineProgress;
using ai::LocalEngine;
using namespace std::chrono_literals;

class ModelsTest : public EngineTest {
 protected:
  // An engine that adopts `runtime` as the service on the standard port.
  std::unique_ptr<LocalEngine> adopting(FakeHttpServer& runtime, std::chrono::milliseconds stall = 120s) {
    // The handler must be set before this call, because start() already queries the runtime. A
    // failed adoption is recorded without ending the test, since a fatal assertion cannot be used
    // in a function that returns a value.
    auto p = params();
    p.adoption_port = runtime.port();
    p.stall_timeout = stall;
    auto e = std::make_unique<LocalEngine>(p);
    if (!e->start(app)) ADD_FAILURE() << "adoption failed";
    return e;
  }
  // Events are compared as text, so their key order and their number types count too.
  std::vector<std::string> model_progress() {
    std::vector<std::string> out;
    for (const auto& p : events.named("engine:model-progress")) out.push_back(p.dump());
    return out;
  }
  // The last match wins. With no match the result is an empty request, and a comparison with an
  // expected body fails.
  static RecordedRequest last_to(const FakeHttpServer& s, const std::string& target) {
    RecordedRequest last;
    for (const auto& r : s.requests())
      if (r.target == target) last = r;
    return last;
  }
};

// Seven lines for four events: the blank line and the one that is not JSON are skipped, and the
// last one has no line feed, so it never becomes a line.
constexpr const char* kPullStream =
    "{\"status\":\"pulling manifest\"}\n"
    "\n"
    "not json\n"
    "{\"status\":\"pulling abc\",\"total\":2000,\"completed\":500}\n"
    "{\"status\":\"pulling abc\",\"total\":2000,\"completed\":2000}\n"
    "{\"status\":\"success\"}\n"
    "{\"status\":\"trailing bytes without a line feed\"}";

// A count that the line does not carry becomes 0, as in the first and last events.
const std::vector<std::string> kPullEvents = {
    R"({"kind":"model","label":"pulling manifest","downloaded":0,"total":0})",
    R"({"kind":"model","label":"pulling abc","downloaded":500,"total":2000})",
    R"({"kind":"model","label":"pulling abc","downloaded":2000,"total":2000})",
    R"({"kind":"model","label":"success","downloaded":0,"total":0})",
};

// Every way of cutting the stream in two, and byte by byte, gives the same
// events.
TEST(PullLines, TheSameEventsWhereverTheStreamIsCut) {
  // One line buffer and one outcome serve all the pieces of a run, since half a line must survive
  // until the next piece brings the rest. Each run starts with new ones, so no cut affects
  // another.
  auto run = [](const std::vector<std::string>& pieces) {
    std::vector<std::string> seen;
    ai::local_engine::PullOutcome outcome;
    ai::sse::LineBuffer lines;
    for (const auto& piece : pieces) {
      for (const auto& line : lines.push(piece)) {
        // The event is dumped inside the callback, so the test keeps text and no reference to the
        // progress object.
        auto st = ai::local_engine::handle_pull_line(line, "qwen2.5:3b", outcome,
                                                     [&](const EngineProgress& p) { seen.push_back(p.to_json().dump()); });
        // A skipped line is a success too; only an error line may stop the pull.
        EXPECT_TRUE(st);
      }
    }
    // Had the unterminated text been handled, the last status would be that text and not
    // "success".
    EXPECT_EQ(outcome.last_status, "success");
    return seen;
  };
  const std::string s = kPullStream;
  // The bound is inclusive, so the first cut has an empty first piece and the last cut an empty
  // second one; substr() at the very end is valid and gives an empty string.
  for (size_t cut = 0; cut <= s.size(); ++cut) EXPECT_EQ(run({s.substr(0, cut), s.substr(cut)}), kPullEvents) << cut;
  std::vector<std::string> bytes;
  // Builds a string of one character: the arguments are a count and a character.
  for (char c : s) bytes.emplace_back(1, c);
  EXPECT_EQ(run(bytes), kPullEvents);
}

TEST(PullLines, ALineWithoutStatusIsLabelledWithTheModel) {
  // The outcome starts with an earlier status to show that a line without one clears it instead of
  // keeping it. The failure text for a model that is not listed depends on this.
  ai::local_engine::PullOutcome outcome{"earlier"};
  std::vector<std::string> seen;
  auto emit = [&](const EngineProgress& p) { seen.push_back(p.to_json().dump()); };
  EXPECT_TRUE(ai::local_engine::handle_pull_line("{\"completed\":7}\n", "m:1b", outcome, emit));
  EXPECT_EQ(seen, std::vector<std::string>{R"({"kind":"model","label":"m:1b","downloaded":7,"total":0})"});
  EXPECT_EQ(outcome.last_status, std::nullopt);
  // An error line gives a failure with the "ollama: " prefix, and the pull stops there.
  auto err = ai::local_engine::handle_pull_line("{\"error\":\"no space left\"}\n", "m:1b", outcome, emit);
  EXPECT_EQ(err.error().text(), "ollama: no space left");
}

TEST(PullLines, LinesOfAnotherShapeAreSkipped) {
  // A null second member means that no event is expected. One known field of the wrong type, a
  // negative count or a fraction drops the whole line, while a null status counts as absent and
  // falls back to the model's name. Only the outermost object is read: the inner status and its
  // total of -4 change nothing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":5})", nullptr},
      {R"({"total":-1})", nullptr},
      {R"({"completed":1.5})", nullptr},
      {R"({"status":["a"]})", nullptr},
      {R"([{"status":"a"}])", nullptr},
      {R"("status")", nullptr},
      {R"({"status":"a")", nullptr},
      {R"({"status":null,"completed":3})", R"({"kind":"model","label":"m","downloaded":3,"total":0})"},
      {R"({"x":{"status":"inner","total":-4},"status":"outer","digest":"sha256:1"})",
       R"({"kind":"model","label":"outer","downloaded":0,"total":0})"},
  };
  for (const auto& [line, event] : cases) {
    ai::local_engine::PullOutcome outcome;
    std::vector<std::string> seen;
    // These lines come without a line feed and those of the previous test with one; the function
    // takes both.
    EXPECT_TRUE(ai::local_engine::handle_pull_line(line, "m", outcome,
                                                   [&](const EngineProgress& p) { seen.push_back(p.to_json().dump()); }));
    EXPECT_EQ(seen, event ? std::vector<std::string>{event} : std::vector<std::string>{}) << line;
  }
}

// A name without a tag stands for its latest tag: "mistral" matches "mistral" and "mistral:latest"
// but not "mistral:7b". A name with a tag must match in full, so "qwen2.5:3b-instruct" does not
// count as "qwen2.5:3b".
TEST(PullLines, OnlyTheRequestedNameCountsAsInstalled) {
  using ai::local_engine::model_listed;
  struct Case {
    std::vector<std::string> listed;
    std::string requested;
    bool installed;
  };
  const Case cases[] = {
      {{"qwen2.5:3b"}, "qwen2.5:3b", true},
      {{"qwen2.5:7b"}, "qwen2.5:3b", false},  // same family, another size
      {{"mistral:latest"}, "mistral", true},
      {{"mistral:7b"}, "mistral", false},
      {{"mistral"}, "mistral", true},
      {{}, "mistral", false},
      {{"qwen2.5:3b-instruct"}, "qwen2.5:3b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_listed(c.listed, c.requested), c.installed) << c.requested;
}

TEST_F(ModelsTest, PullStreamsProgressThroughTheOwnRuntime) {
  FakeHttpServer upstream;
  const std::string s = kPullStream;
  upstream.set_handler([&](const RecordedRequest& r) {
    // The first piece ends after the ten bytes {"status":, before the value. The "pulling abc"
    // line begins at byte 40, so the cuts at 60 and 67 both fall inside it, the first one within
    // its label.
    if (r.target == "/api/pull")  // cut in the middle of lines, with gaps
      return FakeResponse::stream({s.substr(0, 10), s.substr(10, 50), s.substr(60, 7), s.substr(67)}, 30ms,
                                  "application/x-ndjson");
    if (r.target == "/api/tags") return runtime_json(R"({"models":[{"name":"qwen2.5:3b"}]})");
    return runtime_json("{}");
  });
  install_fake(upstream);
  LocalEngine engine(params());
  ASSERT_TRUE(engine.pull_model(app, "qwen2.5:3b"));  // starts the runtime itself
  auto expected = kPullEvents;
  // This event follows the check against /api/tags, so it is sent only when the model is really
  // listed; a failed pull never sends it.
  expected.push_back(R"({"kind":"model","label":"instalado","downloaded":1,"total":1})");
  EXPECT_EQ(model_progress(), expected);
  EXPECT_EQ(last_to(upstream, "/api/pull").body, R"({"name":"qwen2.5:3b","stream":true})");
  // A finished pull also makes the model the current one.
  EXPECT_EQ(engine.status()["model"], "qwen2.5:3b");
  engine.stop();
}

TEST_F(ModelsTest, PullFailures) {
  // The member listed is the reply to /api/tags: empty stands for a list without models, and "-"
  // for a runtime that answers until the pull and fails after it. The member events counts the
  // progress sent before the failure.
  struct Case {
    const char* name;
    FakeResponse pull;
    std::string listed;
    std::string error;
    size_t events;
  };
  // The error line fails the pull although the model is listed. The redirect is not followed, so
  // the error names 302 and not a failed connection. In "no last status" the line with only a
  // total clears the status "a", which brings in the fallback word, yet it still counts as the
  // second event.
  std::vector<Case> cases = {
      {"error line", FakeResponse::stream({"{\"status\":\"a\"}\n{\"status\":\"b\"}\n{\"error\":\"disk full\"}\n"}),
       R"({"models":[{"name":"m:1b"}]})", "ollama: disk full", 2},
      {"not found", FakeResponse::text(404, "model not found"), "", "pull http 404 Not Found: model not found", 0},
      {"server error", FakeResponse::text(500, "boom"), "", "pull http 500 Internal Server Error: boom", 0},
      {"redirect", FakeResponse::text(302, "").with_header("Location", "http://127.0.0.1:1/x"), "",
       "pull http 302 Found: ", 0},
      {"not listed", FakeResponse::stream({"{\"status\":\"success\"}\n"}), R"({"models":[{"name":"m:7b"}]})",
       "pull finished but the model does not appear installed (last status: success)", 1},
      {"no last status", FakeResponse::stream({"{\"status\":\"a\"}\n{\"total\":3}\n"}), R"({"models":[]})",
       "pull finished but the model does not appear installed (last status: desconocido)", 2},
      {"runtime gone after the stream", FakeResponse::stream({"{\"status\":\"success\"}\n"}), "-",
       "pull finished but the model does not appear installed (last status: success)", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer runtime;
    // The flag is atomic because the handler need not run on the test's thread. It lets the
    // adoption succeed first and makes only the later check fail.
    std::atomic<bool> pulled{false};
    runtime.set_handler([&](const RecordedRequest& r) {
      if (r.target == "/api/pull") {
        pulled = true;
        return c.pull;
      }
      if (c.listed == "-") return pulled ? FakeResponse::text(500, "gone") : runtime_json(R"({"models":[]})");
      return runtime_json(c.listed.empty() ? R"({"models":[]})" : c.listed);
    });
    auto engine = adopting(runtime);
    // The fixture's event list lasts through the whole loop, so it is emptied for the count to
    // cover this case alone.
    events.list.clear();
    // A marker that no case pulls: if it is still there afterwards, the failed pull left the
    // current model alone.
    engine->set_current_model("before");
    auto st = engine->pull_model(app, "m:1b");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(model_progress().size(), c.events);
    EXPECT_EQ(engine->status()["model"], "before");
  }
}

TEST_F(ModelsTest, APullThatStallsFails) {
  FakeHttpServer runtime;
  runtime.set_handler([](const RecordedRequest& r) {
    if (r.target == "/api/pull") return FakeResponse::stream({"{\"status\":\"a\"}\n"}).then(FakeResponse::Ending::Stall);
    return runtime_json(R"({"models":[]})");
  });
  // One second replaces the 120 s default. The limit is on the silence between pieces, so the
  // status that arrives first is still delivered and counted below.
  auto engine = adopting(runtime, 1s);
  auto st = engine->pull_model(app, "m:1b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "chunk: no data received for 1 s");
  EXPECT_EQ(model_progress().size(), 1u);
}

TEST_F(ModelsTest, DeleteClearsOnlyTheSameCurrentModel) {
  FakeHttpServer runtime;
  // The handler reads this variable by reference, so one server can answer later requests with
  // another status.
  int delete_status = 200;
  runtime.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/delete") return FakeResponse::text(delete_status, delete_status == 200 ? "" : "nope");
    return runtime_json(R"({"models":[]})");
  });
  auto engine = adopting(runtime);
  // This name begins with the deleted one; a comparison by prefix would wrongly clear it.
  engine->set_current_model("qwen2.5:3b-instruct");
  ASSERT_TRUE(engine->delete_model(app, "qwen2.5:3b"));
  EXPECT_EQ(engine->status()["model"], "qwen2.5:3b-instruct");
  auto req = last_to(runtime, "/api/delete");
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.body, R"({"name":"qwen2.5:3b"})");

  engine->set_current_model("qwen2.5:3b");
  ASSERT_TRUE(engine->delete_model(app, "qwen2.5:3b"));
  EXPECT_EQ(engine->status()["model"], nullptr);

  // A redirect is a failure here, while the warm-up accepts the same status.
  delete_status = 302;
  EXPECT_EQ(engine->delete_model(app, "x").error().text(), "delete http 302 Found: nope");
  delete_status = 404;
  EXPECT_EQ(engine->delete_model(app, "x").error().text(), "delete http 404 Not Found: nope");
}

TEST_F(ModelsTest, WarmupAndCompletion) {
  FakeHttpServer runtime;
  // Captured by reference: each step below replaces the reply and then makes its call.
  FakeResponse generate = FakeResponse::json(200, "{}");
  runtime.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/generate") return generate;
    return runtime_json(R"({"models":[]})");
  });
  {
    // Neither call starts the runtime on its own, unlike a pull.
    LocalEngine idle(params());
    EXPECT_EQ(idle.warmup("m").error().text(), "engine not running");
    EXPECT_EQ(idle.complete("m", "p").error().text(), "engine not running");
  }
  auto engine = adopting(runtime);

  generate = FakeResponse::text(302, "");  // not an error status: counts as warm
  ASSERT_TRUE(engine->warmup("qwen2.5:3b"));
  EXPECT_EQ(engine->status()["model"], "qwen2.5:3b");
  // Asking for one token makes Ollama load the model at little cost, and keep_alive holds it in
  // memory for 30 minutes.
  EXPECT_EQ(last_to(runtime, "/api/generate").body,
            R"({"model":"qwen2.5:3b","prompt":"ok","stream":false,"think":false,"keep_alive":"30m","options":{"num_predict":1}})");
  generate = FakeResponse::text(404, "");
  EXPECT_EQ(engine->warmup("other").error().text(), "warmup status: 404 Not Found");
  // The failed warm-up of another model must not replace the one that is warm.
  EXPECT_EQ(engine->status()["model"], "qwen2.5:3b");

  generate = FakeResponse::json(200, R"({"response":"  Weekly sync \n","done":true})");
  // The text comes back untrimmed; tidying it is up to the caller.
  EXPECT_EQ(*engine->complete("m", "Title for: x"), "  Weekly sync \n");
  EXPECT_EQ(last_to(runtime, "/api/generate").body,
            R"({"model":"m","prompt":"Title for: x","stream":false,"think":false,"options":{"temperature":0.2,"num_predict":32}})");
  // An empty response is a valid completion, while the next reply, which lacks the key, is a parse
  // error.
  generate = FakeResponse::json(200, R"({"response":""})");
  EXPECT_EQ(*engine->complete("m", "p"), "");
  generate = FakeResponse::json(200, R"({"done":true})");
  // rfind() from position 0 tests for a prefix. The rest of the message is left open because it
  // describes the parse failure in detail.
  EXPECT_EQ(engine->complete("m", "p").error().text().rfind("gen parse: ", 0), 0u);
  generate = FakeResponse::text(500, "x");
  EXPECT_EQ(engine->complete("m", "p").error().text(), "gen status: 500 Internal Server Error");
  EXPECT_EQ(engine->status()["model"], "qwen2.5:3b");  // a completion never changes it
}

TEST(Benchmark, Arithmetic) {
  struct Case {
    std::optional<uint64_t> first;
    uint64_t total;
    uint32_t count;
    uint64_t first_out;
    float rate;
  };
  // The rate is count × 1000 / (total − first): 3 × 1000 / (900 − 400) = 6 tokens per second. A
  // difference of zero is raised to 1, which gives 3 × 1000 / 1 = 3000. Without a first token the
  // total takes its place, 700 here, and the rate is 0.
  const Case cases[] = {
      {400, 900, 3, 400, 6.0f},
      {900, 900, 3, 900, 3000.0f},  // same millisecond: divisor 1
      {std::nullopt, 700, 0, 700, 0.0f},
      {10, 11, 1, 10, 1000.0f},
  };
  for (const auto& c : cases) {
    auto r = ai::local_engine::benchmark_result("m", c.first, c.total, c.count, "");
    EXPECT_EQ(r.first_token_ms, c.first_out);
    EXPECT_EQ(r.total_ms, c.total);
    EXPECT_FLOAT_EQ(r.tokens_per_sec, c.rate);
  }
}

TEST_F(ModelsTest, BenchmarkTimesAScriptedStream) {
  FakeHttpServer runtime;
  FakeResponse generate;
  runtime.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/generate") return generate;
    return runtime_json(R"({"models":[]})");
  });
  auto engine = adopting(runtime);

  generate = FakeResponse::stream({}, 0ms, "application/x-ndjson");
  // Each delay comes before its piece. The first cut splits the key "response", and the first text
  // arrives after 400 ms. Lines without text do not count, text under "thinking" does, and "done"
  // does not end the reading. That leaves "- a", " b", " c" and "after done": four tokens. The
  // last piece has no line feed and is dropped.
  generate.pieces = {{0ms, "{\"response\":\"\"}\n{\"resp", {}},
                     {400ms, "onse\":\"- a\"}\n", {}},
                     {0ms, "{\"response\":\"\",\"thinking\":\" b\"}\n{\"response\":\" c\"}\n", {}},
                     {500ms, "{\"response\":\"\",\"done\":true}\n{\"response\":\"after done\"}\n", {}},
                     {300ms, "{\"response\":\"x\"}", {}}};  // apart, so "after done" is read first
  auto r = engine->benchmark(app, "qwen2.5:3b");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model, "qwen2.5:3b");
  EXPECT_EQ(r->output, "- a b c" "after done");
  EXPECT_EQ(r->token_count, 4u);
  EXPECT_GE(r->first_token_ms, 400u);
  // The 500 ms delay lies between the first token and the end of the stream; only lower bounds are
  // checked, since a busy machine can add any amount of time.
  EXPECT_GE(r->total_ms, r->first_token_ms + 500);
  // Worked out from the measured times, as they differ between runs. With a first token at 400 ms
  // and a total of 1200 ms it would be 4 × 1000 / 800 = 5.
  EXPECT_FLOAT_EQ(r->tokens_per_sec, 4.0f * 1000.0f / static_cast<float>(r->total_ms - r->first_token_ms));
  EXPECT_EQ(engine->status()["model"], "qwen2.5:3b");
  EXPECT_EQ(
      last_to(runtime, "/api/generate").body,
      R"({"model":"qwen2.5:3b","system":"You are Tavrel, a meeting copilot. Always answer in the language of the question. Return 2 one-line bullets with phrases ready to say. Nothing else.",)"
      R"("prompt":"A customer just asked: 'why should we choose your product over competitor X?'. Give me 2 concrete answers I can say right now.",)"
      R"("stream":true,"think":false,"keep_alive":"30m","options":{"temperature":0.4,"num_predict":180}})");

  // No text at all.
  generate = FakeResponse::stream({"{\"response\":\"\"}\n{\"done\":true}\n"});
  // This run succeeds without any text, so it still makes "m" the current model, which the last
  // check of the test relies on.
  r = engine->benchmark(app, "m");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token_count, 0u);
  EXPECT_EQ(r->tokens_per_sec, 0.0f);
  EXPECT_EQ(r->first_token_ms, r->total_ms);
  EXPECT_EQ(r->output, "");

  // Failures leave the current model.
  generate = FakeResponse::stream({"{\"response\":\"a\"}\n{\"error\":\"model crashed\"}\n"});
  // The runtime's own message comes through without the "ollama: " prefix that a pull adds.
  EXPECT_EQ(engine->benchmark(app, "other").error().text(), "model crashed");
  generate = FakeResponse::text(503, "busy");
  EXPECT_EQ(engine->benchmark(app, "other").error().text(), "benchmark http 503 Service Unavailable: busy");
  // The connection closes before the body is complete, so the run fails even though text has
  // already arrived.
  generate = FakeResponse::stream({"{\"response\":\"a\"}\n"}).then(FakeResponse::Ending::Close);
  EXPECT_EQ(engine->benchmark(app, "other").error().text().rfind("chunk: ", 0), 0u);
  EXPECT_EQ(engine->status()["model"], "m");
}

TEST(RuntimeInfo, ReportByPlacement) {
  ai::resources::SystemInfo sys;
  // These two values give the "0.5/1.0 GB" in the diagnostics: 512 / 1024 free of 1024 / 1024 in
  // all.
  sys.vram_mb = 1024;
  sys.vram_available_mb = 512;
  struct Case {
    const char* ps;
    std::optional<std::string> current;
    std::string json;
  };
  // The report takes the current model if it is loaded and otherwise the first one listed. From 85
  // percent the mode is "gpu", at 84 it is "partial". The percentage is cut to a whole number: 9
  // of 1000 is 0.9, which becomes 0 and "cpu", while onGpu stays true for any bytes in graphics
  // memory. A size of 0 gives 0 percent and no division, and the largest 64-bit value over a size
  // of 2 is capped at 100.
  const Case cases[] = {
      {R"({"models":[]})", std::nullopt,
       R"({"port":7,"model":null,"onGpu":false,"gpuMode":"idle","gpuPercent":0,"diagnostic":"No model loaded. Run Warm up or Test to measure the real runtime.","sizeVram":0,"size":0})"},
      {R"({"models":[{"name":"a","size":100,"size_vram":100},{"name":"b","size":100,"size_vram":84}]})", "b",
       R"({"port":7,"model":"b","onGpu":true,"gpuMode":"partial","gpuPercent":84,"diagnostic":"Partial offload: 84% in VRAM and the rest in RAM/CPU. Free VRAM: 0.5/1.0 GB. Close apps using the GPU or pick a smaller tag.","sizeVram":84,"size":100})"},
      {R"({"models":[{"name":"a","size":100,"size_vram":100},{"name":"b"}]})", "not-loaded",
       R"({"port":7,"model":"a","onGpu":true,"gpuMode":"gpu","gpuPercent":100,"diagnostic":"Actual GPU use: 100% of the model is in VRAM.","sizeVram":100,"size":100})"},
      {R"({"models":[{"name":"a","size":1000,"size_vram":9}]})", std::nullopt,
       R"({"port":7,"model":"a","onGpu":true,"gpuMode":"cpu","gpuPercent":0,"diagnostic":"Actual CPU use: Ollama has not placed any weights in VRAM. Free VRAM: 0.5/1.0 GB. Check open apps, GPU drivers and the Ollama runtime.","sizeVram":9,"size":1000})"},
      {R"({"models":[{"name":"a","size":0,"size_vram":5}]})", std::nullopt,
       R"({"port":7,"model":"a","onGpu":true,"gpuMode":"cpu","gpuPercent":0,"diagnostic":"Actual CPU use: Ollama has not placed any weights in VRAM. Free VRAM: 0.5/1.0 GB. Check open apps, GPU drivers and the Ollama runtime.","sizeVram":5,"size":0})"},
      {R"({"models":[{"name":"a","size":100,"size_vram":85}]})", std::nullopt,
       R"({"port":7,"model":"a","onGpu":true,"gpuMode":"gpu","gpuPercent":85,"diagnostic":"Actual GPU use: 85% of the model is in VRAM.","sizeVram":85,"size":100})"},
      {R"({"models":[{"name":"a","size":2,"size_vram":18446744073709551615}]})", std::nullopt,
       R"({"port":7,"model":"a","onGpu":true,"gpuMode":"gpu","gpuPercent":100,"diagnostic":"Actual GPU use: 100% of the model is in VRAM.","sizeVram":18446744073709551615,"size":2})"},
  };
  // The port is only passed through, so any number will do and no runtime is needed.
  for (const auto& c : cases)
    EXPECT_EQ(ai::local_engine::runtime_info_from(7, Json::parse(c.ps), c.current, sys).to_json().dump(), c.json);
}

TEST_F(ModelsTest, RuntimeInfoNeedsARunningEngine) {
  FakeGraphics graphics(home.root() / "machine");
  // 8 GiB in all and 1 GiB in use give the "7.0/8.0 GB" of the diagnostic. The uint64_t matters: 8
  // shifted by 30 does not fit in a 32-bit int.
  graphics.drm_card("card0", "0x1002", uint64_t{8} << 30, uint64_t{1} << 30);
  LocalEngine idle(params());
  EXPECT_EQ(idle.runtime_info().error().text(), "engine not running");
  FakeHttpServer runtime;
  FakeResponse ps = runtime_json(R"({"models":[{"name":"a","size":10,"size_vram":0}]})");
  runtime.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/api/ps") return ps;
    return runtime_json(R"({"models":[]})");
  });
  auto engine = adopting(runtime);
  auto info = engine->runtime_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->model, "a");
  EXPECT_EQ(info->gpu_mode, "cpu");
  EXPECT_EQ(info->diagnostic,
            "Actual CPU use: Ollama has not placed any weights in VRAM. Free VRAM: 7.0/8.0 GB. Check open apps, GPU "
            "drivers and the Ollama runtime.");
  // The body is valid JSON but has no models, and the failure is reported as one of parsing, not
  // by its http status.
  ps = FakeResponse::text(500, R"({"error":"boom"})");
  EXPECT_EQ(engine->runtime_info().error().text().rfind("ps parse: ", 0), 0u);
}

}  // namespace
}  // namespace sonvale::testing
