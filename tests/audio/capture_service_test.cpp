// The capture service's states, thread and events, on a fake back end.
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "audio/system_audio_capture.h"
#include "fake_backend.h"

namespace sonvale {
namespace {

using testing::EventLog;
using testing::FakeBackend;
using Phase = SystemAudioCapture::Phase;
using namespace std::chrono_literals;

// Drives the capture service through its phases (idle, starting, running, stopping) with a fake
// back end that can fail, throw or hang when a stream opens and can be held while it closes. A
// start answers with either a result or an error, while samples and later failures arrive as
// events from the capture's own thread, so the tests wait on the event log or on the back end's
// counters before they check anything. Calls that would block are run on a second thread, and what
// they wait for has to be released before their result is fetched.
const CaptureError* error_of(const SystemAudioCapture::StartOutcome& o) { return std::get_if<CaptureError>(&o); }

// A failed ASSERT leaves only this helper, not the test that called it. The message takes the
// error out of the outcome, which is sound because it is evaluated only when the outcome is no
// result.
void expect_started(const SystemAudioCapture::StartOutcome& o, const std::string& id) {
  ASSERT_TRUE(std::holds_alternative<SystemAudioStartResult>(o)) << std::get<CaptureError>(o).to_json().dump();
  EXPECT_EQ(std::get<SystemAudioStartResult>(o).capture_id, id);
}

// Compares the whole JSON form, so the capture id, phase, code, recoverable flag and message all
// have to match.
void expect_error(const SystemAudioCapture::StartOutcome& o, const CaptureError& want) {
  auto* e = error_of(o);
  ASSERT_NE(e, nullptr) << "the start succeeded";
  EXPECT_EQ(e->to_json(), want.to_json());
}

const CaptureError kBusy = CaptureError::startup("", "busy", "A system audio capture is already in progress.");

// The shared error has an empty id; a refusal carries the id of the start that was refused, not of
// the capture that runs.
CaptureError busy(const std::string& id) {
  auto e = kBusy;
  e.capture_id = id;
  return e;
}

struct Fixture : ::testing::Test {
  Events events;
  // Attached to the events above, so it has to be declared after them.
  EventLog log{events};
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::unique_ptr<SystemAudioCapture> capture;

  // Replaces the service that SetUp made when a test needs other limits; the back end and the
  // event log stay the same.
  void make(SystemAudioCaptureOptions options = {}) {
    capture = std::make_unique<SystemAudioCapture>(backend, options);
  }
  void SetUp() override { make(); }
  void TearDown() override {
    // A test that failed half-way may have left a stream held in its opening or closing. Both
    // holds are lifted before the service is destroyed, so that its threads can end.
    backend->release_hang();
    backend->release_close();
    capture.reset();
  }
};

using CaptureService = Fixture;

TEST_F(CaptureService, StartAnnouncesThenStreamsChunksUntilStop) {
  auto outcome = capture->start(events, "cap-1");
  expect_started(outcome, "cap-1");
  EXPECT_EQ(std::get<SystemAudioStartResult>(outcome).to_json().dump(),
            R"({"captureId":"cap-1","source":"fake","state":"active","inputSampleRate":48000,"outputSampleRate":48000,"channels":1})");
  EXPECT_EQ(capture->phase(), Phase::Running);

  // Stereo frames (L, R): the page gets their mean, one buffer behind by one
  // sample, and a NaN as silence.
  std::vector<float> frames;
  // Even frames are NaN on the left and odd ones 0.5, with 0 on the right throughout, so the mono
  // samples alternate between 0 and 0.25, and 0.25 * 32767 = 8191.75 rounds to 8192.
  for (int i = 0; i < 480; ++i) {
    frames.push_back(i % 2 ? 0.5f : std::numeric_limits<float>::quiet_NaN());
    frames.push_back(i % 2 ? 0.0f : 0.0f);
  }
  backend->push(frames);
  backend->push(frames);
  ASSERT_TRUE(log.wait_count("system-audio-chunk", 2));

  auto all = log.all();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].name, "system-audio-info");
  EXPECT_EQ(all[0].payload, std::get<SystemAudioStartResult>(outcome).to_json());
  auto chunks = log.payloads("system-audio-chunk");
  EXPECT_EQ(chunks[0]["captureId"], "cap-1");
  EXPECT_EQ(chunks[0]["sequence"], 0);
  EXPECT_EQ(chunks[1]["sequence"], 1);
  auto first = testing::chunk_samples(chunks[0]);
  auto second = testing::chunk_samples(chunks[1]);
  // Of the 480 frames pushed first, the last is held back, which leaves 479. The second chunk
  // opens with that frame and adds 479 of its own buffer, which makes 480.
  ASSERT_EQ(first.size(), 479u);
  ASSERT_EQ(second.size(), 480u);
  // Two bytes for each of the 479 samples.
  EXPECT_EQ(chunks[0]["pcm"].get_binary().size(), 958u);
  EXPECT_EQ(first[0], 0);      // NaN with 0
  EXPECT_EQ(first[1], 8192);   // (0.5 + 0) / 2
  EXPECT_EQ(second[0], 8192);  // the last frame of the first buffer

  capture->stop("cap-1");
  EXPECT_EQ(capture->phase(), Phase::Idle);
  EXPECT_EQ(backend->closes(), 1);
  const auto count = log.all().size();
  backend->push(frames);
  // The absence of an event cannot be waited for, so a stray chunk is given some time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.all().size(), count) << "events after stop";
}

TEST_F(CaptureService, StartWhileStartingRunningOrStoppingIsBusyAndLeavesTheFirst) {
  // starting: the first open hangs in the library
  backend->plan({FakeBackend::Open::Hang});
  // The start does not return until the stream has opened, so it needs a thread of its own.
  // Waiting for the open below ensures that the phase is read while it hangs.
  auto first = std::async(std::launch::async, [&] { return capture->start(events, "a"); });
  ASSERT_TRUE(backend->wait_opens(1));
  EXPECT_EQ(capture->phase(), Phase::Starting);
  expect_error(capture->start(events, "b"), busy("b"));
  backend->release_hang();
  expect_started(first.get(), "a");

  // running: the first capture keeps streaming
  expect_error(capture->start(events, "c"), busy("c"));
  backend->push(std::vector<float>(960, 0.25f));
  backend->push(std::vector<float>(960, 0.25f));
  ASSERT_TRUE(log.wait_count("system-audio-chunk", 2));
  for (const auto& c : log.payloads("system-audio-chunk")) EXPECT_EQ(c["captureId"], "a");

  // stopping: the stream takes its time to close
  backend->hold_close();
  auto stopping = std::async(std::launch::async, [&] { capture->stop(std::nullopt); });
  ASSERT_TRUE(backend->wait_close_started());
  EXPECT_EQ(capture->phase(), Phase::Stopping);
  expect_error(capture->start(events, "d"), busy("d"));
  // This call has to return at once: the close is released only on the next line, so a stop that
  // waited for it would never end.
  capture->stop(std::nullopt);  // nothing to do while stopping
  backend->release_close();
  stopping.get();
  EXPECT_EQ(capture->phase(), Phase::Idle);
  // The refused starts "b", "c" and "d" left no event at all.
  for (const auto& e : log.all()) EXPECT_EQ(e.payload["captureId"], "a") << e.name;
}

TEST_F(CaptureService, StopActsOnlyOnTheRunningCapture) {
  capture->stop(std::nullopt);  // idle: nothing happens
  capture->stop("x");
  EXPECT_EQ(capture->phase(), Phase::Idle);

  expect_started(capture->start(events, "a"), "a");
  capture->stop("someone-else");
  EXPECT_EQ(capture->phase(), Phase::Running);
  backend->push(std::vector<float>(960, 0.25f));
  backend->push(std::vector<float>(960, 0.25f));
  EXPECT_TRUE(log.wait_count("system-audio-chunk", 2)) << "the capture was disturbed";

  capture->stop(std::nullopt);  // no id: whatever runs
  EXPECT_EQ(capture->phase(), Phase::Idle);
  EXPECT_EQ(backend->closes(), 1);
}

TEST_F(CaptureService, StreamThatDiesReportsOnceAndStaysRunningUntilStop) {
  expect_started(capture->start(events, "a"), "a");
  backend->kill_stream("Connection terminated");
  ASSERT_TRUE(log.wait_count("system-audio-error", 1));
  EXPECT_EQ(log.payloads("system-audio-error")[0].dump(),
            R"({"captureId":"a","phase":"runtime","code":"source_disconnected","recoverable":true,"message":"Connection terminated"})");
  ASSERT_TRUE(backend->wait_closes(1));  // the thread ended by itself

  // The thread is gone, yet the capture keeps its place until it is stopped, so a new start is
  // refused even though nothing streams any more.
  EXPECT_EQ(capture->phase(), Phase::Running);
  expect_error(capture->start(events, "b"), busy("b"));
  capture->stop("a");
  EXPECT_EQ(capture->phase(), Phase::Idle);
  expect_started(capture->start(events, "c"), "c");
  EXPECT_EQ(log.payloads("system-audio-error").size(), 1u);
}

TEST_F(CaptureService, FailuresOfTheThreadAreReportedAndTheNextStartIsAccepted) {
  struct Case {
    FakeBackend::Plan plan;
    CaptureError want;
  };
  const Case cases[] = {
      {{FakeBackend::Open::Fail, {"no_output_device", "Connection refused"}},
       CaptureError::startup("x", "no_output_device", "Connection refused")},
      {{FakeBackend::Open::Fail, {"stream_start_failed", "Invalid argument"}},
       CaptureError::startup("x", "stream_start_failed", "Invalid argument")},
      // A thread that ends without a word.
      {{FakeBackend::Open::Throw},
       CaptureError::startup("x", "stream_start_failed",
                             "Native capture did not respond: channel is empty and sending half is closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.message);
    backend->plan(c.plan);
    expect_error(capture->start(events, "x"), c.want);
    // Without the return to idle, the next case would get the busy error instead of its own.
    EXPECT_EQ(capture->phase(), Phase::Idle);
  }
  EXPECT_TRUE(log.all().empty()) << "a failed start sends no event";
  expect_started(capture->start(events, "y"), "y");
}

TEST_F(CaptureService, StartGivesUpAtItsLimitEvenWhenTheThreadIsStuck) {
  // Short limits keep the test quick; the start below has to give up after 200 ms while the open
  // still hangs.
  make({.start_timeout = 200ms, .poll_interval = 20ms});
  backend->plan({FakeBackend::Open::Hang});
  expect_error(capture->start(events, "late"),
               CaptureError::startup("late", "stream_start_failed",
                                     "Native capture did not respond: timed out waiting on channel"));
  EXPECT_EQ(capture->phase(), Phase::Idle);

  // The stuck thread does not hold up the next capture...
  backend->plan({});
  expect_started(capture->start(events, "next"), "next");

  // ...and once the library lets go, it closes its stream quietly.
  backend->release_hang();
  // This close belongs to the late thread, since "next" is still running; stopping "next" later
  // brings the count to 2.
  ASSERT_TRUE(backend->wait_closes(1));
  backend->push(std::vector<float>(960, 0.25f));
  backend->push(std::vector<float>(960, 0.25f));
  ASSERT_TRUE(log.wait_count("system-audio-chunk", 2));
  for (const auto& e : log.all()) EXPECT_EQ(e.payload["captureId"], "next") << e.name;
  capture->stop(std::nullopt);
  EXPECT_EQ(backend->closes(), 2);
}

TEST_F(CaptureService, DevicesComeFromTheBackEnd) {
  backend->devices_to_list = {{{"mic", "Microphone"}}, {{"spk", "Speakers"}}};
  auto d = capture->devices();
  ASSERT_EQ(d.inputs.size(), 1u);
  EXPECT_EQ(d.inputs[0].id, "mic");
  EXPECT_EQ(d.outputs[0].name, "Speakers");
}

}  // namespace
}  // namespace sonvale
