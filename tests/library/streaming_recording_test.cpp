// Recording a meeting through the service: the streamed file, its header
// rewrites, the library row, the errors, and the gate on every path.
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "bridge/messages.h"
#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "library/folders.h"
#include "library/recordings.h"
#include "library/store_fixtures.h"
#include "library/streaming_recording.h"
#include "library/wav.h"
#include "shell/updates.h"

namespace sonvale {
namespace {

using namespace store_test;
namespace sr = streaming_recording;

// Takes recordings from start to finalize or abort at three levels: the service functions, the
// commands behind the router, and the bridge messages that carry them. A start comes first: it
// occupies the update gate, creates the file and returns the id that the later calls need. Blocks
// then extend the file, and finalize or abort ends the session and frees the gate for the next
// start. After the steps the tests compare the file's bytes and header sizes, the gate's flags,
// the registry's count and the database row, since these have to agree.
constexpr size_t kBlock = 9600;  // 100 ms of 48 kHz mono 16-bit, as the page sends
// The recording's own refusal, not the update gate's "Cannot install ..." text.
const std::string kBusy =
    "Cannot start a recording while another one is active or still being saved, or while an update is installing.";

// The content depends on the block number, so a lost, repeated or swapped block changes the file.
// Block 1 starts with byte 31 and block 2 with 62; the pattern comes round again only after 256
// blocks, more than any test here writes.
std::vector<uint8_t> block(size_t n) {
  std::vector<uint8_t> b(kBlock);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((n * 31 + i * 7) & 0xff);
  return b;
}

// Holds what one recording touches and passes it to the service functions, so a test names only
// the values it cares about. The tests also reach into `sessions`, `gate` and `mirror` directly,
// to set up a conflict or to see what was released.
class Recorder : public StoreTest {
 public:
  Result<std::string> start(uint32_t rate = 48000, uint16_t channels = 1) {
    return sr::start(sessions, gate, mirror, rate, channels);
  }
  Status write(const std::string& id, const std::vector<uint8_t>& b) {
    return sr::write_chunk(sessions, app.runtime(), id, b.data(), b.size());
  }
  Result<Recording> finalize(const std::string& id, const std::string& title = "Call",
                             std::optional<std::string> folder = std::nullopt, double duration = 1.5) {
    return sr::finalize(sessions, gate, *db, app.runtime(), id, duration, title, folder);
  }
  fs::path file_of(const std::string& id) const { return rec_dir() / (id + ".wav"); }
  // Counts regular files only, so a subfolder such as a cache does not add to it. Before the first
  // start the folder may not exist, which counts as 0.
  size_t files_in_recordings() const {
    if (!fs::exists(rec_dir())) return 0;
    size_t n = 0;
    for (auto& e : fs::directory_iterator(rec_dir())) n += e.is_regular_file();
    return n;
  }
  updates::ActivityState flags() const { return must(gate.flags()); }

  App app;
  RecordingSessions sessions;
  updates::CaptureUpdateGate gate;
  RecordingMirrorStore mirror;
  Events events;
};

TEST_F(Recorder, StreamedBlocksBecomeAValidWavAndALibraryRow) {
  auto id = must(start());
  ASSERT_TRUE(fs::exists(file_of(id)));
  // The third flag is set while a recording runs and is clear again after finalize or abort. The
  // fourth belongs to a reserved install.
  EXPECT_EQ(flags(), (updates::ActivityState{false, false, true, false}));
  // The form of a random UUID: the third group starts with the version digit 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  std::string expected_data;
  uint64_t last_patch = 0;
  const size_t blocks = 130;  // passes two 512 KiB boundaries
  for (size_t n = 1; n <= blocks; ++n) {
    auto b = block(n);
    ASSERT_TRUE(write(id, b));
    expected_data.append(reinterpret_cast<const char*>(b.data()), b.size());
    // Mirrors the rewrite rule: the header is renewed once at least 524288 bytes have arrived
    // since the last rewrite. 54 blocks are 518400 bytes, too few; 55 are 528000. The distance is
    // counted from there, so the next rewrite comes at block 110, with 1056000 bytes.
    if (expected_data.size() - last_patch >= 512 * 1024) last_patch = expected_data.size();
    std::string bytes = read_bytes(file_of(id));
    // Each block is in the file as soon as its write returns, while the sizes in the header may
    // lag behind.
    ASSERT_EQ(bytes.size(), 44 + expected_data.size());
    ASSERT_EQ(u32_at(bytes, 40), last_patch) << "after block " << n;
    // Until the first rewrite both size fields are 0; after it the one at byte 4 is the data size
    // plus 36.
    ASSERT_EQ(u32_at(bytes, 4), last_patch == 0 ? 0 : last_patch + 36) << "after block " << n;
    if (n == 54) EXPECT_EQ(last_patch, 0u);
    if (n == 55) EXPECT_EQ(last_patch, 55u * kBlock);
  }
  EXPECT_EQ(last_patch, 110u * kBlock);

  // 130 blocks of 100 ms are 13 seconds, so the given duration matches the audio and is kept.
  Recording r = must(finalize(id, "  Weekly sync.wav.wav \t", std::nullopt, 13.0));
  std::string bytes = read_bytes(file_of(id));
  EXPECT_EQ(bytes.substr(44), expected_data);
  // Finalize brings the header up to date: 1248000 bytes, where the last rewrite during streaming
  // had left 1056000.
  EXPECT_EQ(u32_at(bytes, 40), expected_data.size());
  EXPECT_EQ(u32_at(bytes, 4), expected_data.size() + 36);

  auto reader = WavReader::open(file_of(id));
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ(reader->spec().channels, 1);
  EXPECT_EQ(reader->spec().sample_rate, 48000u);
  EXPECT_EQ(reader->total_samples(), expected_data.size() / 2);

  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.title, "Weekly sync");
  EXPECT_EQ(r.duration, 13.0);
  EXPECT_EQ(r.file_path, file_of(id).string());
  EXPECT_EQ(r.size, expected_data.size() + 44);
  ASSERT_TRUE(r.preview_peaks);
  EXPECT_EQ(r.preview_peaks->size(), 96u);
  EXPECT_FALSE(r.transcription || r.utterances || r.meeting_summary || r.folder_id);
  EXPECT_TRUE(std::regex_match(r.date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << r.date;
  auto row = must(db->get(id));
  ASSERT_TRUE(row);
  // The returned record and the stored row are the same, so the page can show the answer without
  // reading the library again.
  EXPECT_EQ(*row, r);
  EXPECT_EQ(flags(), updates::ActivityState{});
  EXPECT_EQ(must(sessions.count()), 0u);
}

TEST_F(Recorder, HeaderOfAFreshFile) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint32_t byte_rate;
    uint16_t align;
  };
  // The byte rate is rate x channels x 2, so 44100 x 2 x 2 = 176400. Zero channels give zero rates
  // here, not an error.
  for (const Case c : {Case{48000, 1, 96000, 2}, Case{44100, 2, 176400, 4}, Case{48000, 0, 0, 0}}) {
    SCOPED_TRACE(c.channels);
    auto h = streaming_wav_header(c.rate, c.channels);
    std::string s(h.begin(), h.end());
    ASSERT_EQ(s.size(), 44u);
    EXPECT_EQ(s.substr(0, 4), "RIFF");
    EXPECT_EQ(s.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(s.substr(36, 4), "data");
    EXPECT_EQ(u32_at(s, 4), 0u);
    EXPECT_EQ(u32_at(s, 16), 16u);
    // One 32-bit read covers two 16-bit fields: the PCM tag 1 in the low half and the channel
    // count in the high half. The read at 32 does the same for the block size and the 16 bits per
    // sample.
    EXPECT_EQ(u32_at(s, 20), 1u | (uint32_t{c.channels} << 16));
    EXPECT_EQ(u32_at(s, 24), c.rate);
    EXPECT_EQ(u32_at(s, 28), c.byte_rate);
    EXPECT_EQ(u32_at(s, 32), c.align | (16u << 16));
    EXPECT_EQ(u32_at(s, 40), 0u);
  }
  auto id = must(start(44100, 2));
  auto h = streaming_wav_header(44100, 2);
  EXPECT_EQ(read_bytes(file_of(id)), std::string(h.begin(), h.end()));
}

TEST_F(Recorder, SessionErrors) {
  const std::vector<uint8_t> odd(3, 0), empty;
  // The length is checked before the session is looked up, so an odd block for an unknown id
  // reports the length. An empty block succeeds without needing a session.
  EXPECT_EQ(error_of(sr::write_chunk(sessions, app.runtime(), "nope", odd.data(), odd.size())),
            "Chunk length must be even (16-bit PCM)");
  EXPECT_TRUE(sr::write_chunk(sessions, app.runtime(), "nope", empty.data(), 0));
  EXPECT_EQ(error_of(write("nope", block(1))), "Unknown session");
  EXPECT_EQ(error_of(finalize("nope")), "Unknown session");
  EXPECT_TRUE(sr::abort(sessions, gate, "nope"));

  auto id = must(start());
  // The running session is reported with its own message, not with `kBusy`, and the refused start
  // leaves no second file behind.
  EXPECT_EQ(error_of(start()), "A recording is already in progress");
  EXPECT_EQ(files_in_recordings(), 1u);
  EXPECT_EQ(error_of(write(id, odd)), "Chunk length must be even (16-bit PCM)");
  // The refused odd block did not end the session, so the next good block is accepted.
  ASSERT_TRUE(write(id, block(1)));
  ASSERT_TRUE(finalize(id));
  EXPECT_EQ(error_of(finalize(id)), "Unknown session");
  EXPECT_EQ(error_of(write(id, block(2))), "Unknown session");
}

TEST_F(Recorder, AbortDeletesTheFileAndReleasesTheGate) {
  auto id = must(start());
  ASSERT_TRUE(write(id, block(1)));
  ASSERT_TRUE(sr::abort(sessions, gate, id));
  EXPECT_FALSE(fs::exists(file_of(id)));
  EXPECT_EQ(flags(), updates::ActivityState{});
  EXPECT_EQ(error_of(write(id, block(2))), "Unknown session");
  // The listing also picks up WAV files that have no row, so an empty list shows that neither a
  // row nor a file is left.
  EXPECT_TRUE(must(recordings::load_recordings(*db, sessions)).empty());
  EXPECT_TRUE(start());  // the gate lets the next one in
}

TEST_F(Recorder, StartRefusedByTheGateLeavesNothingBehind) {
  mirror.broadcast(events, {false, true, 4});  // paused counts as recording
  EXPECT_EQ(error_of(start()), kBusy);
  // Clears the mirrored state, so that the next refusal can only come from the install.
  mirror.broadcast(events, {false, false, 0});
  {
    // The reservation lasts as long as this object. When the block ends the gate is free again,
    // which the capture start in the next block relies on.
    auto install = gate.reserve_install(false, false);
    ASSERT_TRUE(install);
    EXPECT_EQ(error_of(start()), kBusy);
    EXPECT_EQ(flags(), (updates::ActivityState{false, false, false, true}));
  }
  {
    // A recording still being saved: its session is out of the registry,
    // its capture not yet finished.
    auto saving = gate.begin_capture_start(false, false);
    ASSERT_TRUE(saving);
    ASSERT_TRUE(saving->commit());
    // The registry is empty here, so the refusal comes from the gate alone and carries its text.
    EXPECT_EQ(error_of(start()), kBusy);
    ASSERT_TRUE(gate.finish_recording());
  }
  EXPECT_EQ(files_in_recordings(), 0u);
  EXPECT_EQ(flags(), updates::ActivityState{});
  ASSERT_TRUE(gate.set_capture_busy(true, false, false));  // the page's own flag does not hold a start back
  EXPECT_TRUE(start());
}

TEST_F(Recorder, Titles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Weekly sync.wav.wav  ", "Weekly sync"},
      {"notes.wav.webm", "notes.wav"},
      {"Demo.WAV", "Demo.WAV"},
      {"Demo .wav", "Demo "},
      {"\u00a0Caf\u00e9\u2003", "Caf\u00e9"},
      {"x.webm.webm", "x"},
  };
  // Blanks are trimmed before the ending is removed, so "Demo .wav" keeps its inner blank. Endings
  // are matched in lower case only, and once `.webm` is gone, a `.wav` in front of it stays.
  // No-break and em spaces count as blanks too.
  for (const auto& [in, out] : cases) EXPECT_EQ(sr::recording_title(in, false), out) << in;
  const std::regex minute(R"(\d{4}-\d\d-\d\d \d\d:\d\d)");
  // Each of these has nothing left after trimming and removing the ending, so a title with the
  // current minute takes its place.
  for (const std::string blank : {"", "   ", ".wav", " .webm "}) {
    std::string en = sr::recording_title(blank, false), es = sr::recording_title(blank, true);
    ASSERT_EQ(en.rfind("Recording ", 0), 0u) << en;
    ASSERT_EQ(es.rfind("Grabación ", 0), 0u) << es;
    EXPECT_TRUE(std::regex_match(en.substr(10), minute)) << en;
  }
  // The interface language comes from the saved settings.
  write_text(home.settings_dir() / "appConfig.json", R"({"appearance":{"locale":"es"}})");
  auto id = must(start());
  // The title is blank, so the saved locale decides the wording of the generated one.
  EXPECT_EQ(must(finalize(id, "  ")).title.rfind("Grabación ", 0), 0u);
}

TEST_F(Recorder, FolderIsKeptOnlyWhenItExists) {
  auto folder = must(db->with_conn(
      [](sql::Connection& c) { return folders::create_folder(c, "Team", std::nullopt, std::nullopt, std::nullopt); }));
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {folder.id, folder.id},
      {" " + folder.id + " ", std::nullopt},  // looked up with its blanks, so not found
      {"no-such-folder", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Finalize ends the session, so each case records anew. A folder that is not found does not fail
  // the save: the recording is stored without one.
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given.value_or("<none>"));
    auto id = must(start());
    Recording r = must(finalize(id, "Call", given));
    EXPECT_EQ(r.folder_id, kept);
    EXPECT_EQ(must(db->get(id))->folder_id, kept);
  }
}

// Ten blocks hold one second of audio; the page's duration is kept unless
// it cannot be a duration or runs more than a second past the audio.
TEST_F(Recorder, DurationIsCheckedAgainstTheAudioWritten) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double given;
    std::optional<double> stored;  // none: refused
  };
  // Ten blocks are 96000 bytes at 96000 bytes per second, so 1.0 second. 2.0 is exactly one second
  // over and is kept, while 2.01 is replaced by 1.0. A shorter value such as 0.25 stands. Even
  // -1e-9 is refused, not rounded to zero.
  const Case cases[] = {
      {1.5, 1.5},          {2.0, 2.0},           {0.25, 0.25},       {0.0, 0.0},
      {2.01, 1.0},         {1e308, 1.0},         {-5, std::nullopt}, {-1e-9, std::nullopt},
      {inf, std::nullopt}, {-inf, std::nullopt}, {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto id = must(start(48000, 1));
    for (size_t n = 1; n <= 10; ++n) ASSERT_TRUE(write(id, block(n)));
    auto r = finalize(id, "Call", std::nullopt, c.given);
    if (c.stored) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->duration, *c.stored);
      EXPECT_EQ(must(db->get(id))->duration, *c.stored);
      continue;
    }
    EXPECT_EQ(error_of(r), "Recording duration must be a finite number of seconds, not negative");
    // Nothing changed: the same session can still be saved properly.
    EXPECT_EQ(must(sessions.count()), 1u);
    EXPECT_FALSE(must(db->get(id)));
    // Besides proving that a retry works, this frees the gate for the next case's start.
    ASSERT_TRUE(finalize(id, "Call", std::nullopt, 1.0));
  }
  // Stereo at 44.1 kHz: the byte rate comes from the file's own header.
  auto id = must(start(44100, 2));
  // 44100 x 4 bytes are one second of stereo. Reckoned at the 48 kHz mono rate they would give
  // 1.8375 seconds instead of 1.0.
  ASSERT_TRUE(write(id, std::vector<uint8_t>(44100 * 4, 0)));
  EXPECT_EQ(must(finalize(id, "Call", std::nullopt, 60.0)).duration, 1.0);
}

TEST_F(Recorder, FailedFinalizeReleasesTheGateAndTheRepairListsTheFile) {
  auto id = must(start());
  for (size_t n = 1; n <= 60; ++n) ASSERT_TRUE(write(id, block(n)));
  // While the session is open the repair leaves its file alone.
  EXPECT_TRUE(must(recordings::load_recordings(*db, sessions)).empty());
  // The header still has the sizes from block 55, although 60 blocks are in the file: the listing
  // did not rewrite it.
  EXPECT_EQ(u32_at(read_bytes(file_of(id)), 40), 55u * kBlock);

  // Makes only the database insert fail, after the file work has gone well. The text given to
  // RAISE comes back as the error.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON recordings BEGIN SELECT RAISE(ABORT, 'disk says no'); END;");
  EXPECT_EQ(error_of(finalize(id)), "disk says no");
  EXPECT_EQ(flags(), updates::ActivityState{});
  // The session is gone even though the save failed, so finalize cannot be tried again; the
  // listing is what brings the recording back.
  EXPECT_EQ(must(sessions.count()), 0u);
  EXPECT_EQ(u32_at(read_bytes(file_of(id)), 40), 60u * kBlock);  // the final rewrite happened
  exec("DROP TRIGGER refuse;");

  auto listed = must(recordings::load_recordings(*db, sessions));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  // The recovered row gets its id from the file name and its size from the file: 44 + 576000 =
  // 576044 bytes.
  EXPECT_EQ(listed[0].size, 44 + 60 * kBlock);
  EXPECT_TRUE(start());
}

TEST_F(Recorder, BlocksPastTheHeaderLimitAreRefusedAndNothingIsWritten) {
  auto id = must(start());
  auto session = must(sessions.get(id));
  ASSERT_TRUE(session);
  {
    // Pretend almost 4 GB were written already (the file stays sparse).
    auto w = session->lock_writer();
    // Both counters move together; otherwise the next write would see more than 512 KiB since the
    // last rewrite and renew the header. New data is placed according to the count, so the next
    // block lands at the far end of the file.
    w->data_bytes = w->data_bytes_at_patch = kMaxWavDataBytes - 4;
  }
  const std::vector<uint8_t> four(4, 1), two(2, 1);
  ASSERT_TRUE(write(id, four));  // exactly at the limit
  const auto size_at_limit = fs::file_size(file_of(id));
  EXPECT_EQ(size_at_limit, 44 + kMaxWavDataBytes);
  // Two more bytes would pass the largest data size whose total still fits the 32-bit field. The
  // check comes before the write, so neither the file nor the counter moves.
  EXPECT_EQ(error_of(write(id, two)), "Recording too large (>4 GB data chunk)");
  EXPECT_EQ(fs::file_size(file_of(id)), size_at_limit);
  {
    auto w = session->lock_writer();
    EXPECT_EQ(w->data_bytes, kMaxWavDataBytes);
    ASSERT_TRUE(sr::patch_header_sizes(*w));  // what finalize will write still fits
  }
  // Reads just the header, because `read_bytes` would load the file's nearly 4 GB into memory.
  std::ifstream f(file_of(id), std::ios::binary);
  std::string head(44, '\0');
  f.read(head.data(), 44);
  EXPECT_EQ(u32_at(head, 4), 4294967295u);
  EXPECT_EQ(u32_at(head, 40), kMaxWavDataBytes);
  // Lets go of the test's own share of the session before the abort.
  session.reset();
  ASSERT_TRUE(sr::abort(sessions, gate, id));
  EXPECT_FALSE(fs::exists(file_of(id)));
}

}  // namespace
}  // namespace sonvale

namespace sonvale {
namespace {

// The four commands as the page calls them: argument names and forms, and
// the shape of the answers.
class RecordingCommands : public store_test::StoreTest {
 public:
  void SetUp() override {
    // Must run first: it opens the database that is handed to the app's state below.
    StoreTest::SetUp();
    app.state().manage(std::make_shared<RecordingSessions>());
    app.state().manage(db);
    app.state().manage(std::make_shared<RecordingMirrorStore>());
    app.state().manage(std::make_shared<CoachMirrorStore>());
    app.state().manage(std::make_shared<UpdatesManager>());
    register_all_commands(router);
  }
  Result<Json> call(const std::string& name, Json args) {
    Call c;
    c.name = name;
    c.args = std::move(args);
    return router.run_now(c);
  }
  App app;
  // Built from `app`, so it has to be declared after it.
  Router router{app};
};

TEST_F(RecordingCommands, PageRoundTrip) {
  auto started = call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->get<std::string>();

  Json chunk = Json::array({0, 1, 255, 128});
  auto wrote = call("write_audio_chunk", {{"sessionId", id}, {"chunk", chunk}});
  ASSERT_TRUE(wrote) << wrote.error().text();
  EXPECT_TRUE(wrote->is_null());
  // Parsed as the bridge parses the page's text.
  for (const char* bad_text : {"[0,256]", "[-1,0]", "[1.5]", "\"AAEC\""}) {
    // Bytes arrive as JSON numbers, so 256, -1, 1.5 and a base64-like string are all refused while
    // the arguments are read, before the session's file is touched.
    const Json bad = Json::parse(bad_text);
    auto r = call("write_audio_chunk", {{"sessionId", id}, {"chunk", bad}});
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().text().rfind("invalid args `chunk`", 0), 0u) << r.error().text();
  }
  auto busy = call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
  EXPECT_EQ(store_test::error_of(busy), "A recording is already in progress");

  auto done = call("finalize_recording", {{"sessionId", id}, {"duration", 0.5}, {"title", "Standup.webm"}, {"folderId", nullptr}});
  ASSERT_TRUE(done) << done.error().text();
  std::vector<std::string> keys;
  for (auto& [k, v] : done->items()) keys.push_back(k);
  // Absent utterances, summary and folder leave out their keys, while `transcription` is always
  // present, here as null. The order of the keys is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "date", "duration", "filePath", "transcription",
                                             "previewPeaks", "size"}));
  EXPECT_EQ((*done)["title"], "Standup");
  // 44 header bytes and the 4 bytes of the one accepted chunk; the refused chunks added nothing.
  EXPECT_EQ((*done)["size"], 48);
  EXPECT_EQ(store_test::read_bytes(rec_dir() / (id + ".wav")).substr(44), std::string("\x00\x01\xff\x80", 4));

  auto again = call("start_recording_stream", {{"sampleRate", 16000}, {"channels", 2}});
  ASSERT_TRUE(again);
  auto aborted = call("abort_recording", {{"sessionId", again->get<std::string>()}});
  ASSERT_TRUE(aborted);
  EXPECT_TRUE(aborted->is_null());
  EXPECT_TRUE(call("abort_recording", {{"sessionId", "unknown"}})->is_null());
}

// A block as the page sends it, a raw body behind its JSON head, or as the
// older JSON call with the bytes as an array of numbers; both read as the
// bridge reads them.
class BlockForms : public RecordingCommands {
 public:
  Result<Json> send(const bridge::Message& m) {
    // A message refused while decoding becomes an ordinary error, so a test can compare it with
    // one from the command itself.
    if (auto* refused = std::get_if<bridge::RefusedMessage>(&m)) return Error(refused->error);
    return router.run_now(std::get<bridge::CallMessage>(m).call);
  }
  Result<Json> write_json(const std::string& id, const std::string& bytes) {
    std::string text = R"({"id":7,"cmd":"write_audio_chunk","args":{"sessionId":")" + id + R"(","chunk":[)";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) text += ',';
      // The cast keeps bytes from 0x80 up in the range 128 to 255; as signed characters they would
      // be written as negative numbers and refused.
      text += std::to_string(static_cast<uint8_t>(bytes[i]));
    }
    return send(bridge::decode_text_message(text + "]}}", "main", &router));
  }
  Result<Json> write_raw(const std::optional<std::string>& id, const std::string& bytes) {
    Json head = {{"id", 7}, {"cmd", "write_audio_chunk"}, {"headers", Json::object()}};
    if (id) head["headers"]["x-session-id"] = *id;
    const std::string h = head.dump();
    std::string frame;
    // The frame starts with the length of the JSON head in four little-endian bytes, so a head of
    // 300 bytes gives 2C 01 00 00. The head follows, and the rest is the audio as it is.
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((h.size() >> (8 * i)) & 0xFF);
    return send(bridge::decode_binary_message(frame + h + bytes, "main"));
  }
  std::string start() {
    auto started = call("start_recording_stream", {{"sampleRate", 48000}, {"channels", 1}});
    return started ? started->get<std::string>() : "";
  }
  std::string finish(const std::string& id) {
    auto done = call("finalize_recording", {{"sessionId", id}, {"duration", 1.0}, {"title", "t"}});
    // A failed save returns its error text in place of the file, so the failing comparison shows
    // the reason.
    return done ? store_test::read_bytes(rec_dir() / (id + ".wav")) : "finalize failed: " + done.error().text();
  }
};

TEST_F(BlockForms, RawAndJsonBlocksMakeTheSameFile) {
  // Three blocks of each size; the largest pass the 512 KiB header rewrite.
  for (size_t size : {size_t{0}, size_t{2}, size_t{9600}, size_t{65536}, size_t{300000}}) {
    SCOPED_TRACE(size);
    std::vector<std::string> blocks;
    for (size_t n = 0; n < 3; ++n) {
      std::string b(size, '\0');
      // The `i / 256` term changes the pattern every 256 bytes. Without it the content would
      // repeat, and data shifted by 256 bytes could look right.
      for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((n * 131 + i * 7 + i / 256) & 0xff);
      blocks.push_back(b);
    }
    // Runs the same steps with either way of sending. Each recording is finished before the next
    // begins, because a second start would be refused.
    auto record = [&](auto write) {
      const std::string id = start();
      for (const auto& b : blocks) {
        auto r = write(id, b);
        EXPECT_EQ(r ? r->dump() : r.error().text(), "null");
      }
      return finish(id);
    };
    const std::string json_file = record([&](auto& id, auto& b) { return write_json(id, b); });
    const std::string raw_file = record([&](auto& id, auto& b) { return write_raw(id, b); });
    ASSERT_EQ(raw_file.size(), 44 + 3 * size);
    EXPECT_EQ(raw_file, json_file);
    // Comparing with the blocks as well catches an error that both forms share.
    EXPECT_EQ(raw_file.substr(44), blocks[0] + blocks[1] + blocks[2]);
  }
}

TEST_F(BlockForms, RefusalsAreTheSameInBothForms) {
  const std::string odd = "Chunk length must be even (16-bit PCM)";
  const std::string id = start();
  // The unknown id gets the same answer as the open session, since the length is checked before
  // the lookup.
  for (const std::string session : {id, std::string("unknown")}) {
    for (size_t size : {size_t{1}, size_t{3}, size_t{9601}}) {
      SCOPED_TRACE(session + " " + std::to_string(size));
      EXPECT_EQ(store_test::error_of(write_json(session, std::string(size, 'a'))), odd);
      EXPECT_EQ(store_test::error_of(write_raw(session, std::string(size, 'a'))), odd);
    }
  }
  // An empty block does nothing, even for a session that does not exist.
  EXPECT_TRUE(write_json("unknown", ""));
  EXPECT_TRUE(write_raw("unknown", ""));
  EXPECT_EQ(store_test::error_of(write_json("unknown", "ab")), "Unknown session");
  EXPECT_EQ(store_test::error_of(write_raw("unknown", "ab")), "Unknown session");
  // Like a call without its sessionId, a raw block without its header is refused before anything is looked at.
  EXPECT_EQ(store_test::error_of(write_raw(std::nullopt, "a")),
            "invalid args `x-session-id` for command `write_audio_chunk`: command write_audio_chunk missing required "
            "header x-session-id");
  // After all these refusals the open session's file is still only its header.
  EXPECT_EQ(store_test::read_bytes(rec_dir() / (id + ".wav")).size(), 44u);
}

}  // namespace
}  // namespace sonvale
