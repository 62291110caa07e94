// The widget mirror through the router, as the two pages use it.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "shell/updates.h"
#include "support/router_call.h"

namespace sonvale {
namespace {

// Sends the mirror commands through a router with the registered handlers, so a test covers
// argument checking, the store and the event that follows. The test holds shared pointers to the
// stores it puts into the app state, which lets it poison or read them without a command. A
// listener appends the events to a list under a mutex. The tests broadcast a record, read it back
// with the matching get command and compare the answer and the recorded events.
class Mirror : public ::testing::Test {
 public:
  void SetUp() override {
    app.state().manage(recording);
    app.state().manage(coach);
    app.state().manage(std::make_shared<RecordingSessions>());
    app.state().manage(updates);
    register_all_commands(router);
    // The empty name takes events of different names into one list: the tests find both
    // recording:mirror and coach:mirror here.
    app.events().listen("", [this](const std::string& name, const Json& payload) {
      std::lock_guard lk(mu);
      events.emplace_back(name, payload);
    });
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(router, name, std::move(args));
  }
  // A copy made under the lock, so a caller can index it while the listener goes on appending.
  std::vector<std::pair<std::string, Json>> sent() {
    std::lock_guard lk(mu);
    return events;
  }

  std::shared_ptr<RecordingMirrorStore> recording = std::make_shared<RecordingMirrorStore>();
  std::shared_ptr<CoachMirrorStore> coach = std::make_shared<CoachMirrorStore>();
  std::shared_ptr<UpdatesManager> updates = std::make_shared<UpdatesManager>();
  App app;
  // Takes app in its initializer, so it must stay declared after it: members are built in
  // declaration order.
  Router router{app};
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(Mirror, RecordingStateIsStoredWholeAndSent) {
  auto before = call("get_recording_state");
  ASSERT_TRUE(before);
  // Null means that nothing was broadcast yet, which must stay distinct from a stored state with
  // isRecording false.
  EXPECT_TRUE(before->is_null());

  // A stopped state is still a state, and unknown keys are not kept.
  Json stopped = Json::parse(R"({"isRecording":false,"isPaused":false,"duration":0,"extra":1})");
  ASSERT_TRUE(call("broadcast_recording_state", {{"state", stopped}}));
  auto now = call("get_recording_state");
  ASSERT_TRUE(now);
  // The integer 0 comes back as 0.0 because duration is kept as a floating-point number. Comparing
  // the text also pins the order of the keys.
  EXPECT_EQ(now->dump(), R"({"isRecording":false,"isPaused":false,"duration":0.0})");

  ASSERT_TRUE(call("broadcast_recording_state",
                   {{"state", Json::parse(R"({"isRecording":true,"isPaused":true,"duration":12.5})")}}));
  EXPECT_EQ(call("get_recording_state")->dump(), R"({"isRecording":true,"isPaused":true,"duration":12.5})");

  auto ev = sent();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].first, "recording:mirror");
  EXPECT_EQ(ev[0].second.dump(), R"({"isRecording":false,"isPaused":false,"duration":0.0})");
  EXPECT_EQ(ev[1].second["duration"], 12.5);
}

TEST_F(Mirror, SuggestionsKeepTheirOrderAndDropUnknownKeys) {
  EXPECT_EQ(call("get_coach_suggestions")->dump(), "[]");
  Json list = Json::array();
  for (int i = 0; i < 5; ++i)
    list.push_back({{"id", "s" + std::to_string(i)}, {"text", "t"}, {"createdAt", 1500 + i}, {"status", "streaming"},
                    {"extra", true}});
  ASSERT_TRUE(call("broadcast_coach_suggestions", {{"suggestions", list}}));
  Json stored = call("get_coach_suggestions").value();
  ASSERT_EQ(stored.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(stored[i]["id"], "s" + std::to_string(i));
    EXPECT_FALSE(stored[i].contains("extra"));
    EXPECT_EQ(stored[i]["createdAt"], 1500 + i);  // an integer comes back as the same number
  }
  // One event for the whole list of five, not one for each suggestion.
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].first, "coach:mirror");
  // The payload equals the stored list, so the extra keys are gone before sending as well.
  EXPECT_EQ(sent()[0].second, stored);

  // Replaced whole: an empty list empties the store and is sent as [].
  ASSERT_TRUE(call("broadcast_coach_suggestions", {{"suggestions", Json::array()}}));
  EXPECT_EQ(call("get_coach_suggestions")->dump(), "[]");
  EXPECT_EQ(sent().back().second.dump(), "[]");
}

TEST_F(Mirror, InvalidRecordsStoreAndSendNothing) {
  Json good = Json::array({{{"id", "a"}, {"text", "x"}, {"createdAt", 1.5}, {"status", "done"}}});
  ASSERT_TRUE(call("broadcast_coach_suggestions", {{"suggestions", good}}));
  const size_t events_before = sent().size();

  // A missing field, a null text, an object in place of a list, a number for a boolean and no
  // argument at all. Types are checked strictly, so 1 does not pass for true.
  const std::vector<std::pair<const char*, Json>> bad = {
      {"broadcast_coach_suggestions",
       {{"suggestions", Json::array({{{"id", "b"}, {"text", "y"}, {"createdAt", 2}}})}}},  // no status
      {"broadcast_coach_suggestions",
       {{"suggestions", Json::array({{{"id", "b"}, {"text", nullptr}, {"createdAt", 2}, {"status", "s"}}})}}},
      {"broadcast_coach_suggestions", {{"suggestions", {{"id", "b"}}}}},  // not a list
      {"broadcast_recording_state", {{"state", {{"isRecording", true}, {"isPaused", false}}}}},
      {"broadcast_recording_state", {{"state", {{"isRecording", 1}, {"isPaused", false}, {"duration", 0}}}}},
      {"broadcast_recording_state", Json::object()},
  };
  for (const auto& [name, args] : bad) {
    SCOPED_TRACE(args.dump());
    auto r = call(name, args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("invalid args"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(call("get_coach_suggestions").value(), good);
  // No valid state is broadcast in this test, so null shows that the three refused ones left the
  // store unset.
  EXPECT_TRUE(call("get_recording_state")->is_null());
  EXPECT_EQ(sent().size(), events_before);
}

TEST_F(Mirror, PoisonedStoresRefuseReadsButBroadcastsStillSend) {
  ASSERT_TRUE(call("broadcast_recording_state",
                   {{"state", {{"isRecording", true}, {"isPaused", false}, {"duration", 1}}}}));
  recording->poison_for_test();
  coach->poison_for_test();
  for (const char* read : {"get_recording_state", "get_coach_suggestions"}) {
    auto r = call(read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "mirror poisoned");
  }
  auto r = call("broadcast_recording_state", {{"state", {{"isRecording", false}, {"isPaused", false}, {"duration", 0}}}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  ASSERT_TRUE(call("broadcast_coach_suggestions", {{"suggestions", Json::array()}}));
  auto ev = sent();
  // One event from before the poisoning and one from each broadcast after it.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].second["isRecording"], false);
  EXPECT_EQ(ev[2].first, "coach:mirror");
}

TEST_F(Mirror, EventIsSentWithoutTheStoreLocked) {
  // A listener that reads the store while the event is delivered would
  // deadlock if the broadcast still held the lock.
  Json seen;
  // Runs besides the fixture's own listener. If the event went out before the state was stored, or
  // the read failed, seen would stay null and the duration check would fail, so the test fixes the
  // order as store first, then send.
  app.events().listen("recording:mirror", [&](const std::string&, const Json&) {
    auto s = recording->get();
    if (s && *s) seen = to_json(**s);
  });
  ASSERT_TRUE(call("broadcast_recording_state",
                   {{"state", {{"isRecording", true}, {"isPaused", false}, {"duration", 2}}}}));
  EXPECT_EQ(seen["duration"], 2.0);
}

// The page's busy mark can be cleared only once its mirror shows no capture,
// which is why it broadcasts the idle state first.
TEST_F(Mirror, CaptureBusyMarkWaitsForTheIdleMirror) {
  const std::string refused = "Cannot install while a capture is active or still being saved.";
  // Setting the mark needs no mirrored state; none has been broadcast yet.
  ASSERT_TRUE(call("updates_set_capture_busy", {{"busy", true}}));
  ASSERT_TRUE(call("broadcast_recording_state",
                   {{"state", {{"isRecording", true}, {"isPaused", false}, {"duration", 1}}}}));
  auto kept = call("updates_set_capture_busy", {{"busy", false}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().text(), refused);
  // Looks at the gate itself, since a refused command could still have changed the flag.
  EXPECT_TRUE(updates->gate().flags()->capture_busy);

  ASSERT_TRUE(call("broadcast_recording_state",
                   {{"state", {{"isRecording", false}, {"isPaused", false}, {"duration", 0}}}}));
  auto cleared = call("updates_set_capture_busy", {{"busy", false}});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->is_null());
  EXPECT_FALSE(updates->gate().flags()->capture_busy);

  // The string is refused rather than read as true.
  EXPECT_FALSE(call("updates_set_capture_busy", {{"busy", "yes"}}));
}

}  // namespace
}  // namespace sonvale
