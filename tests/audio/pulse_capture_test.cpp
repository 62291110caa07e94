// The PulseAudio layer against a real server: the private one started by
// scripts/pulse-test-env.sh (a null sink "sonvale_test" as the default sink).
// Without it these tests fail under the test command and skip when run by
// hand, except the one that needs no server at all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "audio/system_audio_capture.h"
#include "core/app.h"
#include "core/shutdown.h"
#include "fake_backend.h"
#include "lib.h"
#include "pulse_client.h"
#include "support/required.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using testing::EventLog;
using testing::PulseClient;
using namespace std::chrono_literals;

#define REQUIRE_TEST_SERVER()                                                                  \
  do {                                                                                         \
    PulseClient probe;                                                                         \
    SONVALE_REQUIRE_SERVICE(probe.connected(), "no PulseAudio server (see scripts/pulse-test-env.sh)"); \
    SONVALE_REQUIRE_SERVICE(probe.default_sink() == PulseClient::kTestSink,                    \
                            "the PulseAudio server is not the private test server");          \
  } while (0)

struct PulseCapture : ::testing::Test {
  Events events;
  EventLog log{events};
  std::shared_ptr<SystemAudioCapture> capture =
      std::make_shared<SystemAudioCapture>(audio::make_pulse_backend());

  SystemAudioStartResult start(const std::string& id) {
    auto outcome = capture->start(events, id);
    if (auto* e = std::get_if<CaptureError>(&outcome)) ADD_FAILURE() << e->to_json().dump();
    return std::holds_alternative<SystemAudioStartResult>(outcome) ? std::get<SystemAudioStartResult>(outcome)
                                                                    : SystemAudioStartResult{};
  }
};

TEST_F(PulseCapture, ToneOnTheDefaultSinkArrivesAsChunks) {
  REQUIRE_TEST_SERVER();
  auto result = start("tone");
  EXPECT_EQ(result.to_json().dump(),
            R"({"captureId":"tone","source":"pulseaudio","state":"active","inputSampleRate":48000,"outputSampleRate":48000,"channels":1})");

  std::vector<int16_t> samples;
  {
    testing::TonePlayer tone(1000.0, 0.5f);
    ASSERT_TRUE(tone.playing());
    // Collect until half a second of audio has arrived after the tone
    // (plus a little for it to settle), whatever the server's fragment size.
    std::optional<size_t> tone_start;
    for (size_t n = 1; n < 2000; ++n) {
      ASSERT_TRUE(log.wait_count("system-audio-chunk", n)) << "chunks stopped coming after " << n - 1;
      auto s = testing::chunk_samples(log.nth("system-audio-chunk", n - 1));
      for (size_t i = 0; i < s.size() && !tone_start; ++i)
        if (std::abs(s[i]) > 8000) tone_start = samples.size() + i;
      samples.insert(samples.end(), s.begin(), s.end());
      if (tone_start && samples.size() >= *tone_start + 24000 + 4800) break;
    }
    ASSERT_TRUE(tone_start.has_value()) << "the tone never arrived";
  }
  capture->stop("tone");
  const auto chunks = log.payloads("system-audio-chunk");
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i]["sequence"], i) << "a gap in the sequence numbers";
    EXPECT_EQ(chunks[i]["captureId"], "tone");
    EXPECT_EQ(chunks[i]["pcm"].get_binary().size() % 2, 0u);
  }

  // The last 0.5 s of the collected audio is all tone: a 1 kHz sine at half
  // scale, so about 1000 rising zero crossings a second and an RMS of
  // 0.5 / sqrt(2) of full scale.
  ASSERT_GE(samples.size(), 24000u);
  std::vector<int16_t> window(samples.end() - 24000, samples.end());
  double sum = 0;
  int rising = 0;
  for (size_t i = 0; i < window.size(); ++i) {
    sum += double(window[i]) * window[i];
    if (i > 0 && window[i - 1] < 0 && window[i] >= 0) ++rising;
  }
  const double rms = std::sqrt(sum / window.size()) / 32767.0;
  EXPECT_NEAR(rms, 0.354, 0.06);
  EXPECT_NEAR(rising, 500, 15) << "frequency of about " << rising * 2 << " Hz";

  // Stop ends the chunks.
  const auto count = log.payloads("system-audio-chunk").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.payloads("system-audio-chunk").size(), count);
  EXPECT_EQ(capture->phase(), SystemAudioCapture::Phase::Idle);
  const auto errors = log.payloads("system-audio-error");
  EXPECT_TRUE(errors.empty()) << "runtime errors: " << Json(errors).dump();
}

TEST_F(PulseCapture, StreamEndedByTheServerIsReportedAtRunTime) {
  REQUIRE_TEST_SERVER();
  start("gone");
  // What the server does when the captured device goes away. (Tests run in
  // parallel against one server, so none of them removes the shared sink.)
  PulseClient server;
  ASSERT_EQ(server.kill_own_record_streams(), 1);

  ASSERT_TRUE(log.wait_count("system-audio-error", 1));
  auto err = log.payloads("system-audio-error")[0];
  EXPECT_EQ(err["captureId"], "gone");
  EXPECT_EQ(err["phase"], "runtime");
  EXPECT_EQ(err["code"], "source_disconnected");
  EXPECT_EQ(err["recoverable"], true);
  EXPECT_FALSE(err["message"].get<std::string>().empty());
  // The capture stays as it was until the page stops it.
  EXPECT_EQ(capture->phase(), SystemAudioCapture::Phase::Running);
  capture->stop(std::nullopt);
  EXPECT_EQ(capture->phase(), SystemAudioCapture::Phase::Idle);
}

TEST_F(PulseCapture, DevicesListRealInputsAndOutputs) {
  REQUIRE_TEST_SERVER();
  auto d = capture->devices();
  bool sink = false;
  for (const auto& o : d.outputs) sink |= o.id == PulseClient::kTestSink && !o.name.empty();
  EXPECT_TRUE(sink);
  for (const auto& i : d.inputs) EXPECT_NE(i.id, "sonvale_test.monitor") << "a monitor is not an input device";
}

TEST(PulseCaptureService, RegisteredAtStartUpAndStoppedFirstAtShutdown) {
  REQUIRE_TEST_SERVER();
  testing::TempHome home;
  App app;
  ASSERT_TRUE(create_services(app));
  auto& capture = app.state().get<SystemAudioCapture>();
  EXPECT_EQ(capture.phase(), SystemAudioCapture::Phase::Idle);
  EventLog log(app.events());
  auto outcome = capture.start(app.events(), "quit");
  ASSERT_TRUE(std::holds_alternative<SystemAudioStartResult>(outcome)) << std::get<CaptureError>(outcome).to_json().dump();
  ASSERT_TRUE(log.wait_count("system-audio-chunk", 1));

  shutdown_owned_services(app);
  EXPECT_EQ(capture.phase(), SystemAudioCapture::Phase::Idle);
  const auto count = log.payloads("system-audio-chunk").size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.payloads("system-audio-chunk").size(), count);
  shutdown_owned_services(app);  // a second pass finds nothing to do
}

TEST_F(PulseCapture, NoServerMeansNoOutputDevice) {
  testing::TempHome home;  // no server in its runtime folder
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", ("unix:" + (home.runtime_dir() / "no-server").string()).c_str(), 1);

  auto outcome = capture->start(events, "none");
  auto devices = capture->devices();

  if (old)
    ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  auto* e = std::get_if<CaptureError>(&outcome);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "no_output_device");
  EXPECT_EQ(e->phase, "startup");
  EXPECT_FALSE(e->message.empty());
  EXPECT_EQ(capture->phase(), SystemAudioCapture::Phase::Idle);
  EXPECT_TRUE(devices.inputs.empty());
  EXPECT_TRUE(devices.outputs.empty());
  EXPECT_TRUE(log.all().empty());
}

}  // namespace
}  // namespace sonvale
