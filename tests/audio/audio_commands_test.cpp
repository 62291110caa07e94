// The system-audio commands as the page calls them, on a fake back end.
#include <gtest/gtest.h>

#include "audio/system_audio_capture.h"
#include "commands/audio.h"
#include "core/app.h"
#include "core/router.h"
#include "fake_backend.h"

namespace sonvale {
namespace {

using testing::FakeBackend;

// Calls the audio commands by name through a router, as JSON in and JSON or an error out, with a
// fake back end in place of the sound system. The capture service goes into the app's state, where
// the commands find it, while the fixture keeps its own pointer to the same object; a test can
// thus send a command and then look at the service's phase or the back end's count of closed
// streams. Stopping without an id at the end ends a capture that a test left running.
struct AudioCommands : ::testing::Test {
  App app;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  // Needs the back end to exist already: members are initialized in the order of their
  // declaration, so this one has to stay below it.
  std::shared_ptr<SystemAudioCapture> capture = std::make_shared<SystemAudioCapture>(backend);
  Router router{app};

  AudioCommands() {
    app.state().manage(capture);
    commands::register_audio_commands(router);
  }
  ~AudioCommands() override { capture->stop(std::nullopt); }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    Call c;
    c.name = name;
    c.args = std::move(args);
    return router.run_now(c);
  }
};

TEST_F(AudioCommands, StartStopAndTheBusyRejection) {
  auto started = call("start_system_audio_capture", {{"captureId", "a"}});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->dump(),
            R"({"captureId":"a","source":"fake","state":"active","inputSampleRate":48000,"outputSampleRate":48000,"channels":1})");

  auto busy = call("start_system_audio_capture", {{"captureId", "b"}});
  ASSERT_FALSE(busy);
  EXPECT_FALSE(busy.error().is_text()) << "the page reads a structured error";
  EXPECT_EQ(busy.error().value().dump(),
            R"({"captureId":"b","phase":"startup","code":"busy","recoverable":true,"message":"A system audio capture is already in progress."})");

  // The first pass names "b", which was refused and is not running, so "a" goes on; the second
  // gives no id and stops "a". Both answer null, and one stream is closed in total.
  for (Json args : {Json{{"captureId", "b"}}, Json::object()}) {
    auto r = call("stop_system_audio_capture", args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->is_null());
  }
  EXPECT_EQ(capture->phase(), SystemAudioCapture::Phase::Idle);
  EXPECT_EQ(backend->closes(), 1);
  auto again = call("stop_system_audio_capture", {{"captureId", nullptr}});
  EXPECT_TRUE(again && again->is_null());
}

TEST_F(AudioCommands, FailedStartRejectsWithTheThreadsError) {
  backend->plan({FakeBackend::Open::Fail, {"no_output_device", "Connection refused"}});
  auto r = call("start_system_audio_capture", {{"captureId", "a"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value().dump(),
            R"({"captureId":"a","phase":"startup","code":"no_output_device","recoverable":true,"message":"Connection refused"})");
}

TEST_F(AudioCommands, StartNeedsACaptureId) {
  auto r = call("start_system_audio_capture");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "invalid args `captureId` for command `start_system_audio_capture`: command start_system_audio_capture "
            "missing required key captureId");
}

TEST_F(AudioCommands, SourcesListInputsThenOutputs) {
  auto empty = call("get_audio_sources");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");

  // The first inner list holds the inputs, the second the outputs. The kind in the answer follows
  // from the list a device stands in, as the device itself has only an id and a name.
  backend->devices_to_list = {{{"mic.1", "Mic one"}, {"mic.2", "Mic two"}}, {{"spk", "Speakers"}}};
  auto r = call("get_audio_sources");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"([{"id":"mic.1","name":"Mic one","kind":"audioinput"},{"id":"mic.2","name":"Mic two","kind":"audioinput"},)"
            R"({"id":"spk","name":"Speakers","kind":"audiooutput"}])");
}

}  // namespace
}  // namespace sonvale
