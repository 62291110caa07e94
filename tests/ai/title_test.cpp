/*
 * Checks which source a title comes from and what that source is asked: the cloud service, the
 * local engine, or a heuristic that needs neither. Two fake HTTP servers on loopback play the
 * cloud and the engine's runtime, and the requests they record show who was called. The fixture
 * points the cloud address and device token at the fake through environment variables; a test sets
 * the replies first and then asks for a title. The last test goes through the command router
 * instead, with no local engine.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ai/cloud_ai.h"
#include "ai/copilot/title.h"
#include "ai_test_util.h"
#include "commands/ai_helpers.h"
#include "core/app.h"
#include "core/http_client.h"
#include "core/router.h"
#include "settings/secrets.h"
#include "support/fake_http_server.h"
#include "support/router_call.h"

namespace sonvale::ai::title {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testutil::ScopedEnv;

// A local engine served by a fake runtime on loopback: one non-streaming
// generation, as the engine sends it.
class LoopbackEngine final : public LocalModelEngine {
 public:
  // The server is borrowed, not owned. Null stands for an engine that is not running: port() is
  // then empty and complete() fails before it sends a request.
  explicit LoopbackEngine(FakeHttpServer* server) : server_(server) {}
  std::optional<uint16_t> port() const override {
    if (!server_) return std::nullopt;
    return server_->port();
  }
  Result<std::string> complete(const std::string& model, const std::string& prompt) const override {
    if (!server_) return Error("engine not running");
    http::Request req;
    req.method = "POST";
    req.url = server_->url("/api/generate");
    // With streaming off the answer is one JSON object, which the single parse below depends on.
    req.body = Json{{"model", model}, {"prompt", prompt}, {"stream", false}, {"think", false},
                    {"options", Json{{"temperature", 0.2}, {"num_predict", 32}}}}
                   .dump();
    http::Transfer t(std::move(req));
    std::string body;
    if (!t.start() || !t.read_to_end(body)) return Error("gen http: failed");
    // Any status outside 200 to 299 is an error, so the 500 in Routes counts as a failed engine
    // and not as a poor answer.
    if (t.status() < 200 || t.status() > 299) return Error("gen status: " + std::to_string(t.status()));
    // Parsing without exceptions turns a bad body into a discarded value, which is not an object,
    // so bad JSON and a wrong shape end in the same error.
    Json v = Json::parse(body, nullptr, false);
    if (!v.is_object() || !v.contains("response") || !v["response"].is_string()) return Error("gen parse: bad");
    return v["response"].get<std::string>();
  }

 private:
  FakeHttpServer* server_;
};

FakeResponse cloud_says(const std::string& text) {
  return FakeResponse::json(200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}.dump());
}

FakeResponse engine_says(const std::string& text) { return FakeResponse::json(200, Json{{"response", text}}.dump()); }

constexpr const char* kTranscript =
    "Hablamos del presupuesto anual de marketing. El presupuesto anual sube y marketing pide más.";
// In kTranscript the words presupuesto, anual and marketing occur twice and lead in order of
// appearance; hablamos occurs once and follows.
constexpr const char* kHeuristic = "presupuesto_anual_marketing_hablamos";

class Titles : public ::testing::Test {
 protected:
  std::string title(bool cloud, bool engine_runs, std::optional<std::string> model = std::nullopt,
                    std::string transcript = kTranscript) {
    // The engine lives for this one call, so one fixture can switch between a running and a
    // stopped engine.
    LoopbackEngine engine(engine_runs ? &engine_server : nullptr);
    return suggest_title_from_transcript(TitleRequest{std::move(transcript), std::move(model), cloud}, engine,
                                         &store);
  }
  size_t cloud_calls() const { return cloud.requests().size(); }
  size_t engine_calls() const { return engine_server.requests().size(); }

  secrets::FileStore store;
  FakeHttpServer cloud;
  FakeHttpServer engine_server;
  // Must stay declared after cloud, because its initializer needs the address of a server that
  // already exists.
  ScopedEnv base{"SONVALE_API_BASE", cloud.url().c_str()};
  ScopedEnv token{"SONVALE_DEVICE_TOKEN", "tok-1"};
};

TEST_F(Titles, HeuristicWithoutAnyModel) {
  EXPECT_EQ(title(false, false), kHeuristic);
  // The transcript holds nothing but filler words, so the heuristic gives an empty title and not
  // an error.
  EXPECT_EQ(title(false, false, std::nullopt, "y el de la"), "");
  EXPECT_EQ(cloud_calls(), 0u);
  EXPECT_EQ(engine_calls(), 0u);
}

TEST_F(Titles, Routes) {
  struct Case {
    const char* name;
    bool cloud;
    const char* token;                   // null: no device token
    // None where no cloud call is expected; a stray call would get a 404 and upset the count.
    std::optional<FakeResponse> cloud_answer;
    std::optional<FakeResponse> engine_answer;  // none: the engine is not running
    const char* title;
    size_t cloud_calls, engine_calls;
  };
  // An answer that arrives but is useless goes straight to the heuristic, while a failed cloud
  // call (402, or a body that is not JSON) moves on to the engine. The first answer shows the
  // cleaning: the lead-in and "for" are dropped and the title stops after five words, before
  // "year".
  const Case cases[] = {
      {"cloud answers", true, "tok-1", cloud_says("Here is \"Acme contract renewal plan for next year\""),
       engine_says("ignored_here"), "acme_contract_renewal_plan_next", 1, 0},
      {"cloud not asked for", false, "tok-1", std::nullopt, engine_says("login_bugs_stripe_demo"),
       "login_bugs_stripe_demo", 0, 1},
      {"no token", true, nullptr, std::nullopt, engine_says("login_bugs_stripe_demo"), "login_bugs_stripe_demo", 0, 1},
      {"cloud fails, engine answers", true, "tok-1", FakeResponse::json(402, "{}"),
       engine_says("Título: Renovación contrato Acme"), "renovacion_contrato_acme", 1, 1},
      {"useless cloud answer goes to the heuristic", true, "tok-1", cloud_says("Summary of the meeting"),
       engine_says("login_bugs_stripe_demo"), kHeuristic, 1, 0},
      {"useless engine answer", false, nullptr, std::nullopt, engine_says("reunion"), kHeuristic, 0, 1},
      {"engine fails", false, nullptr, std::nullopt, FakeResponse::json(500, "{}"), kHeuristic, 0, 1},
      {"cloud fails, no engine", true, "tok-1", FakeResponse::text(200, "not json"), std::nullopt, kHeuristic, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's token for this pass; null leaves the variable unset.
    ScopedEnv tok("SONVALE_DEVICE_TOKEN", c.token);
    // The servers keep their requests from earlier cases, so the counts are compared as
    // differences.
    const size_t cloud_before = cloud_calls(), engine_before = engine_calls();
    cloud.set_handler([&](const testing::RecordedRequest&) { return c.cloud_answer.value_or(FakeResponse::json(404, "{}")); });
    engine_server.set_handler(
        [&](const testing::RecordedRequest&) { return c.engine_answer.value_or(FakeResponse::json(404, "{}")); });
    EXPECT_EQ(title(c.cloud, c.engine_answer.has_value()), c.title);
    EXPECT_EQ(cloud_calls() - cloud_before, c.cloud_calls);
    EXPECT_EQ(engine_calls() - engine_before, c.engine_calls);
  }
}

TEST_F(Titles, PromptAndModels) {
  cloud.enqueue(cloud_says("acme_contract_renewal"));
  EXPECT_EQ(title(true, false, "m", "  We talked about Acme.  \n"), "acme_contract_renewal");
  ASSERT_EQ(cloud_calls(), 1u);
  const auto sent = cloud.requests().back();
  EXPECT_EQ(sent.target, "/v1/ai/messages");
  Json body = Json::parse(sent.body);
  EXPECT_EQ(body["model"], cloud_ai::kModel);  // never the caller's model
  EXPECT_EQ(body["max_tokens"], 256);
  const std::string prompt = body["messages"][0]["content"];
  // The blanks and the line feed around the transcript are gone before it enters the prompt.
  EXPECT_EQ(prompt, title_prompt("We talked about Acme."));
  // Comparing with title_prompt() alone would accept any wording; the fixed start and end pin the
  // text itself.
  EXPECT_TRUE(prompt.starts_with("You generate titles for recordings. Return ONLY a snake_case title"));
  EXPECT_TRUE(prompt.ends_with("login_bugs_stripe_demo\n\nTranscript:\n---\nWe talked about Acme.\n---\nTitle:"));

  // White space only still asks; the prompt holds nothing between the lines.
  engine_server.enqueue(engine_says("x"));
  // The engine's "x" is no usable title and the heuristic has no words to work on, so the result
  // is empty.
  EXPECT_EQ(title(false, true, std::nullopt, " \n "), "");
  Json gen = Json::parse(engine_server.requests().back().body);
  // With no model from the caller the engine gets this default; the last call below shows that a
  // caller's model does reach the engine.
  EXPECT_EQ(gen["model"], "qwen2.5:3b-instruct-q4_K_M");
  EXPECT_TRUE(gen["prompt"].get<std::string>().ends_with("Transcript:\n---\n\n---\nTitle:"));

  engine_server.enqueue(engine_says("x"));
  (void)title(false, true, "llama3.2:1b");
  EXPECT_EQ(Json::parse(engine_server.requests().back().body)["model"], "llama3.2:1b");
}

TEST(TitleCommand, NeverFailsAndStaysOffTheNetwork) {
  FakeHttpServer cloud;
  ScopedEnv base("SONVALE_API_BASE", cloud.url().c_str());
  ScopedEnv token("SONVALE_DEVICE_TOKEN", "tok-1");
  App app;
  // The services are stored under their interface types, so the template argument has to name the
  // interface and not the concrete class.
  app.state().manage<secrets::SecretStore>(std::make_shared<secrets::FileStore>());
  app.state().manage<LocalModelEngine>(std::make_shared<NoLocalEngine>());
  Router router(app);
  commands::register_ai_helper_commands(router);

  auto r = testing::call_command(router, "suggest_title_from_transcript",
                                 Json{{"transcript", kTranscript}, {"cloud", false}, {"model", nullptr}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, kHeuristic);
  // Leaves out cloud and model: both may be missing, and an empty transcript is still a success.
  r = testing::call_command(router, "suggest_title_from_transcript", Json{{"transcript", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace sonvale::ai::title
