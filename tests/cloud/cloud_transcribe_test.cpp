// Cloud file transcription against a fake service: chunking, the upload
// loop, partial transcripts and the scratch folder.
#include <gtest/gtest.h>

#include <vector>

#include "cloud/transcribe.h"
#include "cloud_test_util.h"
#include "core/runtime.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

namespace sonvale::cloud {
namespace {

namespace fs = std::filesystem;
using cloudtest::Commands;
using cloudtest::ScopedEnv;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Exercises file transcription from WAV file to finished text against a fake server. The fixture
// writes WAV files into a temporary home and calls transcribe_file with one-second chunks, so a
// file's length in seconds is the number of uploads it can cause. Answers are queued in chunk
// order before the run; afterwards the tests check the text, the recorded requests and that no
// scratch folder is left. One test goes through the router command instead, which takes base URL
// and token from the environment. The last two tests cover the answer parser and the scratch
// folder sweep on their own.
constexpr const char* kQuery =
    "/v1/stt/file?model=nova-3&language=en&diarize=true&utterances=true&punctuate=true&smart_format=true";

// An answer with one utterance, or none when `speaker` is negative.
std::string answer(const std::string& transcript, int speaker = -1, double start = 0) {
  Json results = Json::object();
  results["channels"] = Json::array({Json{{"alternatives", Json::array({Json{{"transcript", transcript}}})}}});
  // The default of -1 leaves the "utterances" member out altogether, which sends the caller down
  // the path that joins plain transcripts. With a speaker, the utterance lasts half a second from
  // `start`.
  if (speaker >= 0)
    results["utterances"] =
        Json::array({Json{{"speaker", speaker}, {"start", start}, {"end", start + 0.5}, {"transcript", transcript}}});
  return Json{{"results", results}}.dump();
}

// Looks at the direct entries of `tmp` by prefix. The folder must exist, since the iterator throws
// otherwise.
std::vector<fs::path> scratch_folders(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with("sonvale-cloud-")) out.push_back(e.path());
  return out;
}

// The members are destroyed in reverse order, so the runtime goes first, while the server and the
// home it may still use exist.
struct CloudTranscribe : ::testing::Test {
  testing::TempHome home;
  FakeHttpServer server;
  Runtime runtime;

  // A 16 kHz mono file of `seconds` whole seconds.
  fs::path wav(const std::string& name, size_t seconds) {
    // Each sample has the same value, as the tests depend on the length alone. Zero seconds gives
    // a WAV without samples.
    std::vector<int16_t> samples(seconds * 16000, 1000);
    auto p = home.home() / name;
    testing::write_text(p, cloud_audio::wav_bytes(samples));
    return p;
  }
  // Passes token and URL directly, so these tests need no environment variables. The short chunk
  // keeps files small while still causing several uploads.
  CloudResult<FileTranscript> run(const fs::path& file, uint32_t chunk_seconds = 1) {
    return transcribe_file("dev-token", server.url(), file, "en", "nova-3", runtime, chunk_seconds);
  }
  std::string kind(const CloudResult<FileTranscript>& r) {
    return r ? "ok" : r.error->to_json().dump();
  }
};

TEST_F(CloudTranscribe, LaterFailureKeepsThePartialText) {
  auto file = wav("meeting.wav", 3);
  server.enqueue(FakeResponse::json(200, answer("first part", 0)));
  server.enqueue(FakeResponse::json(402, "{}"));
  // Must stay unused: the loop stops at the first failed chunk, so three chunks lead to two
  // requests.
  server.enqueue(FakeResponse::json(200, answer("never")));
  auto r = run(file);
  ASSERT_TRUE(r) << kind(r);
  // The failure does not fail the call once some text exists. It is reported beside the text, in
  // "incomplete".
  EXPECT_EQ(to_json(*r.value).dump(), R"({"text":"[Speaker 0]\nfirst part","incomplete":{"kind":"NoCredits"}})");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, kQuery);
    EXPECT_EQ(q.header("Content-Type"), "audio/wav");
    EXPECT_EQ(q.header("Authorization"), "Bearer dev-token");
    // Each chunk is a complete WAV of its own: a 44-byte header and 16000 samples of 2 bytes,
    // 32000 in all.
    EXPECT_EQ(q.body.size(), 44u + 32000u);  // one second of 16 kHz 16-bit mono
  }
  EXPECT_TRUE(scratch_folders(home.tmp()).empty());
}

TEST_F(CloudTranscribe, FirstFailureFailsTheCall) {
  auto file = wav("meeting.wav", 2);
  server.enqueue(FakeResponse::json(401, "{}"));
  EXPECT_EQ(kind(run(file)), R"({"kind":"Unauthorized"})");
  server.enqueue(FakeResponse::json(503, R"({"error":"cloud_paused"})"));
  EXPECT_EQ(kind(run(file)), R"({"kind":"Paused"})");
  // Valid JSON, but an array where an object is needed, so the parser refuses it.
  server.enqueue(FakeResponse::json(200, "[]"));
  EXPECT_EQ(kind(run(file)), R"({"kind":"Server"})");
  // A success answer cut off in the body. It counts as Network here, while the balance command
  // calls the same cut Server.
  auto cut = FakeResponse::json(200, answer("x"));
  cut.framing = FakeResponse::Framing::Chunked;
  server.enqueue(cut.then(FakeResponse::Ending::Close));
  EXPECT_EQ(kind(run(file)), R"({"kind":"Network"})");
  // Four runs of a two-chunk file made four requests, so each run stopped after its first chunk.
  EXPECT_EQ(server.requests().size(), 4u);

  auto dead = transcribe_file("dev-token", "http://127.0.0.1:" + std::to_string(testing::closed_port()), file, "en",
                              "nova-3", runtime, 1);
  EXPECT_EQ(kind(dead), R"({"kind":"Network"})");
  EXPECT_TRUE(scratch_folders(home.tmp()).empty());
}

TEST_F(CloudTranscribe, UtterancesMovedToTheFileTimelineAndSorted) {
  auto file = wav("meeting.wav", 2);
  // The first chunk's utterance starts late; the second chunk's, moved by
  // its start of 1 s, comes before it.
  server.enqueue(FakeResponse::json(200, answer("late", 1, 1.5)));
  // Chunk start 1 s plus 0.2 gives 1.2, which is before the 1.5 of the first chunk. Without the
  // shift, 0.2 would also sort first, so the order shows the sorting rather than the shift.
  server.enqueue(FakeResponse::json(200, answer("early", 0, 0.2)));
  auto r = run(file);
  ASSERT_TRUE(r) << kind(r);
  // The spacing between speakers is the shared formatter's business.
  const auto& text = r.value->text;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("[Speaker 0]\nearly\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n[Speaker 1]\nlate"), std::string::npos) << text;
  EXPECT_FALSE(r.value->incomplete);
}

TEST_F(CloudTranscribe, WithoutUtterancesTheTranscriptsAreJoined) {
  auto file = wav("meeting.wav", 3);
  server.enqueue(FakeResponse::json(200, answer("  a ")));
  // A silent chunk is not skipped: it still adds its separator, hence the run of three spaces in
  // the result.
  server.enqueue(FakeResponse::json(200, answer("")));
  server.enqueue(FakeResponse::json(200, answer("b")));
  auto r = run(file);
  ASSERT_TRUE(r) << kind(r);
  EXPECT_EQ(r.value->text, "a   b");  // "  a " + " " + "" + " " + "b", trimmed at the ends only
}

TEST_F(CloudTranscribe, OnlyWavFilesAndReadableOnes) {
  // None of these files exists, yet the error is about the format: the extension is checked before
  // the file is opened. The last name, "wav", has no extension at all.
  for (const char* name : {"meeting.wave", "meeting.mp3", "meeting", "wav"}) {
    SCOPED_TRACE(name);
    auto r = run(home.home() / name);
    EXPECT_EQ(kind(r), R"({"kind":"Local","detail":"Cloud transcription accepts WAV files only. Convert this file to WAV, or transcribe it locally."})");
  }
  EXPECT_TRUE(scratch_folders(home.tmp()).empty());

  // Upper case is still WAV; an empty one gives an empty text and no request.
  auto empty = run(wav("meeting.WAV", 0));
  ASSERT_TRUE(empty) << kind(empty);
  EXPECT_EQ(to_json(*empty.value).dump(), R"({"text":"","incomplete":null})");

  // The chunker's own error, with the folder it created removed.
  auto bad = home.home() / "bad.wav";
  // The extension passes, so the failure comes from reading the content.
  testing::write_text(bad, "not a wav file at all");
  auto r = run(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error->kind(), CloudError::Kind::Local);
  EXPECT_FALSE(r.error->detail().empty());
  // Only the start is compared, because the wording of the detail belongs to the reader.
  EXPECT_EQ(kind(run(home.home() / "missing.wav")).find(R"({"kind":"Local","detail":)"), 0u);

  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(scratch_folders(home.tmp()).empty());
}

TEST_F(CloudTranscribe, TheCommand) {
  ScopedEnv base("SONVALE_API_BASE", server.url());
  Commands commands;
  // One second of audio fits in a single chunk, so the command needs one queued answer.
  const Json args = {{"filePath", wav("talk.wav", 1).string()}, {"language", "en"}, {"model", "nova-3"}};
  {
    ScopedEnv token("SONVALE_DEVICE_TOKEN", nullptr);
    ScopedEnv store("SONVALE_SECRET_STORE", "file");
    // The token comes first: even a non-WAV file gets Unauthorized.
    auto r = commands.call("transcribe_audio_cloud", {{"filePath", "x.mp3"}, {"language", "en"}, {"model", "m"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value().dump(), R"({"kind":"Unauthorized"})");
  }
  ScopedEnv token("SONVALE_DEVICE_TOKEN", "dev-token");
  server.enqueue(FakeResponse::json(200, answer("hello", 2)));
  auto r = commands.call("transcribe_audio_cloud", args);
  ASSERT_TRUE(r) << r.error().text();
  // On full success "incomplete" is still present, as null.
  EXPECT_EQ(r->dump(), R"({"text":"[Speaker 2]\nhello","incomplete":null})");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, kQuery);
  EXPECT_TRUE(scratch_folders(home.tmp()).empty());
}

TEST(CloudFileAnswer, Reading) {
  struct Case {
    const char* body;
    size_t utterances;
    const char* transcript;
  };
  // Absent, null and empty all read as nothing, at each level. In the last case only the first
  // alternative of the first channel is taken, "one", while "x" and "two" are ignored, as are
  // unknown members.
  const Case cases[] = {
      {"{}", 0, ""},
      {R"({"results":null})", 0, ""},
      {R"({"results":{"utterances":null,"channels":[]}})", 0, ""},
      {R"({"results":{"channels":[{"alternatives":[{"confidence":1}]}]}})", 0, ""},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"one","words":[]},{"transcript":"x"}],"extra":1},)"
       R"({"alternatives":[{"transcript":"two"}]}],"utterances":[{"speaker":1,"start":2,"end":3,"transcript":"u"}]}})",
       1, "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = parse_file_response(c.body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.value->utterances.size(), c.utterances);
    EXPECT_EQ(a.value->transcript, c.transcript);
  }
  // Being lenient about missing parts does not extend to wrong types: an object for a list or a
  // number for a transcript is refused. So are trailing data and an empty body.
  for (const char* bad : {R"({"results":{"channels":{}}})", R"({"results":{"utterances":[{"speaker":-1}]}})",
                          R"({"results":{"channels":[{"alternatives":[{"transcript":1}]}]}})", "{} []", ""}) {
    SCOPED_TRACE(bad);
    auto a = parse_file_response(bad);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error->kind(), CloudError::Kind::Server);
  }
}

TEST(CloudScratch, NamesAndTheStartUpSweep) {
  testing::TempHome home;
  auto dir = scratch_dir();
  EXPECT_EQ(dir.parent_path(), home.tmp());
  const auto name = dir.filename().string();
  // The prefix has 14 characters, followed by a suffix of 36.
  ASSERT_EQ(name.size(), 14u + 36u);
  EXPECT_EQ(name.rfind("sonvale-cloud-", 0), 0u);
  // The call only makes up a name, a new one each time; creating the folder is left to the user of
  // the path.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_NE(scratch_dir(), dir);

  // With a file inside, the sweep has to delete the folder's contents too.
  testing::write_text(dir / "chunk-000.wav", "x");
  // Shares the prefix, but the suffix does not have the generated form, so the sweep must leave it
  // alone.
  auto other = home.tmp() / "sonvale-cloud-mine";
  fs::create_directories(other);
  auto target = home.root() / "elsewhere";
  fs::create_directories(target);
  testing::write_text(target / "keep", "x");
  // Has the prefix and full length of a generated name but is a link. Neither the link nor the
  // folder it points to may be removed.
  auto link = home.tmp() / ("sonvale-cloud-" + std::string(36, 'a'));
  fs::create_directory_symlink(target, link);

  sweep_scratch_dirs(home.tmp());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(other));
  // Checks the link itself; exists() would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "keep"));
}

}  // namespace
}  // namespace sonvale::cloud
