// A recording cut off by SIGKILL: the next start lists the repaired file.
#include <gtest/gtest.h>
#include <signal.h>


#include "core/json.h"
#include "library/store_fixtures.h"
#include "library/wav.h"
#include "support/bridge_client.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using testing::Child;

using Running = testing::ReadyLine;

testing::HttpReply ipc(const Running& r, const std::string& cmd, const Json& args) {
  return testing::ipc_request(r.port, r.token, cmd, args.dump());
}

TEST(RecordingCrash, KilledMidRecordingIsRepairedOnTheNextListing) {
  testing::TempHome home;
  constexpr size_t kBlocks = 60;  // past the first 512 KiB rewrite at block 55
  std::string id;
  {
    Child app({SONVALE_BIN, "--headless"}, home.env());
    Running r = testing::expect_ready(app);
    ASSERT_NE(r.port, 0);
    auto started = ipc(r, "start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
    ASSERT_EQ(started.status, 200) << started.body;
    id = Json::parse(started.body).get<std::string>();

    Json chunk = Json::array();
    for (int i = 0; i < 9600; ++i) chunk.push_back((i * 13) & 0xff);
    for (size_t n = 0; n < kBlocks; ++n) {
      auto w = ipc(r, "write_audio_chunk", {{"sessionId", id}, {"chunk", chunk}});
      ASSERT_EQ(w.status, 200) << w.body;
    }
    app.signal(SIGKILL);
    EXPECT_EQ(app.wait(), 128 + SIGKILL);
  }

  const auto file = home.home() / "Sonvale" / "Recordings" / (id + ".wav");
  std::string bytes = store_test::read_bytes(file);
  ASSERT_EQ(bytes.size(), 44 + kBlocks * 9600);  // the OS kept what the process wrote
  EXPECT_EQ(store_test::u32_at(bytes, 40), 55u * 9600);  // the last rewrite before the kill

  Child app({SONVALE_BIN, "--headless"}, home.env());
  Running r = testing::expect_ready(app);
  auto listed = ipc(r, "load_recordings", Json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json list = Json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["filePath"], file.string());
  EXPECT_EQ(list[0]["size"], 44 + kBlocks * 9600);
  EXPECT_EQ(list[0]["title"].get<std::string>().rfind("Recuperada ", 0), 0u) << list[0]["title"];
  EXPECT_DOUBLE_EQ(list[0]["duration"].get<double>(), kBlocks * 0.1);

  auto reader = WavReader::open(file);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(reader->total_samples(), kBlocks * 4800);

  // The gate starts clear after a restart, so a new recording can begin.
  auto again = ipc(r, "start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  EXPECT_EQ(again.status, 200) << again.body;
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace sonvale
