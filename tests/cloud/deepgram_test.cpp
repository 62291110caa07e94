// Deepgram file transcription against a fake Deepgram on loopback.
#include <gtest/gtest.h>

#include "cloud/deepgram.h"
#include "cloud_test_util.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace sonvale::deepgram {
namespace {

using cloudtest::Commands;
using cloudtest::ScopedEnv;
using testing::FakeHttpServer;
using testing::FakeResponse;

struct Deepgram : ::testing::Test {
  testing::TempHome home;
  FakeHttpServer server;
  ScopedEnv base{"SONVALE_DEEPGRAM_BASE", server.url("/ignored/")};
  Commands commands;

  std::filesystem::path audio(const std::string& name) {
    auto p = home.tmp() / name;
    testing::write_text(p, "RIFF-bytes");
    return p;
  }
  Result<Json> call(const std::filesystem::path& file, const std::string& key = "dg-key") {
    return commands.call("transcribe_audio",
                         {{"filePath", file.string()}, {"apiKey", key}, {"language", "en-US"}, {"model", "nova 3"}});
  }
};

TEST_F(Deepgram, RequestShapeAndContentTypeByExtension) {
  server.set_handler([](const testing::RecordedRequest&) { return FakeResponse::json(200, "{}"); });
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {{"talk.wav", "audio/wav"},   {"talk.WAV", "audio/webm"}, {"talk.mp3", "audio/mpeg"},
                        {"talk.ogg", "audio/ogg"},   {"talk.m4a", "audio/webm"}, {"talk", "audio/webm"},
                        {"a.b.ogg", "audio/ogg"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(audio(c.name));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "");
    auto req = server.requests().back();
    EXPECT_EQ(req.header("Content-Type"), c.type);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target,
              "/v1/listen?model=nova%203&language=en-US&diarize=true&utterances=true&punctuate=true&smart_format=true");
    EXPECT_EQ(req.header("Authorization"), "Token dg-key");
    EXPECT_EQ(req.body, "RIFF-bytes");
  }
}

TEST(DeepgramText, FromAnswers) {
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {R"({"results":{"utterances":[{"speaker":0,"transcript":" Hello "},{"speaker":0,"transcript":"there"},)"
       R"({"speaker":1,"transcript":"Hi","start":1.5}]}})",
       "[Speaker 0]\nHello\nthere\n\n[Speaker 1]\nHi"},
      {R"({"results":{"utterances":[{"transcript":"a"},{"transcript":"b"}]}})", "[Speaker 0]\na\nb"},
      {R"({"results":{"utterances":[{"speaker":2,"transcript":"  "},{"speaker":2}],)"
       R"("channels":[{"alternatives":[{"transcript":"ignored"}]}]}})",
       ""},
      {R"({"results":{"utterances":[],"channels":[{"alternatives":[{"transcript":" as is ","confidence":0.9}]},)"
       R"({"alternatives":[{"transcript":"second"}]}]}})",
       " as is "},
      {R"({"results":{"channels":[{"alternatives":[]}]}})", ""},
      {R"({"results":null})", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto t = transcript_from_body(c.body);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.text);
  }
  for (const char* bad : {R"({"results":{"utterances":[{"speaker":"0"}]}})", R"({"results":{"utterances":[{"speaker":-1}]}})",
                          R"({"results":[]})", "[1]", "{} {}", "nope"}) {
    SCOPED_TRACE(bad);
    auto t = transcript_from_body(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "error decoding response body");
  }
}

TEST_F(Deepgram, Failures) {
  server.enqueue(FakeResponse::text(401, R"({"err_msg":"Invalid credentials."})"));
  auto denied = call(audio("a.wav"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), R"(Deepgram API error 401 Unauthorized: {"err_msg":"Invalid credentials."})");

  server.enqueue(FakeResponse::text(499, "odd"));
  EXPECT_EQ(call(audio("a.wav")).error().text(), "Deepgram API error 499 <unknown status code>: odd");

  server.enqueue(FakeResponse::json(200, "{"));
  EXPECT_EQ(call(audio("a.wav")).error().text(), "error decoding response body");

  // A missing file fails before anything is sent.
  const size_t before = server.requests().size();
  auto missing = call(home.tmp() / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text().empty());
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Deepgram, KeyStaysOffPlainHttpAndOutOfErrors) {
  auto file = audio("a.wav");
  {
    ScopedEnv insecure("SONVALE_DEEPGRAM_BASE", "http://deepgram.example");
    auto r = call(file, "secret-key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().find("secret-key"), std::string::npos);
  }
  {
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    ScopedEnv gone("SONVALE_DEEPGRAM_BASE", dead);
    auto r = call(file, "secret-key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "error sending request for url (" + dead +
                  "/v1/listen?model=nova%203&language=en-US&diarize=true&utterances=true&punctuate=true&smart_format=true)");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(DeepgramBase, SettingOrPublicHost) {
  struct Case {
    const char* env;
    const char* base;
  };
  for (const Case& c : {Case{nullptr, "https://api.deepgram.com"}, Case{"", "https://api.deepgram.com"},
                        Case{"nope", "https://api.deepgram.com"}, Case{"http://127.0.0.1:5", "http://127.0.0.1:5"}}) {
    ScopedEnv env("SONVALE_DEEPGRAM_BASE", c.env);
    EXPECT_EQ(api_base(), c.base);
  }
}

}  // namespace
}  // namespace sonvale::deepgram
