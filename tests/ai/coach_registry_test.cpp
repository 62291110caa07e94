/*
 * Tests the bookkeeping behind a copilot run: who may start, who gets cancelled, how a blocking
 * wait ends, and what the events look like. A run is registered under its id by begin_run and
 * stays so until remove(), even once cancelled; its flag carries the cancel to whoever is waiting.
 * A cancel for an id that is not running is kept and refuses one later start. The wait tests take
 * their flag from such a run, so a cancel through the registry reaches the waiter. The event tests
 * compare the JSON as text, key order included.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "ai/copilot/coach_state.h"
#include "core/events.h"
#include "core/runtime.h"

namespace sonvale::ai::coach {
namespace {

using namespace std::chrono_literals;

// Folds a start into one comparable string. The run's handle is not passed on, so cases that must
// later cancel, inspect or remove a run call begin_run themselves.
std::string start_error(CoachState& s, const std::string& id) {
  auto r = s.begin_run(id);
  return r ? "ok" : r.error().text();
}

TEST(CoachRegistry, Rules) {
  struct Case {
    const char* name;
    std::function<void(CoachState&)> check;
  };
  const Case cases[] = {
      {"a remembered cancel refuses one start",
       [](CoachState& s) {
         // A cancel can arrive before its run starts, so it succeeds for an unknown id too. The
         // first start uses up the memory; since the second start is accepted, the two cancels
         // left one entry and not two.
         EXPECT_TRUE(s.cancel("a"));
         EXPECT_TRUE(s.cancel("a"));  // remembered once
         EXPECT_EQ(start_error(s, "a"), "cancelled");
         EXPECT_EQ(start_error(s, "a"), "ok");
       }},
      {"the oldest of 65 remembered cancels is forgotten",
       [](CoachState& s) {
         // The memory holds 64 ids. With r0 to r64 that is one too many, so r0 drops out and
         // starts normally, while r1 to r64 are each still refused.
         for (int i = 0; i < 65; ++i) s.cancel("r" + std::to_string(i));
         EXPECT_EQ(start_error(s, "r0"), "ok");
         for (int i = 1; i < 65; ++i) EXPECT_EQ(start_error(s, "r" + std::to_string(i)), "cancelled") << i;
       }},
      {"an id still registered is refused, cancelled or not",
       [](CoachState& s) {
         auto a = s.begin_run("a");
         ASSERT_TRUE(a);
         // The id stays taken until remove(), so cancelling a run does not let a new one reuse its
         // id while the old one is winding down.
         EXPECT_EQ(start_error(s, "a"), "run_id is already active");
         EXPECT_TRUE(s.cancel("a"));
         EXPECT_TRUE((*a)->cancelled());
         EXPECT_EQ(start_error(s, "a"), "run_id is already active");
         (*a)->remove();
         EXPECT_EQ(start_error(s, "a"), "ok");  // the cancel of a running run was not remembered
       }},
      {"a start cancels every other run, which stays registered",
       [](CoachState& s) {
         // Only one run is meant to be live: starting b cancels a, and starting c cancels b. The
         // cancelled run keeps its entry, because its owner still has to notice the flag and
         // remove itself.
         auto a = s.begin_run("a");
         auto b = s.begin_run("b");
         ASSERT_TRUE(a && b);
         EXPECT_TRUE((*a)->cancelled());
         EXPECT_TRUE((*a)->flag()->signalled());
         EXPECT_FALSE((*b)->cancelled());
         EXPECT_EQ(start_error(s, "a"), "run_id is already active");
         auto c = s.begin_run("c");
         EXPECT_TRUE((*b)->cancelled());
       }},
      {"a refused start cancels nobody",
       [](CoachState& s) {
         // Both reasons for refusal, a remembered cancel and an id in use, must be checked before
         // the other runs are cancelled. Otherwise a start that goes nowhere would still stop run
         // a.
         auto a = s.begin_run("a");
         s.cancel("x");
         EXPECT_EQ(start_error(s, "x"), "cancelled");
         EXPECT_EQ(start_error(s, "a"), "run_id is already active");
         EXPECT_FALSE((*a)->cancelled());
       }},
      {"a late removal leaves a newer run under the same id",
       [](CoachState& s) {
         // Removal has to match the run itself and not just its id. The second call on `first`
         // comes when the id already belongs to `second`, and dropping that entry would put the
         // newer run out of reach of cancel().
         auto first = s.begin_run("a");
         (*first)->remove();
         auto second = s.begin_run("a");
         ASSERT_TRUE(second);
         (*first)->remove();
         EXPECT_EQ(start_error(s, "a"), "run_id is already active");
         s.cancel("a");
         EXPECT_TRUE((*second)->cancelled());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case, so runs and remembered cancels from one case cannot refuse a
    // start in the next.
    CoachState s;
    c.check(s);
  }
}

// Each case gives the wait's result as text and says whether the run's flag must be set
// afterwards. A value, an ordinary error or an exception leaves the flag clear; a cancel or a
// passed deadline sets it, so other work sharing the flag can stop too.
TEST(CoachRegistry, WaitBlocking) {
  Runtime rt;
  CoachState s;
  const auto far = Clock::now() + 10s;
  struct Case {
    const char* name;
    std::function<std::string(CoachRun&)> wait;
    std::string expected;
    bool flag_set;
  };
  const Case cases[] = {
      {"the task's value",
       [&](CoachRun& r) {
         auto v = wait_blocking(far, *r.flag(), rt.spawn_blocking([]() -> Result<int> { return 7; }));
         return v ? std::to_string(*v) : v.error().text();
       },
       "7", false},
      {"the task's own error",
       [&](CoachRun& r) {
         auto v = wait_blocking(far, *r.flag(), rt.spawn_blocking([]() -> Result<int> { return Error("boom"); }));
         return v ? "value" : v.error().text();
       },
       "boom", false},
      {"the task throws",
       [&](CoachRun& r) {
         // An exception in the task does not escape the wait: its what() text comes back as an
         // ordinary error.
         auto v = wait_blocking(far, *r.flag(),
                                rt.spawn_blocking([]() -> Result<int> { throw std::runtime_error("crashed"); }));
         return v ? "value" : v.error().text();
       },
       "crashed", false},
      {"the task says cancelled",
       [&](CoachRun& r) {
         // The text "cancelled" is what makes the difference here: "boom" above leaves the flag
         // clear, while this error sets it.
         auto v = wait_blocking(far, *r.flag(),
                                rt.spawn_blocking([]() -> Result<int> { return Error("cancelled"); }));
         return v ? "value" : v.error().text();
       },
       "cancelled", true},
      {"the deadline passes",
       [&](CoachRun& r) {
         // The promise must outlive the wait. If it were destroyed earlier, its future would
         // become ready with a broken-promise error and the deadline would never be tested.
         std::promise<Result<int>> never;
         auto v = wait_blocking(Clock::now() + 50ms, *r.flag(), never.get_future());
         return v ? "value" : v.error().text();
       },
       "timeout", true},
      {"the run is cancelled while waiting",
       [&](CoachRun& r) {
         std::promise<Result<int>> never;
         // Cancels through the registry by id, as a caller without the run's handle would. The
         // short sleep gives the wait time to begin, and the 10 s deadline keeps a timeout from
         // being taken for the cancel.
         rt.spawn([&s, id = r.id()] {
           std::this_thread::sleep_for(30ms);
           s.cancel(id);
         });
         auto v = wait_blocking(far, *r.flag(), never.get_future());
         return v ? "value" : v.error().text();
       },
       "cancelled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = s.begin_run(c.name);
    ASSERT_TRUE(run);
    EXPECT_EQ(c.wait(**run), c.expected);
    EXPECT_EQ((*run)->flag()->cancelled(), c.flag_set);
    (*run)->remove();
  }
}

TEST(CoachEvents, Payloads) {
  Events events;
  std::vector<std::pair<std::string, Json>> seen;
  // The empty name subscribes to events of every name, so progress and log events land in one list
  // in the order they were sent.
  events.listen("", [&](const std::string& e, const Json& p) { seen.emplace_back(e, p); });

  emit_progress(events, "r1", "searching", "Looking");
  // Without a sources argument the key is left out, while an empty list is sent as []. A listener
  // can therefore tell "no search was made" from "nothing was found".
  emit_progress(events, "r1", "generating", "Ready", std::vector<rag::RagSearchResult>{});
  rag::RagSearchResult hit;
  hit.chunk_id = "c1";
  hit.document_name = "doc.md";
  hit.text = "t";
  // One half is exact in binary, so the float prints as 0.5 in the JSON without extra digits.
  hit.score = 0.5f;
  emit_progress(events, "r1", "generating", "Ready", std::vector<rag::RagSearchResult>{hit});
  ::testing::internal::CaptureStderr();
  emit_log(events, "warn", std::nullopt, "no run");
  emit_log(events, "info", "r1", "with run");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[coach][warn] no run\n[coach][info] r1: with run\n");

  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].first, "coach:progress");
  EXPECT_EQ(seen[0].second.dump(), R"({"runId":"r1","phase":"searching","message":"Looking"})");
  EXPECT_EQ(seen[1].second.dump(), R"({"runId":"r1","phase":"generating","message":"Ready","sources":[]})");
  EXPECT_EQ(seen[2].second["sources"].dump(),
            R"([{"chunkId":"c1","documentName":"doc.md","text":"t","score":0.5}])");
  EXPECT_EQ(seen[3].first, "coach:log");
  // Works on a copy so that the clock-dependent `ts` can be checked for being set and then erased,
  // leaving text that is the same on each run.
  Json log = seen[3].second;
  EXPECT_GT(log["ts"].get<uint64_t>(), 0u);
  log.erase("ts");
  EXPECT_EQ(log.dump(), R"({"level":"warn","runId":null,"message":"no run"})");
  EXPECT_EQ(seen[4].second["runId"], "r1");
  EXPECT_EQ(std::string(seen[4].second.begin().key()), "ts");

  // The four stream messages share `type` and `runId`, and each adds its own field. The time is
  // passed in by the caller, so 12 comes back unchanged.
  EXPECT_EQ(delta_start("r", 12).dump(), R"({"type":"start","runId":"r","ts":12})");
  EXPECT_EQ(delta_text("r", "x").dump(), R"({"type":"delta","runId":"r","text":"x"})");
  EXPECT_EQ(delta_done("r", DoneReason::Timeout).dump(), R"({"type":"done","runId":"r","reason":"timeout"})");
  EXPECT_EQ(delta_error("r", "m").dump(), R"({"type":"error","runId":"r","message":"m"})");
}

}  // namespace
}  // namespace sonvale::ai::coach
