// Models, downloads and the file job of on-device speech to text.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/shutdown.h"
#include "library/store_fixtures.h"
#include "local_stt/file_job.h"
#include "local_stt/service.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace sonvale {
namespace {

using namespace local_stt;
using models::ModelId;
using models::ModelSpec;
using engine::Segment;
namespace fs = std::filesystem;

// Runs on-device speech to text from end to end without the network at large or a real model.
// Downloads are fed by a local fake HTTP server, models are sparse files or a tiny generated one,
// and all paths lie under a temporary home. The tests go from choosing a model by file size and
// memory, through fetching and verifying it, to cutting a WAV into overlapping chunks,
// transcribing them and merging the segments. The last fixtures drive the service's one engine
// from several callers. A fixture's temporary home has to exist before any path is taken from it,
// so it is declared first.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  // The zero padding matters: byte 10 must give "0a", or the text would be shorter than 64
  // characters and match no digest.
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

// A file of exactly `size` bytes that takes no room.
void sparse_file(const fs::path& p, uint64_t size) {
  // ASSERT macros return from the function they stand in, so a failure here ends only this helper.
  // It is recorded, but the calling test goes on.
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Growing an empty file with ftruncate leaves a hole that reads as zeros, so even the large
  // model's size costs no disk blocks. That is enough here because installation is judged by size,
  // not by content.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

fs::path models_folder(const testing::TempHome& home) { return home.data_home() / "sonvale/stt/models"; }

TEST(Models, CatalogueRows) {
  auto cat = models::catalog();
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat[0].key, "base");
  EXPECT_EQ(cat[0].size, 147951465u);
  EXPECT_EQ(cat[0].url, "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
  EXPECT_EQ(cat[1].file, "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(cat[1].sha256, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");
  EXPECT_EQ(cat[1].tier, models::Tier::Turbo);
  ::setenv("SONVALE_STT_MODEL_BASE", "http://127.0.0.1:9/m", 1);
  // The variable replaces the folder part of the URL and the row's file name is appended.
  // catalog() reads the environment on each call, so the change shows at once and has to be unset
  // again for later tests.
  EXPECT_EQ(models::catalog()[0].url, "http://127.0.0.1:9/m/ggml-base.bin");
  ::unsetenv("SONVALE_STT_MODEL_BASE");
}

TEST(Models, TierFollowsMemory) {
  // The limit is inclusive: 16384 MB gives Turbo, one less gives Base. Unknown memory falls back
  // to the smaller model.
  EXPECT_EQ(models::recommended_tier(16384), models::Tier::Turbo);
  EXPECT_EQ(models::recommended_tier(16383), models::Tier::Base);
  EXPECT_EQ(models::recommended_tier(std::nullopt), models::Tier::Base);
  EXPECT_TRUE(models::total_ram_mb().has_value());
}

TEST(Models, ChoiceAndStatusFromExactSizes) {
  testing::TempHome home;
  struct Case {
    const char* name;
    uint64_t ram;
    // The value is subtracted from the catalogue size, so 1 makes a base file of 147951464 bytes.
    // nullopt writes no file at all.
    std::optional<uint64_t> base_size, turbo_size;  // relative to the catalogue size: 0 exact, -1 one byte short
    // The active model follows what is installed and the tier follows memory, so the two may
    // differ: with 16384 MB and only base on disk, base is active while turbo is recommended.
    Json active;
    const char* tier;
  };
  const Case cases[] = {
      {"nothing installed", 8000, std::nullopt, std::nullopt, nullptr, "base"},
      {"base one byte short", 8000, 1, std::nullopt, nullptr, "base"},
      {"base exact", 8000, 0, std::nullopt, "base", "base"},
      {"turbo machine, only base", 16384, 0, std::nullopt, "base", "turbo"},
      {"base machine, only turbo", 16383, std::nullopt, 0, "large-v3-turbo-q5_0", "base"},
      {"turbo machine, both", 32000, 0, 0, "large-v3-turbo-q5_0", "turbo"},
  };
  const auto cat = models::catalog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one home, so files of the previous case must go first, or a case without a
    // file would still find one.
    fs::remove_all(models_folder(home));
    if (c.base_size) sparse_file(models_folder(home) / "ggml-base.bin", cat[0].size - *c.base_size);
    if (c.turbo_size) sparse_file(models_folder(home) / "ggml-large-v3-turbo-q5_0.bin", cat[1].size - *c.turbo_size);
    LocalSttOptions opt;
    // The memory figure is injected, which keeps the expected tier independent of the machine that
    // runs the test.
    opt.total_ram_mb = [ram = c.ram] { return std::optional<uint64_t>(ram); };
    LocalStt stt(opt);
    auto st = stt.status();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ((*st)["engineAvailable"], true);
    EXPECT_EQ((*st)["tier"], c.tier);
    EXPECT_EQ((*st)["activeModel"], c.active);
    ASSERT_EQ((*st)["models"].size(), 2u);
    const Json& base = (*st)["models"][0];
    // Comparing the dumped text also catches an added or missing field. The second half of the
    // "installed" condition serves the case with both models, where base is present but turbo is
    // active; a nullopt size never equals 0, so an absent file counts as not installed.
    EXPECT_EQ(base.dump(), Json({{"key", "base"},
                                 {"sizeBytes", 147951465},
                                 {"installed", c.active == "base" || (c.base_size == 0u)},
                                 {"recommended", std::string(c.tier) == "base"},
                                 {"downloading", false}})
                               .dump());
    // require_model() must agree with status(): a null activeModel becomes an error here,
    // otherwise it yields the same row together with the path of its file.
    auto chosen = stt.require_model();
    if (c.active.is_null()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().text(), "local-stt:no-model");
    } else {
      ASSERT_TRUE(chosen) << chosen.error().text();
      EXPECT_EQ(chosen->first.key, c.active.get<std::string>());
      EXPECT_EQ(chosen->second, models_folder(home) / chosen->first.file);
    }
  }
}

TEST(Models, RemovingUnloadsAndAcceptsAMissingFile) {
  testing::TempHome home;
  LocalSttOptions opt;
  opt.engine_threads = 1;
  LocalStt stt(opt);
  const auto cat = models::catalog();
  EXPECT_TRUE(stt.remove(cat[0]));  // not installed: fine
  auto path = models_folder(home) / cat[0].file;
  // This file does not have the catalogue size and so would not count as installed. The engine
  // takes the path directly, and remove() has to delete the file all the same.
  testing::write_tiny_whisper_model(path);
  // The first transcription is what loads the model; 1600 zero samples are a tenth of a second at
  // 16 kHz. Without this call the later check for an unloaded engine would prove nothing.
  ASSERT_TRUE(stt.engine().transcribe(ModelId::Base, path, std::vector<float>(1600, 0.0f), "en", true));
  EXPECT_EQ(stt.engine().loaded(), ModelId::Base);
  EXPECT_TRUE(stt.remove(cat[0]));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(stt.engine().loaded(), std::nullopt);
}

// ---- downloads ----

class Download : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the row can be pointed at the
  // running server and given the digest and size of the body it will send.
  Download() {
    spec = models::catalog()[0];
    spec.url = server.url("/ggml-base.bin");
    spec.sha256 = sha256_hex(body);
    spec.size = body.size();
  }
  LocalStt make() {
    LocalSttOptions opt;
    // The lambda reads `spec` through `this` at each call, so a test may change the row after
    // make() and the service sees it. The service must therefore not outlive the fixture.
    opt.catalog = [this] { return std::vector<ModelSpec>{spec}; };
    return LocalStt(opt);
  }
  fs::path dest() const { return models_folder(home) / "ggml-base.bin"; }
  // The partial file replaces the ".bin" ending instead of adding to it, and lies beside the final
  // file, so finishing a download is a rename within one folder.
  fs::path part() const { return models_folder(home) / "ggml-base.part"; }

  testing::TempHome home;
  testing::FakeHttpServer server;
  // 2,500,003 bytes: enough for two progress steps and a remainder. The different last bytes make
  // a lost tail visible.
  std::string body = std::string(2500000, 'x') + "end";
  ModelSpec spec;
};

TEST_F(Download, StreamsVerifiesAndRenames) {
  auto stt = make();
  // Pieces of 1 MB, 1.2 MB and the rest: events at each step of 1,000,000
  // bytes and at the content length.
  testing::FakeResponse r;
  r.pieces = {{{}, body.substr(0, 1000000), {}}, {{}, body.substr(1000000, 1200000), {}}, {{}, body.substr(2200000), {}}};
  server.enqueue(r);
  std::vector<Progress> seen;
  spec.sha256 = sha256_hex(body);
  for (char& c : spec.sha256) c = static_cast<char>(std::toupper(c));  // case does not matter
  // The digest passed here is in upper case while the computed one is lower case, so success
  // depends on a comparison that ignores case.
  auto st = stt.download(spec, [&](const Progress& p) { seen.push_back(p); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testing::read_text(dest()), body);
  EXPECT_FALSE(fs::exists(part()));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().downloaded, body.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, body.size());
    // The first and last events are left out of the step check. The last one comes at the content
    // length and may be a shorter step, for example 300,003 bytes from 2,200,000 to 2,500,003.
    if (i > 0 && i + 1 < seen.size()) EXPECT_GE(seen[i].downloaded - seen[i - 1].downloaded, 1000000u);
  }
  EXPECT_EQ(seen[0].to_json().dump(), fmt::format(R"({{"model":"base","downloaded":{},"total":{}}})",
                                                  seen[0].downloaded, body.size()));
  // The file now has exactly the size of the row, which is what makes the service report it as the
  // active model.
  auto status = stt.status();
  EXPECT_EQ((*status)["activeModel"], "base");
}

TEST_F(Download, WithoutLengthTheTableSizeIsTheTotal) {
  auto stt = make();
  // A chunked response carries no length, so this figure has to appear as the total. It is far
  // from the real body size, and the download still succeeds because the digest, not the size,
  // decides.
  spec.size = 123456789;
  testing::FakeResponse r;
  r.framing = testing::FakeResponse::Framing::Chunked;
  r.pieces = {{{}, body.substr(0, 1500000), {}}, {{}, body.substr(1500000), {}}};
  server.enqueue(r);
  std::vector<Progress> seen;
  ASSERT_TRUE(stt.download(spec, [&](const Progress& p) { seen.push_back(p); }));
  // How the pieces arrive is the transport's business; each event is a
  // step of at least 1,000,000 bytes, and none comes at the end for free.
  ASSERT_FALSE(seen.empty());
  // Starting from 0 holds the first event to the same step as the others. With 2,500,003 bytes in
  // all, at most two events can pass.
  uint64_t last = 0;
  for (const auto& p : seen) {
    EXPECT_EQ(p.total, 123456789u);
    EXPECT_GE(p.downloaded - last, 1000000u);
    last = p.downloaded;
  }
}

TEST_F(Download, ChecksumMismatchDiscardsThePartAndKeepsTheModel) {
  auto stt = make();
  // A file already stands at the destination, so the test can tell whether the new bytes touch it
  // before their digest is known to be right.
  testing::write_text(dest(), "the old model");
  // The transfer itself succeeds with status 200; only the digest differs. The null progress
  // callback used below is accepted too.
  server.enqueue(testing::FakeResponse::text(200, "corrupt bytes", "application/octet-stream"));
  auto st = stt.download(spec, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("model checksum mismatch (expected {}, got {}); the file was discarded",
                                           spec.sha256, sha256_hex("corrupt bytes")));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(testing::read_text(dest()), "the old model");
}

TEST_F(Download, Failures) {
  // The same service makes all three attempts. Each failure must release the model's key, or the
  // next call would end with "already downloading" instead of its own error.
  auto stt = make();
  server.enqueue(testing::FakeResponse::text(404, "no"));
  auto st = stt.download(spec, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download failed: HTTP 404 Not Found");

  testing::FakeResponse cut;
  cut.pieces = {{{}, body.substr(0, 100), {}}};
  // The header promises 2,500,003 bytes, but the connection closes after 100. The short body must
  // be reported as a failed transfer and not reach the checksum step.
  cut.headers = {{"Content-Length", std::to_string(body.size())}};
  cut.framing = testing::FakeResponse::Framing::UntilClose;
  cut.ending = testing::FakeResponse::Ending::Close;
  server.enqueue(cut);
  st = stt.download(spec, nullptr);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the transport and
  // is left open.
  EXPECT_EQ(st.error().text().rfind("download failed: ", 0), 0u) << st.error().text();
  EXPECT_FALSE(fs::exists(part()));

  spec.url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/m.bin";
  st = stt.download(spec, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("download failed: ", 0), 0u);
}

TEST_F(Download, ASecondDownloadOfTheSameModelIsRefused) {
  auto stt = make();
  std::promise<void> release;
  // A shared_future can be copied into the hook below; a plain future could only be moved.
  auto gate = release.get_future().share();
  std::atomic<bool> first_piece_sent{false};
  testing::FakeResponse slow;
  slow.pieces = {{{}, body.substr(0, 10), [&] { first_piece_sent = true; }},
                 {{}, body.substr(10), [gate] { gate.wait(); }}};
  server.enqueue(slow);
  // The download blocks its caller, so it gets a thread of its own and the test thread stays free
  // to make the competing call.
  auto running = std::async(std::launch::async, [&] { return stt.download(spec, nullptr); });
  // However the checks below end, the stalled response is let go (before
  // the future's destructor waits for the download).
  struct Release {
    std::promise<void>& p;
    // A second set_value on a promise throws, and from a destructor that would end the program.
    // The flag lets now() be called by hand and again on leaving the scope. The object is declared
    // after `running`, so it is destroyed before it.
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { now(); }
  } let_go{release};
  while (!first_piece_sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The server has no second response queued; the refusal has to come from the service's own
  // record of running downloads.
  auto st = stt.download(spec, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "already downloading");
  auto status = stt.status();
  EXPECT_EQ((*status)["models"][0]["downloading"], true);

  // The gate must open before get(), which would otherwise wait for a download that cannot finish.
  let_go.now();
  auto first = running.get();
  EXPECT_TRUE(first) << first.error().text();
  EXPECT_EQ(stt.status().value()["models"][0]["downloading"], false);
  // Once it has ended, the key is free again.
  server.enqueue(testing::FakeResponse::text(500, "down"));
  // The HTTP 500 text is the proof: the request reached the server, so it was not refused as a
  // duplicate.
  EXPECT_EQ(stt.download(spec, nullptr).error().text(), "download failed: HTTP 500 Internal Server Error");
}

TEST_F(Download, ShutdownCancelsARunningDownload) {
  auto stt = make();
  ShutdownCoordinator coordinator;
  // The step has to be registered before run(), since it is the link through which the coordinator
  // reaches the running download.
  stt.add_shutdown_step(coordinator);
  std::promise<void> first_piece;
  testing::FakeResponse stalled;
  stalled.pieces = {{{}, body.substr(0, 10), [&] { first_piece.set_value(); }}};
  stalled.framing = testing::FakeResponse::Framing::Chunked;  // the body never ends
  // Neither an end of the body nor a closed connection ever arrives, so only the cancellation can
  // bring the call back.
  stalled.ending = testing::FakeResponse::Ending::Stall;
  server.enqueue(stalled);
  auto running = std::async(std::launch::async, [&] { return stt.download(spec, nullptr); });
  // Waiting for the hook makes sure the request is being served when shutdown begins; otherwise
  // the test might only cover a download that had not started.
  first_piece.get_future().wait();

  coordinator.run();
  auto st = running.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "download cancelled");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dest()));
  EXPECT_EQ(stt.status().value()["models"][0]["downloading"], false);
  // Nothing new starts once the program is on its way out.
  EXPECT_EQ(stt.download(spec, nullptr).error().text(), "download cancelled");
  // The count stays at 1 because the call after shutdown was turned away before it sent a request.
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- the file job ----

Segment seg(double s, double e, std::string t = "x") { return Segment{s, e, std::move(t)}; }

// Each slice holds segments timed from the start of its window, then the window's offset in the
// file and the start and end of the range it owns. Merging adds the offset, drops starts at or
// past the owned end, and drops starts more than 0.3 s before the last kept end. So "c again" at
// 14.8 + 585 = 599.8 goes because it lies below 602.7.
TEST(MergeSlices, KeepsEachSegmentOnce) {
  // Infinite bounds stand for the open start of the first chunk and the open end of the last,
  // which have no neighbour to leave a segment to.
  const double inf = std::numeric_limits<double>::infinity();
  // Three chunks of a 1,300-second file: windows 0–615, 585–1215, 1185–1300.
  std::vector<SliceResult> slices = {
      {{seg(0, 5, "a"), seg(590, 599.5, "b"), seg(599.8, 603, "c"), seg(601, 605, "next chunk's")}, 0, -inf, 600},
      // Threshold 603 − 0.3: "c" again (599.8) goes, "e" (602.9) stays;
      // "g" starts at the chunk's end (1200) and is left to the next one.
      {{seg(14.8, 18, "c again"), seg(17.9, 20, "e"), seg(614.7, 628, "f"), seg(615, 629, "g")}, 585, 600, 1200},
      // Threshold 1213 − 0.3: "f" again (1199.7) goes.
      {{seg(14.7, 28, "f again"), seg(28, 40, "h")}, 1185, 1200, inf},
  };
  auto got = merge_slices(slices);
  std::vector<std::string> texts;
  for (const auto& s : got) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "e", "f", "h"}));
  // 585 + 17.9 is not exact in binary, hence the tolerant comparison. The sums with 1185 below use
  // whole numbers and can be compared exactly.
  EXPECT_DOUBLE_EQ(got[3].start, 602.9);
  EXPECT_EQ(got[5].start, 1213);
  EXPECT_EQ(got[5].end, 1225);
}

// The slack allows for slightly different times when two windows hear the same speech. The last
// kept end is 10, so the threshold is 9.7: a start of 9.8 stays although it lies before the owned
// range, 9.6 is dropped.
TEST(MergeSlices, TheSlackAroundTheLastKeptEnd) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<SliceResult> slices = {
      {{seg(0, 10, "kept")}, 0, -inf, 10},
      {{seg(9.8, 12, "0.2 before"), seg(9.6, 12, "0.4 before")}, 0, 10, inf},
  };
  auto got = merge_slices(slices);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "0.2 before");  // the threshold stays 9.7 while the slice is walked
  EXPECT_TRUE(merge_slices({}).empty());
  // A lone chunk keeps everything.
  EXPECT_EQ(merge_slices({{{seg(-1, 0), seg(5000, 5001)}, 0, -inf, inf}}).size(), 2u);
}

// The window is the end of the previous chunk, the chunk itself and the beginning of the next,
// with at most the given count from each neighbour. The second result says how many samples
// precede the chunk's own, which is needed to place the window in time. A null neighbour adds
// nothing, and one shorter than the overlap is taken whole: asking for 5 of 3 gives 3.
TEST(OverlappedSamples, TailOwnHead) {
  std::vector<float> tail = {1, 2, 3}, own = {4, 5}, head = {6, 7, 8};
  auto [w, before] = overlapped_samples(&tail, own, &head, 2);
  EXPECT_EQ(w, (std::vector<float>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(before, 2u);
  auto [w2, before2] = overlapped_samples(nullptr, own, &head, 5);
  EXPECT_EQ(w2, (std::vector<float>{4, 5, 6, 7, 8}));
  EXPECT_EQ(before2, 0u);
  auto [w3, before3] = overlapped_samples(&tail, own, nullptr, 5);
  EXPECT_EQ(w3, (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(before3, 3u);
}

TEST(FileJob, WavExtension) {
  for (const char* ok : {"a.wav", "AUDIO.WAV", "Meeting.Wav", "x.y.wAv"}) EXPECT_TRUE(has_wav_extension(ok)) << ok;
  // The whole extension has to match, so ".wave" fails. The name ".wav" is a bare name with a
  // leading dot and has no extension, just as std::filesystem::path sees it.
  for (const char* bad : {"meeting.wave", "noext", "a.mp3", ".wav", "wav"}) EXPECT_FALSE(has_wav_extension(bad)) << bad;
}

TEST(FileJob, ReadChunkSamples) {
  testing::TempHome home;
  auto p = home.tmp() / "c.wav";
  store_test::write_bytes(p, store_test::wav_bytes({.rate = 16000}, store_test::pcm16({16384, -32768, 1})));
  auto all = read_chunk_samples(p);
  ASSERT_TRUE(all);
  // Samples are divided by 32768, so 16384 becomes 0.5 and the lowest value exactly -1. Division
  // by a power of two is exact here, which allows comparing floats for equality.
  EXPECT_EQ(*all, (std::vector<float>{0.5f, -1.0f, 1.0f / 32768}));
  // The second argument caps the number of samples read: 2 of the 3 in the file.
  EXPECT_EQ(read_chunk_samples(p, 2)->size(), 2u);
  EXPECT_EQ(read_chunk_samples(home.tmp() / "none.wav").error().text(), "No such file or directory");
}

class FileTranscription : public ::testing::Test {
 protected:
  // The body runs after all members are built, so `model` already holds its path. The engine is
  // given that path only with each call, and the file may therefore be written after the engine is
  // made.
  FileTranscription() : engine(1) { testing::write_tiny_whisper_model(model); }
  // Looks for leftovers by name prefix in the temporary folder of the test home. The fixture's own
  // "models" folder lies there as well but does not match.
  std::vector<fs::path> scratch_folders() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(home.tmp()))
      if (e.path().filename().string().starts_with("sonvale-stt-")) out.push_back(e.path());
    return out;
  }
  testing::TempHome home;
  // Taken from `home`, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path model = home.tmp() / "models/ggml-base.bin";
  engine::SttEngine engine;
};

TEST_F(FileTranscription, ARealRunLeavesNoScratchFolder) {
  // Two seconds of 48 kHz stereo float: chunked, resampled and decoded.
  std::vector<float> frames(2 * 96000);
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = 0.2f * std::sin(static_cast<float>(i) * 0.01f);
  auto in = home.tmp() / "Meeting.WAV";
  store_test::write_bytes(in, store_test::wav_bytes({.tag = 3, .channels = 2, .rate = 48000, .bits = 32},
                                                    store_test::f32(frames)));
  auto text = transcribe_file(in, ModelId::Base, model, std::string("en"), engine);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_FALSE(text->empty());  // the tiny model's one segment per window
  // A single segment has nothing to be joined to, so the text must hold no line break, not even at
  // its end.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_TRUE(scratch_folders().empty());
}

// A valid WAV without samples is a success with empty text, not an error, and its scratch folder
// must go as on any other path.
TEST_F(FileTranscription, EmptyWavGivesEmptyText) {
  auto in = home.tmp() / "empty.wav";
  store_test::write_bytes(in, store_test::wav_bytes({.rate = 16000}, ""));
  auto text = transcribe_file(in, ModelId::Base, model, std::nullopt, engine);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "");
  EXPECT_TRUE(scratch_folders().empty());
}

TEST_F(FileTranscription, FailuresLeaveNoScratchFolder) {
  auto mp3 = home.tmp() / "talk.mp3";
  testing::write_text(mp3, "ID3");
  // The ending alone decides this refusal. The next file has the right ending and fails only when
  // its header is read.
  EXPECT_EQ(transcribe_file(mp3, ModelId::Base, model, std::nullopt, engine).error().text(), "local-stt:wav-only");

  auto bad = home.tmp() / "bad.wav";
  testing::write_text(bad, "not a wav");
  EXPECT_EQ(transcribe_file(bad, ModelId::Base, model, std::nullopt, engine).error().text(), "not a RIFF file");
  EXPECT_TRUE(scratch_folders().empty());

  // An engine failure after chunking.
  auto ok = home.tmp() / "ok.wav";
  store_test::write_bytes(ok, store_test::wav_bytes({.rate = 16000}, store_test::pcm16(std::vector<int16_t>(32000, 5))));
  // The audio is valid, so the job gets as far as the engine and fails on the missing model file.
  // This is the failure where a scratch folder has already been filled and has to be removed on
  // the way out.
  auto r = transcribe_file(ok, ModelId::LargeV3TurboQ5_0, home.tmp() / "missing.bin", std::nullopt, engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("could not load the speech model: ", 0), 0u);
  EXPECT_TRUE(scratch_folders().empty());
}

// The one engine of the service, as the commands reach it: the tiny model
// installed as "base", every whisper call reported.
class SharedEngine : public ::testing::Test {
 protected:
  LocalSttOptions options() {
    LocalSttOptions opt;
    opt.catalog = [] {
      auto cat = models::catalog();
      // Only the size of the base row is changed, to that of the tiny file. Installation is judged
      // by exact size, so the service then picks that file by itself.
      cat[0].size = testing::tiny_whisper_model().size();
      return cat;
    };
    opt.on_whisper_call = [this](const engine::WhisperCall& c) {
      // Calls are reported from whichever thread runs the transcription, so the list is guarded
      // here and in take_calls().
      std::lock_guard lk(mu);
      calls.push_back(c);
    };
    return opt;
  }
  std::vector<engine::WhisperCall> take_calls() {
    std::lock_guard lk(mu);
    // Reading and emptying happen under one lock, so no call reported in between is lost or
    // counted twice.
    return std::exchange(calls, {});
  }
  // Every call writes the same "talk.wav", so a second file would replace the first. The amplitude
  // of 6000 stays well inside the 16-bit range.
  fs::path wav(double seconds) {
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * std::sin(0.05 * static_cast<double>(i)));
    auto p = home.tmp() / "talk.wav";
    store_test::write_bytes(p, store_test::wav_bytes({.rate = 16000}, store_test::pcm16(pcm)));
    return p;
  }
  // Live audio is passed as raw bytes, two per sample. Both bytes of each sample are equal, so
  // byte order makes no difference.
  static std::string live_window() { return std::string(2 * 16000, '\x10'); }  // one second

  testing::TempHome home;
  std::mutex mu;
  std::vector<engine::WhisperCall> calls;
  SharedEngine() { testing::write_tiny_whisper_model(models_folder(home) / "ggml-base.bin"); }
};

TEST_F(SharedEngine, TheThreadSettingReachesWhisperForLiveAndFileCalls) {
  // The service is built before a settings file exists and is kept throughout. Later values can
  // only show up if the setting is read anew for each call.
  LocalStt stt(options());  // the real settings reader
  auto settings = home.settings_dir() / "appConfig.json";
  auto file = wav(1.0);

  ASSERT_TRUE(stt.transcribe_pcm(live_window(), "en"));
  testing::write_text(settings, R"({"transcription": {"language": "en", "localThreads": 2}})");
  ASSERT_TRUE(stt.transcribe_pcm(live_window(), "en"));
  ASSERT_TRUE(stt.transcribe_file(file, "en"));
  testing::write_text(settings, R"({"transcription": {"localThreads": 1}})");
  ASSERT_TRUE(stt.transcribe_file(file, "en"));
  // A value of the wrong type must not fail the call; it counts as not set.
  testing::write_text(settings, R"({"transcription": {"localThreads": "many"}})");
  ASSERT_TRUE(stt.transcribe_pcm(live_window(), "en"));

  std::vector<int> threads;
  for (const auto& c : take_calls()) threads.push_back(c.threads);
  const int fallback = engine::default_threads();
  // One entry per transcription in call order: no file, 2 for live, 2 for a file, 1 for a file,
  // then the unusable value. One second of audio is a single chunk, so a file job adds just one
  // entry.
  EXPECT_EQ(threads, (std::vector<int>{fallback, 2, 2, 1, fallback}));
}

TEST_F(SharedEngine, FileJobsAndLiveWindowsNeverRunWhisperAtOnce) {
  auto opt = options();
  opt.engine_threads = 1;
  // The fixture's callback is copied out before the option is replaced. A wrapper that called the
  // option itself would call itself without end.
  auto report = opt.on_whisper_call;
  // A pause inside each call widens the window in which a second call would
  // be seen if it got past the gate.
  opt.on_whisper_call = [report](const engine::WhisperCall& c) {
    report(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  };
  LocalStt stt(opt);
  auto file = wav(2.0);

  // The threads only count failures; the assertion waits until they are joined. The WAV is written
  // before they start and is only read by them.
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    for (int i = 0; i < 3; ++i)
      if (!stt.transcribe_file(file, "en")) ++failures;
  });
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 4; ++i)
        if (!stt.transcribe_pcm(live_window(), std::nullopt)) ++failures;
    });
  for (auto& t : callers) t.join();

  EXPECT_EQ(failures.load(), 0);
  auto seen = take_calls();
  // One thread makes 3 file calls, three others make 4 live calls each: 3 + 3 × 4 = 15.
  EXPECT_EQ(seen.size(), 3u + 12u);  // a two-second file is one chunk: one call each
  // The figure includes the call itself, so 1 means that it ran alone. A single overlap between a
  // file job and a live window would give 2.
  for (const auto& c : seen) EXPECT_EQ(c.concurrent, 1);
}

TEST(ScratchSweep, RemovesOnlyOwnStaleFolders) {
  testing::TempHome home;
  const std::string old = "sonvale-stt-0b7e8f54-2c1d-4e6a-9f3b-5a1c2d3e4f50";
  // The inner folder makes the stale one non-empty, so it can only go by recursive removal.
  fs::create_directories(home.tmp() / old / "inner");
  testing::write_text(home.tmp() / "sonvale-stt-file", "a file, not a folder");
  fs::create_directories(home.tmp() / "elsewhere");
  // The link carries the matching prefix and points to a folder. Following it would make it look
  // like a scratch folder and put "elsewhere" at risk.
  fs::create_symlink(home.tmp() / "elsewhere", home.tmp() / "sonvale-stt-link");
  fs::create_directories(home.tmp() / "other-folder");
  sweep_stale_scratch();
  EXPECT_FALSE(fs::exists(home.tmp() / old));
  EXPECT_TRUE(fs::exists(home.tmp() / "sonvale-stt-file"));
  // is_symlink looks at the link itself, while exists() would follow it and report on the target.
  EXPECT_TRUE(fs::is_symlink(home.tmp() / "sonvale-stt-link"));
  EXPECT_TRUE(fs::exists(home.tmp() / "elsewhere"));
  EXPECT_TRUE(fs::exists(home.tmp() / "other-folder"));
}

}  // namespace
}  // namespace sonvale
