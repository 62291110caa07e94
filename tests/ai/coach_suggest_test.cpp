/*
 * Runs whole suggestions against a fake HTTP server and a fake knowledge source, and checks what
 * the user interface would receive: deltas, progress events and log lines. run_suggestion blocks
 * until the run is over, so cases that interfere with a run do so from a second thread, which
 * first waits for a delta or a request to be sure the run has got that far. An accepted run sends
 * "start" first and one "done" with its reason last; a refused one sends nothing and returns the
 * error. The fixture is new for each test, but table cases within a test share its server,
 * recorder and registry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/copilot/coach_knowledge.h"
#include "ai/copilot/coach_state.h"
#include "ai/copilot/suggest.h"
#include "coach_fakes.h"
#include "core/events.h"
#include "core/runtime.h"
#include "settings/prompt_language.h"
#include "support/fake_http_server.h"

namespace sonvale::ai::coach {
namespace {

using namespace std::chrono_literals;
using sonvale::testing::FakeHttpServer;
using sonvale::testing::FakeResponse;
using namespace coach::testing;

class CoachSuggest : public ::testing::Test {
 public:
  // The services refer to the fixture's own state and recorder, which is how a test can cancel the
  // run or read its events while this call is still blocked.
  Status run(const SuggestRequest& r) {
    const CoachServices services{state, rec.events, rt, knowledge, lang, nullptr};
    return run_suggestion(services, r);
  }
  // The sizes matter to the log checks below: the document has 21 characters, and the transcript
  // has 32 with its outer spaces or 28 once trimmed.
  SuggestRequest request(std::string url, std::string run_id = "run-1") {
    SuggestRequest r;
    r.run_id = std::move(run_id);
    r.provider_cfg.kind = ProviderKind::OpenaiCompat;
    r.provider_cfg.url = std::move(url);
    r.provider_cfg.api_key = "sk-secret";
    r.provider_cfg.model = "m1";
    r.system_doc = "Sales call with ACME.";
    r.transcript = "  How much does the plan cost?  ";
    return r;
  }

  // Declared first and so destroyed last, after the registry, the recorder and the server.
  Runtime rt;
  CoachState state;
  Recorder rec;
  std::shared_ptr<FakeKnowledge> knowledge = std::make_shared<FakeKnowledge>();
  prompts::PromptLanguage lang;
  FakeHttpServer server;
  // The server's request count before the case's run: earlier cases'
  // requests stay on record.
  size_t requests_before = 0;
};

// Goes through the ways a run can end. A failure sends an "error" delta before "done:error",
// whereas a cancel sends only "done:cancelled". Text that arrived before the failure or cancel
// stays sent.
TEST_F(CoachSuggest, Outcomes) {
  using Action = std::function<void(CoachSuggest&)>;
  struct Case {
    const char* name;
    FakeResponse response;
    std::optional<std::string> url;  // instead of the server's
    Action during;                   // runs beside the run
    std::vector<std::string> deltas;
    std::vector<std::string> logs;  // prefixes that must be there
  };
  // The line ends are in a separate literal because a raw string would keep the backslashes. The
  // blank line they form is what closes a server-sent event.
  const std::string quota = R"(data: {"error":{"message":"quota"}})" "\n\n";
  Case cases[] = {
      {"complete", FakeResponse::stream({sse("Hel"), sse("lo"), "data: [DONE]\n\n"}), {}, {},
       {"start", "delta:Hel", "delta:lo", "done:complete"},
       {"debug emitted Start", "info first delta (3 chars)", "info done, 2 deltas total", "debug provider finished ok",
        "debug run cleanup complete"}},
      {"no text at all", FakeResponse::stream({"data: [DONE]\n\n"}), {}, {}, {"start", "done:complete"},
       {"info done, 0 deltas total"}},
      {"error event inside the stream", FakeResponse::stream({sse("Hel"), quota}), {}, {},
       {"start", "delta:Hel", "error:openai stream error: quota", "done:error"}, {"error stream error: openai stream error: quota"}},
      {"refused status", FakeResponse::text(401, "bad key"), {}, {},
       {"start", "error:openai 401 Unauthorized: bad key", "done:error"}, {}},
      {"request not sent", FakeResponse::text(200, ""), "http://127.0.0.1:" + std::to_string(sonvale::testing::closed_port()),
       {}, {"start", "error:*", "done:error"}, {"error provider returned Err: "}},
      {"cancel while streaming", FakeResponse::stream({sse("Hel")}).then(FakeResponse::Ending::Stall), {},
       [](CoachSuggest& t) {
         // Waits for the first text, so the cancel hits a stream already under way. A failed
         // ASSERT here leaves only this lambda, not the test.
         ASSERT_TRUE(t.rec.wait_for_delta("delta"));
         t.state.cancel("run-1");
       },
       {"start", "delta:Hel", "done:cancelled"}, {"error stream error: cancelled"}},
      {"superseded before the headers", FakeResponse::no_answer(), {},
       [](CoachSuggest& t) {
         // Compares with the count taken before the run, as the server keeps old requests. With
         // five on record it waits for the sixth; waiting for a fixed number could be met by an
         // earlier case.
         ASSERT_TRUE(t.server.wait_for_requests(t.requests_before + 1));
         // No cancel is called here: starting another run is enough to stop the first, by the
         // registry's rule. It is removed again at once so that it does not linger in the
         // registry.
         auto other = t.state.begin_run("run-2");
         ASSERT_TRUE(other);
         (*other)->remove();
       },
       {"start", "done:cancelled"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoachSuggest& t = *this;
    rec.clear();
    // A case with its own address never reaches this server. A response queued for it would stay
    // there and be served to the next case.
    if (!c.url) server.enqueue(c.response);
    requests_before = server.requests().size();
    std::thread side;
    if (c.during) side = std::thread([&] { c.during(t); });
    const auto began = Clock::now();
    EXPECT_TRUE(run(request(c.url.value_or(server.url()))));
    // Joined before the ASSERT below, because returning from the test with a joinable thread would
    // end the program.
    if (side.joinable()) side.join();
    // Five seconds is the shortest limit a run can have, so a case that ended by its deadline and
    // not by its own cause fails here.
    EXPECT_LT(Clock::now() - began, 5s);
    auto got = rec.deltas();
    ASSERT_EQ(got.size(), c.deltas.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.deltas[i];
      // A trailing `*` asks for a prefix match, used where the rest of the message comes from the
      // system's network error. With "error:*", rfind at position 0 succeeds only if the delta
      // begins with "error:".
      if (!want.empty() && want.back() == '*')
        EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << got[i];
      else
        EXPECT_EQ(got[i], want);
    }
    for (const auto& l : c.logs) EXPECT_TRUE(rec.has_log(l)) << l << "\n" << ::testing::PrintToString(rec.logs());
    EXPECT_FALSE(rec.has_log("error stream error: timeout"));
    // The id is free again for the next run.
    auto again = state.begin_run("run-1");
    // A run must remove itself however it ended. The check doubles as clean-up, since the next
    // case uses the same id.
    EXPECT_TRUE(again) << (again ? "" : again.error().text());
    if (again) (*again)->remove();
  }
}

// The stream sends one piece and then goes quiet, so only the deadline can end it. One millisecond
// is raised to 5000, which the log line confirms, so this test takes about five seconds. A timeout
// gives no "error" delta, just its own reason in "done".
TEST_F(CoachSuggest, DeadlineWhileStreaming) {
  server.enqueue(FakeResponse::stream({sse("Hel")}).then(FakeResponse::Ending::Stall));
  auto r = request(server.url());
  r.timeout_ms = 1;  // raised to the 5 s floor
  ASSERT_TRUE(run(r));
  EXPECT_EQ(rec.deltas(), (std::vector<std::string>{"start", "delta:Hel", "done:timeout"}));
  EXPECT_TRUE(rec.has_log("error provider timeout"));
  EXPECT_TRUE(rec.has_log("info suggest provider=OpenaiCompat model=m1 url=" + server.url() +
                          " has_key=true doc_chars=21 tx_chars=32 timeout=5000ms"));
}

// A cancel that came before the run refuses it at the start, and the caller gets the error as the
// return value. The summary line is logged even so, and shows the values after clean-up: user info
// and query are cut from the address, a missing model reads <default>, and 999999 is lowered to
// 120000 ms.
TEST_F(CoachSuggest, RefusedStartSendsNothing) {
  state.cancel("run-1");
  auto r = request("http://user:pw@127.0.0.1:1/v1?key=zzz");
  r.provider_cfg.model.reset();
  r.timeout_ms = 999999;
  auto st = run(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cancelled");
  EXPECT_TRUE(rec.deltas().empty());
  ASSERT_EQ(rec.logs().size(), 1u);
  EXPECT_EQ(rec.logs()[0],
            "info suggest provider=OpenaiCompat model=<default> url=http://127.0.0.1:1/v1 has_key=true "
            "doc_chars=21 tx_chars=32 timeout=120000ms");

  // Keeps the id registered while a second run asks for it. That run must fail before it sends a
  // delta.
  auto held = state.begin_run("busy");
  auto busy = run(request(server.url(), "busy"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "run_id is already active");
  EXPECT_TRUE(rec.deltas().empty());
}

// The limit is clamped to 5000 to 120000 ms, with 30000 when none is given. 1000 rises to the
// floor, 999999 falls to the ceiling, and 7000 passes unchanged.
TEST_F(CoachSuggest, TimeLimit) {
  EXPECT_EQ(run_time_limit(1000), 5000ms);
  EXPECT_EQ(run_time_limit(999999), 120000ms);
  EXPECT_EQ(run_time_limit(std::nullopt), 30000ms);
  EXPECT_EQ(run_time_limit(7000), 7000ms);
}

// With a project id the run searches first, then reports the hits as sources, and only then
// streams. The request body shows that the hits also reached the model and not just the screen.
TEST_F(CoachSuggest, ProjectContextAndSources) {
  server.enqueue(FakeResponse::stream({sse("ok"), "data: [DONE]\n\n"}));
  auto r = request(server.url());
  r.project_id = "p1";
  r.response_mode = "elaborated";
  ASSERT_TRUE(run(r));
  EXPECT_EQ(rec.deltas(), (std::vector<std::string>{"start", "delta:ok", "done:complete"}));

  auto progress = rec.progress();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].dump(),
            R"({"runId":"run-1","phase":"searching","message":"Looking for context for the suggestions"})");
  EXPECT_EQ(progress[1]["message"], "Preparing suggestions with sources");
  ASSERT_EQ(progress[1]["sources"].size(), 2u);
  EXPECT_EQ(progress[1]["sources"][0]["chunkId"], "c1");
  // The search uses the trimmed transcript, so 28 characters are logged here against the 32 of the
  // raw text.
  const std::string query = "How much does the plan cost?";
  EXPECT_TRUE(rec.has_log("info rag project=p1 hits=2 query_chars=" + std::to_string(query.size())));

  ASSERT_EQ(server.requests().size(), 1u);
  const Json body = Json::parse(server.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 300);
  // The setting is a float widened to double, so 0.35 prints with these digits. Comparing the
  // dumped text pins what is really sent.
  EXPECT_EQ(body["temperature"].dump(), "0.3499999940395355");
  const std::string system = body["messages"][0]["content"];
  // The system message must join the mode block, the caller's document and the project's material.
  // The last two strings appear neither in the request nor in the fixed prompt texts, so they can
  // come only through the knowledge source.
  EXPECT_NE(system.find("## ELABORATED ANSWER MODE"), std::string::npos);
  EXPECT_NE(system.find("Sales call with ACME.\n"), std::string::npos);
  EXPECT_NE(system.find("The plan costs ten euros."), std::string::npos);
  EXPECT_NE(system.find("Answer as the sales lead."), std::string::npos);
}

// A run without project context must still complete. An empty id counts as no project and skips
// the search. A failed search is logged as a warning with its text unchanged, whatever the prompt
// language, and the "preparing" message is not sent after it.
TEST_F(CoachSuggest, ProjectPathsWithoutContext) {
  struct Case {
    const char* name;
    std::optional<std::string> project;
    std::optional<std::string> failure;
    bool english;
    std::vector<std::string> progress;  // messages
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"no project", std::nullopt, std::nullopt, true, {"Preparing suggestions"}, std::nullopt},
      {"empty project id, Spanish", "", std::nullopt, false, {"Preparando sugerencias"}, std::nullopt},
      {"unknown project", "nope", "Proyecto RAG no encontrado", true, {"Looking for context for the suggestions"},
       "warn rag skipped for project=nope error=Proyecto RAG no encontrado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    // Set in each case, also to none, so that a failure does not carry over to the next row.
    knowledge->failure = c.failure;
    lang.set_english(c.english);
    server.enqueue(FakeResponse::stream({sse("x"), "data: [DONE]\n\n"}));
    auto r = request(server.url());
    r.project_id = c.project;
    // The capital letter makes this an unknown mode, which falls back to the normal prompt without
    // an error.
    r.response_mode = "Elaborated";  // the mode's name is exact
    ASSERT_TRUE(run(r));
    std::vector<std::string> messages;
    for (const auto& p : rec.progress()) {
      messages.push_back(p["message"]);
      EXPECT_FALSE(p.contains("sources"));
    }
    EXPECT_EQ(messages, c.progress);
    if (c.warning) EXPECT_TRUE(rec.has_log(*c.warning));
    EXPECT_EQ(rec.deltas().back(), "done:complete");
    // Takes the newest request, as those of earlier rows are still on record.
    const Json body = Json::parse(server.requests().back().body);
    const std::string system = body["messages"][0]["content"];
    EXPECT_EQ(system.find("ELABORATED"), std::string::npos);
    EXPECT_EQ(system.find("The plan costs"), std::string::npos);
  }
}

}  // namespace
}  // namespace sonvale::ai::coach
