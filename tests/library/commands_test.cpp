// The library and folder commands as the page calls them.
#include <gtest/gtest.h>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "library/recording_sessions.h"
#include "store_fixtures.h"
#include "support/router_call.h"

namespace sonvale {
namespace {

using namespace store_test;

// Drives the commands by name through a real router, over the library that the base fixture
// provides. The tests therefore see argument decoding and JSON output as well as the stored
// result.
class StoreCommands : public StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    app.state().manage(std::make_shared<RecordingSessions>());
    // Shares the fixture's own db with the commands, so a test can insert a row directly through
    // db and then see it in a command's reply.
    app.state().manage(db);
    register_all_commands(router);
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(router, name, std::move(args));
  }
  // For calls expected to succeed: must unwraps the result. Tests of failures use call with
  // error_of instead.
  Json ok(const std::string& name, Json args = Json::object()) { return must(call(name, std::move(args))); }

  // The router is built from app, and members are initialised in declaration order, so app has to
  // stay above it.
  App app;
  Router router{app};
};

TEST_F(StoreCommands, RecordingsRoundTrip) {
  EXPECT_EQ(ok("load_recordings"), Json::array());
  auto src = home.home() / "in" / "Call.wav";
  // 1600 samples at 16000 Hz last 0.1 seconds, the duration expected below.
  write_bytes(src, wav_bytes({.rate = 16000}, pcm16(std::vector<int16_t>(1600, 1000))));
  Json rec = ok("import_audio_file", {{"sourcePath", src.string()}});
  std::vector<std::string> keys;
  // Collects the keys in the order the reply holds them, so the test pins both the set of fields
  // and their order. Fields without a value yet, such as utterances, are left out.
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "date", "duration", "filePath", "transcription",
                                             "previewPeaks", "size"}));
  const std::string id = rec["id"];
  EXPECT_EQ(rec["title"], "Call");
  EXPECT_EQ(rec["duration"], 0.1);

  EXPECT_EQ(ok("rename_recording", {{"id", id}, {"newTitle", "Renamed"}})["title"], "Renamed");
  EXPECT_EQ(ok("update_recording_transcription", {{"id", id}, {"transcription", "hola"}})["transcription"], "hola");
  Json utt = ok("update_recording_utterances",
                {{"id", id}, {"utterances", Json::parse(R"([{"speaker":1,"start":0,"end":1.5,"text":"hola"}])")}});
  // Comparing the dumped text shows the number form: start goes in as the integer 0 and comes back
  // as 0.0.
  EXPECT_EQ(utt["utterances"].dump(), R"([{"speaker":1,"start":0.0,"end":1.5,"text":"hola"}])");
  EXPECT_EQ(error_of(call("rename_recording", {{"id", "nope"}, {"newTitle", "x"}})), "Recording not found");

  Json listed = ok("load_recordings");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"], "Renamed");

  Json peaks = ok("get_waveform_peaks", {{"filePath", rec["filePath"]}, {"buckets", 400}});
  keys.clear();
  for (auto& [k, v] : peaks.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mins", "maxs", "duration", "sample_rate", "channels"}));
  // The 1600 samples are enough to give each of the 400 buckets four of them.
  EXPECT_EQ(peaks["mins"].size(), 400u);
  EXPECT_EQ(peaks["sample_rate"], 16000);

  EXPECT_EQ(ok("delete_recording", {{"id", id}}), Json(true));
  EXPECT_EQ(ok("load_recordings"), Json::array());
}

TEST_F(StoreCommands, ArgumentErrorsNameTheRecord) {
  // No recording "r" exists, yet the error is about the argument: decoding fails before the id is
  // looked up.
  EXPECT_EQ(error_of(call("update_recording_utterances", {{"id", "r"}, {"utterances", "text"}})),
            "invalid args `utterances` for command `update_recording_utterances`: invalid type: string \"text\", "
            "expected a sequence");
  // Now the list itself is valid and its element is wrong, so the expected type changes from a
  // sequence to the struct.
  EXPECT_EQ(error_of(call("update_recording_utterances", {{"id", "r"}, {"utterances", Json::array({"text"})}})),
            "invalid args `utterances` for command `update_recording_utterances`: invalid type: string \"text\", "
            "expected struct Utterance");
  EXPECT_EQ(error_of(call("get_waveform_peaks", {{"filePath", "/x.wav"}, {"buckets", -1}})),
            "invalid args `buckets` for command `get_waveform_peaks`: invalid value: integer `-1`, expected u64");
}

TEST_F(StoreCommands, Folders) {
  EXPECT_EQ(ok("folder_list"), Json::array());
  Json a = ok("folder_create", {{"name", "A"}});
  EXPECT_EQ(a["parentId"], nullptr);
  EXPECT_EQ(a["color"], nullptr);
  EXPECT_EQ(a["knowledgeProjectId"], nullptr);
  Json b = ok("folder_create", {{"name", "B"}, {"color", "#fff"}, {"parentId", nullptr}});
  // An empty parentId is not the same as null: null creates B at the top level, while "" is looked
  // up as an id and fails.
  EXPECT_EQ(error_of(call("folder_create", {{"name", "C"}, {"parentId", ""}})), "folder not found: ");

  // Leaving color out clears it: B was created with "#fff" and lists null afterwards.
  EXPECT_EQ(ok("folder_update_meta", {{"id", b["id"]}}), nullptr);
  EXPECT_EQ(ok("folder_list")[1]["color"], nullptr);
  EXPECT_EQ(ok("folder_move", {{"id", a["id"]}, {"parentId", b["id"]}}), nullptr);
  // A move without parentId takes A out of B and back to the top level, where it is listed after
  // B.
  EXPECT_EQ(ok("folder_move", {{"id", a["id"]}}), nullptr);
  Json moved = ok("folder_list")[1];
  EXPECT_EQ(moved["id"], a["id"]);
  EXPECT_EQ(moved["position"], 2);
  EXPECT_EQ(ok("folder_rename", {{"id", a["id"]}, {"name", " Z "}}), nullptr);

  ASSERT_TRUE(db->insert_or_replace(sample_recording("r1")));
  // The reply counts the recordings actually moved: an empty list gives 0, and the unknown id
  // "ghost" is skipped without failing the call, giving 1.
  EXPECT_EQ(ok("recordings_move", {{"ids", Json::array()}, {"folderId", a["id"]}}), 0);
  EXPECT_EQ(ok("recordings_move", {{"ids", {"r1", "ghost"}}, {"folderId", a["id"]}}), 1);
  EXPECT_EQ(error_of(call("recordings_move", {{"ids", {"r1"}}, {"folderId", ""}})), "folder not found: ");
  EXPECT_EQ(ok("load_recordings")[0]["folderId"], a["id"]);

  // Deleting a folder keeps its recordings; they only lose their folderId. A second delete of the
  // same id is an error.
  EXPECT_EQ(ok("folder_delete", {{"id", a["id"]}}), nullptr);
  EXPECT_EQ(error_of(call("folder_delete", {{"id", a["id"]}})), "folder not found: " + a["id"].get<std::string>());
  EXPECT_FALSE(ok("load_recordings")[0].contains("folderId"));
  EXPECT_EQ(error_of(call("folder_rename", {{"name", "x"}})),
            "invalid args `id` for command `folder_rename`: command folder_rename missing required key id");
}

}  // namespace
}  // namespace sonvale
