// The local_stt commands over the loopback bridge, with the tiny model
// installed under a catalogue whose sizes fit it.
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/server.h"
#include "commands/local_stt.h"
#include "core/app.h"
#include "core/router.h"
#include "local_stt/service.h"
#include "support/bridge_client.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::WsClient;

// Runs the speech-to-text commands against a real service, either straight through the router or
// as binary frames over the loopback bridge. The fixture builds the app, puts the service in its
// state, registers the commands and then starts the bridge, whose port and token the client uses.
// A tiny model file stands in the models folder as "base" once a test installs it, because the
// catalogue is given that file's size. The last test builds its own app instead, with default
// options and the catalogue and download address taken from the environment.
class LocalSttCommands : public ::testing::Test {
 protected:
  LocalSttCommands() : router(app) {
    local_stt::LocalSttOptions opt;
    opt.engine_threads = 1;
    // An installed file is recognised by its exact size, so the first entry, "base", takes the
    // size of the tiny model. The other entries keep their real sizes.
    opt.catalog = [this] {
      auto cat = local_stt::models::catalog();
      cat[0].size = testing::tiny_whisper_model().size();
      return cat;
    };
    app.state().manage(std::make_shared<local_stt::LocalStt>(opt));
    commands::register_local_stt_commands(router);
    server = std::make_unique<BridgeServer>(app, router, BridgeOptions{});
    port = server->start();
    auth = {{"Authorization", "Bearer " + server->token()}};
  }
  // Stops the bridge before any member is destroyed, while the app and router it was built on
  // still exist.
  ~LocalSttCommands() override { server->stop(); }

  void install_base() { testing::write_tiny_whisper_model(home.data_home() / "sonvale/stt/models/ggml-base.bin"); }

  // Skips the bridge and wraps the outcome under "ok" or "err". A command that succeeds without a
  // result gives {"ok": null}.
  Json call(const std::string& cmd, const Json& args) {
    auto r = router.run_now(Call{cmd, args, std::nullopt, {}, "main"});
    return r ? Json{{"ok", r.value()}} : Json{{"err", r.error().value()}};
  }

  // The bridge's raw-body frame: length, JSON head, then the body bytes.
  Json raw_call(const std::string& body, std::optional<std::string> language) {
    WsClient ws(port, "/bridge?window=main", auth);
    Json head = {{"id", 7}, {"cmd", "local_stt_transcribe_pcm"}, {"headers", Json::object()}};
    if (language) head["headers"]["x-language"] = *language;
    std::string h = head.dump();
    std::string frame(4, '\0');
    // The length goes low byte first: a head of 300 bytes (0x012c) starts the frame with 2c 01 00
    // 00.
    for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>((h.size() >> (8 * i)) & 0xff);
    ws.send_binary(frame + h + body);
    auto m = ws.read(std::chrono::seconds(60));
    // A timeout becomes a JSON string, for which contains("ok") is false, so the failed check
    // prints it.
    return m ? Json::parse(*m) : Json("<no answer>");
  }

  // Declared first, so the temporary home is set up before the app is built and outlives it.
  testing::TempHome home;
  App app;
  Router router;
  // A pointer, since the bridge can be made only in the constructor's body, after the commands are
  // registered.
  std::unique_ptr<BridgeServer> server;
  uint16_t port = 0;
  std::map<std::string, std::string> auth;
};

// Mono 16-bit samples at 16000 a second, low byte first: 1.5 seconds give 24000 samples in 48000
// bytes.
std::string pcm_bytes(double seconds) {
  std::string out;
  for (size_t i = 0; i < static_cast<size_t>(seconds * 16000); ++i) {
    auto s = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
    out += static_cast<char>(s & 0xff);
    out += static_cast<char>((s >> 8) & 0xff);
  }
  return out;
}

TEST_F(LocalSttCommands, RawPcmThroughTheBridge) {
  // No model yet.
  EXPECT_EQ(raw_call(pcm_bytes(0.5), "en-US")["err"], "local-stt:no-model");
  install_base();
  // A language tag, the word "auto" and no header at all must each be accepted.
  for (auto lang : {std::optional<std::string>("en-US"), std::optional<std::string>("auto"), std::optional<std::string>()}) {
    SCOPED_TRACE(lang.value_or("<none>"));
    Json reply = raw_call(pcm_bytes(1.5) + "\x01", lang);  // an odd last byte is ignored
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    ASSERT_EQ(reply["id"], 7);
    // The tiny model gives one segment, from 0 to 1 s, although the audio lasts 1.5 s.
    ASSERT_EQ(reply["ok"].size(), 1u);
    const Json& seg = reply["ok"][0];
    EXPECT_EQ(seg.size(), 3u);
    EXPECT_EQ(seg["start"], 0.0);
    EXPECT_EQ(seg["end"], 1.0);
    EXPECT_TRUE(seg["text"].is_string());
  }
}

TEST_F(LocalSttCommands, ArgumentAndOrderErrors) {
  // JSON instead of a raw body, even with no model installed.
  EXPECT_EQ(call("local_stt_transcribe_pcm", Json::object())["err"], "expected a raw PCM body");
  // No model comes before the extension check.
  EXPECT_EQ(call("transcribe_audio_local", {{"filePath", "/x/talk.mp3"}, {"language", "en"}})["err"],
            "local-stt:no-model");
  install_base();
  // The path does not exist, yet the answer concerns the extension: the name is checked before the
  // file is opened.
  EXPECT_EQ(call("transcribe_audio_local", {{"filePath", "/x/talk.mp3"}, {"language", "en"}})["err"],
            "local-stt:wav-only");
  // The upper-case extension passes that check, so the error now comes from opening the file.
  EXPECT_EQ(call("transcribe_audio_local", {{"filePath", (home.tmp() / "gone.WAV").string()}, {"language", "en"}})["err"],
            "No such file or directory");
  // Model names match by exact case; "base" is the known one.
  for (const char* cmd : {"local_stt_download", "local_stt_delete"})
    EXPECT_EQ(call(cmd, {{"model", "Base"}})["err"], "unknown model Base") << cmd;

  Json status = call("local_stt_status", Json::object())["ok"];
  EXPECT_EQ(status["activeModel"], "base");
  EXPECT_EQ(call("local_stt_delete", {{"model", "base"}})["ok"], nullptr);
  EXPECT_EQ(call("local_stt_delete", {{"model", "base"}})["ok"], nullptr);  // already gone
  EXPECT_EQ(call("local_stt_status", Json::object())["ok"]["activeModel"], nullptr);
}

TEST_F(LocalSttCommands, DownloadThroughTheCommandChecksTheRealDigest) {
  testing::FakeHttpServer fake;
  // The body cannot match the catalogue's digest, so the download runs to its end and then fails
  // the check.
  fake.enqueue(testing::FakeResponse::text(200, std::string(1200000, 'z'), "application/octet-stream"));
  std::vector<Json> events;
  app.events().listen("local-stt:progress", [&](const std::string&, const Json& p) { events.push_back(p); });
  ::setenv("SONVALE_STT_MODEL_BASE", fake.url("/models").c_str(), 1);
  Json r = call("local_stt_download", {{"model", "large-v3-turbo-q5_0"}});
  ::unsetenv("SONVALE_STT_MODEL_BASE");
  ASSERT_EQ(fake.requests().size(), 1u);
  // The file name is joined to a base address without a trailing slash; the offline test below
  // passes one with a slash.
  EXPECT_EQ(fake.requests()[0].target, "/models/ggml-large-v3-turbo-q5_0.bin");
  ASSERT_TRUE(r.contains("err")) << r.dump();
  // rfind with position 0 tests for a prefix. The digest of the served body, which follows, is
  // left open.
  EXPECT_EQ(r["err"].get<std::string>().rfind(
                "model checksum mismatch (expected 394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2, got ", 0),
            0u);
  ASSERT_FALSE(events.empty());
  // Comparing the dumped text fixes the order of the keys as well as their values. The last event
  // reports the whole body, though the check then fails.
  EXPECT_EQ(events.back().dump(), R"({"model":"large-v3-turbo-q5_0","downloaded":1200000,"total":1200000})");
  EXPECT_FALSE(fs::exists(home.data_home() / "sonvale/stt/models/ggml-large-v3-turbo-q5_0.part"));
  // Entry 1 is the large model; a failed download must clear its flag, or it would still show as
  // running.
  EXPECT_FALSE(call("local_stt_status", Json::object())["ok"]["models"][1]["downloading"].get<bool>());
}

// An offline machine: the model file is copied into the models folder by
// hand, under the catalogue that SONVALE_STT_CATALOG makes small. The
// running service sees it at once; only the catalogue's exact size counts.
TEST(LocalSttOffline, AModelPlacedByHandIsInstalledWithoutARestart) {
  testing::TempHome home;
  const fs::path catalog = home.tmp() / "catalog.json";
  // Sets the size of "base" to 4096 bytes, small enough to write by hand below.
  testing::write_text(catalog, R"({"base": {"size": 4096}})");
  testing::ScopedEnv use_catalog("SONVALE_STT_CATALOG", catalog.string());
  // Nothing listens on this port, so the download fails without leaving the machine.
  testing::ScopedEnv unreachable("SONVALE_STT_MODEL_BASE",
                                 "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  App app;
  Router router(app);
  // Default options, unlike the fixture's, leave the catalogue to the environment variable set
  // above.
  app.state().manage(std::make_shared<local_stt::LocalStt>(local_stt::LocalSttOptions{}));
  commands::register_local_stt_commands(router);
  auto call = [&](const std::string& cmd, const Json& args) {
    auto r = router.run_now(Call{cmd, args, std::nullopt, {}, "main"});
    // Here a result is returned bare, without the "ok" wrapper of the fixture's helper.
    return r ? r.value() : Json{{"err", r.error().value()}};
  };
  // Asks for the status anew each time, so a change in the folder shows with no call in between to
  // announce it.
  auto base_installed = [&] { return call("local_stt_status", Json::object())["models"][0]["installed"]; };
  const fs::path folder = home.data_home() / "sonvale/stt/models";

  // The failed download names the folder to put the file in.
  ::testing::internal::CaptureStderr();
  Json r = call("local_stt_download", {{"model", "base"}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r["err"].get<std::string>().starts_with("download failed: ")) << r.dump();
  const std::string line = "[local-stt] offline? ggml-base.bin (4096 bytes) can be placed by hand in " + folder.string();
  EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;

  EXPECT_EQ(base_installed(), false);
  // One byte short of the catalogue's 4096. The full-sized file below is no real model either, but
  // its size is enough to count as installed.
  testing::write_text(folder / "ggml-base.bin", std::string(4095, 'm'));
  EXPECT_EQ(base_installed(), false) << "a file of another size is not the model";
  testing::write_text(folder / "ggml-base.bin", std::string(4096, 'm'));
  EXPECT_EQ(base_installed(), true);
  EXPECT_EQ(call("local_stt_status", Json::object())["activeModel"], "base");
}

}  // namespace
}  // namespace sonvale
