// The recordings library: the repair of interrupted recordings, listing,
// import, edits and deletion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime.h"
#include "library/recordings.h"
#include "library/wav.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

// Repair happens as part of listing, so most tests here put files in the recordings folder, call
// the listing and then check both the records and the bytes on disk. The session registry is
// passed along because it decides which files must not be touched.
class Library : public StoreTest {
 public:
  // A streamed recording cut off before its header was patched.
  std::string interrupted(uint16_t channels = 1, uint32_t rate = 48000, size_t data = 1000) {
    // The data size in the header is 0 although data follows, which is the state the repair looks
    // for.
    auto h = canonical_wav_header(rate, channels, 0);
    return std::string(h.begin(), h.end()) + std::string(data, '\x01');
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (auto& r : must(recordings::load_recordings(*db, sessions))) out.push_back(r.id);
    return out;
  }
  // The file looks just like an interrupted recording, so only the session protects it from
  // repair. The session is not registered here; the caller does that and shares its ownership.
  std::shared_ptr<Session> open_session(const std::string& id) {
    auto path = rec_dir() / (id + ".wav");
    write_bytes(path, interrupted());
    return std::make_shared<Session>(id, path, UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)));
  }

  RecordingSessions sessions;
  Runtime rt;
};

TEST_F(Library, InterruptedRecordingIsRepairedAndRegistered) {
  write_bytes(rec_dir() / "X.wav", interrupted());
  auto list = must(recordings::load_recordings(*db, sessions));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "X");
  // 44 header bytes plus 1000 data bytes.
  EXPECT_EQ(list[0].size, 1044u);
  // One channel of two-byte samples at 48000 Hz makes 96000 bytes per second.
  EXPECT_EQ(list[0].duration, 1000.0 / 96000.0);
  EXPECT_EQ(list[0].file_path, (rec_dir() / "X.wav").string());
  // rfind from position 0 tests for a prefix; the rest of the title is left open.
  EXPECT_EQ(list[0].title.rfind("Recuperada ", 0), 0u);
  ASSERT_TRUE(list[0].preview_peaks);  // back-filled at once
  EXPECT_TRUE(must(db->get("X"))->preview_peaks);
  std::string bytes = read_bytes(rec_dir() / "X.wav");
  // The RIFF size at offset 4 leaves out the first 8 bytes, so 1044 becomes 1036. The data size at
  // offset 40 leaves out the whole header, so it is 1000.
  EXPECT_EQ(u32_at(bytes, 4), 1036u);
  EXPECT_EQ(u32_at(bytes, 40), 1000u);

  // A second listing registers nothing new.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"X"});
}

TEST_F(Library, FilesTheRepairLeavesAlone) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string riff_x = interrupted();
  riff_x.replace(0, 4, "RIFX");
  // Zero channels, like a zero rate below, gives zero bytes per second, from which no duration can
  // be derived.
  std::string no_channels = interrupted(0);
  std::string no_rate = interrupted(1, 0);
  // A valid WAV whose header is not the recorder's 44-byte layout: offset 40
  // is not its data size, so rewriting it would damage the file.
  std::string other_layout = wav_bytes({.before_data = chunk("LIST", "info")}, pcm16({1, 2, 3}));
  // Each file fails one condition. The suffix must be lower-case .wav, so upper.WAV and note.txt
  // are passed over despite a repairable header, and short.wav is one byte short of the 44 a
  // header needs.
  const Case cases[] = {
      {"upper.WAV", interrupted()}, {"tag.wav", riff_x},         {"short.wav", interrupted().substr(0, 43)},
      {"chan.wav", no_channels},    {"rate.wav", no_rate},       {"layout.wav", other_layout},
      {"note.txt", interrupted()},
  };
  for (const auto& c : cases) write_bytes(rec_dir() / c.name, c.bytes);
  EXPECT_TRUE(listed_ids().empty());
  for (const auto& c : cases) EXPECT_EQ(read_bytes(rec_dir() / c.name), c.bytes) << c.name;
}

TEST_F(Library, RecordingWithARowIsNeverRewritten) {
  write_bytes(rec_dir() / "R.wav", interrupted());
  Recording r = sample_recording("R");
  ASSERT_TRUE(db->insert_or_replace(r));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"R"});
  // The header still says 0 bytes of data, but a row in the database is enough to keep the repair
  // away.
  EXPECT_EQ(read_bytes(rec_dir() / "R.wav"), interrupted());
}

TEST_F(Library, FileTooLargeForTheHeaderIsNotRepaired) {
  fs::create_directories(rec_dir());
  const auto path = rec_dir() / "huge.wav";
  write_bytes(path, interrupted());
  // The size is 2^32 + 8. Less the 8 bytes that the RIFF size leaves out, that is 2^32, one more
  // than its 32-bit field can hold.
  ASSERT_EQ(::truncate(path.c_str(), 4294967304LL), 0);  // sparse
  EXPECT_TRUE(listed_ids().empty());
  // Reads the header alone, so the 4 GB are not loaded into memory.
  std::ifstream f(path, std::ios::binary);
  std::string head(44, '\0');
  f.read(head.data(), 44);
  EXPECT_EQ(u32_at(head, 40), 0u);
}

TEST_F(Library, OpenOrFinishingSessionsAreLeftAlone) {
  auto session = open_session("live");
  ASSERT_TRUE(sessions.insert(session));
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(read_bytes(rec_dir() / "live.wav"), interrupted());
  EXPECT_EQ(error_of(recordings::delete_recording(*db, sessions, "live")),
            "Cannot delete a recording that is still being recorded");
  EXPECT_TRUE(fs::exists(rec_dir() / "live.wav"));

  // Taken out of the registry but still held: a finalize under way.
  auto taken = must(sessions.take("live"));
  EXPECT_TRUE(listed_ids().empty());
  taken.reset();
  // Both references have to go. Only when the last owner has released the session does the next
  // listing treat the file as interrupted and repair it.
  session.reset();
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"live"});
}

TEST_F(Library, ClaimedIdsAreLeftAlone) {
  write_bytes(rec_dir() / "copying.wav", interrupted());
  {
    // The claim lasts as long as this variable. An unnamed temporary would be released before the
    // listing ran.
    auto claim = sessions.claim("copying");
    EXPECT_TRUE(listed_ids().empty());
  }
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"copying"});
}

TEST_F(Library, ListingErrors) {
  // Puts a plain file where the recordings folder should be, so reading the folder fails.
  write_text(rec_dir(), "a plain file");
  EXPECT_EQ(error_of(recordings::load_recordings(*db, sessions)), "Not a directory");
  fs::remove(rec_dir());
  fs::create_directories(rec_dir());
  EXPECT_EQ(error_of(recordings::recover_orphans(rec_dir() / "missing", *db, sessions)), "No such file or directory");
}

TEST_F(Library, NonWavRecordingsKeepNoPreview) {
  Recording r = sample_recording("m");
  r.file_path = (rec_dir() / "m.mp3").string();
  write_bytes(r.file_path, "ID3");
  ASSERT_TRUE(db->insert_or_replace(r));
  // The second round shows that a recording without a preview goes on listing normally after the
  // first attempt.
  for (int i = 0; i < 2; ++i) {
    auto list = must(recordings::load_recordings(*db, sessions));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].preview_peaks);
  }
}

// ---- import ----

TEST_F(Library, ImportOfACompressedFile) {
  // The upper-case suffix is accepted and stored in lower case, while the title keeps the case of
  // the file name.
  auto src = home.home() / "in" / "Talk.MP3";
  write_bytes(src, std::string(32000, 'x'));
  ::chmod(src.c_str(), 0640);
  auto r = must(recordings::import_audio_file(*db, sessions, rt, src.string(), std::nullopt));
  EXPECT_EQ(r.title, "Talk");
  EXPECT_EQ(r.file_path, (rec_dir() / (r.id + ".mp3")).string());
  EXPECT_EQ(r.size, 32000u);
  // For a compressed file the duration is an estimate from its size at 128000 bits per second:
  // 32000 bytes give 2 seconds.
  EXPECT_EQ(r.duration, 32000 * 8.0 / 128000.0);
  EXPECT_FALSE(r.preview_peaks);
  EXPECT_FALSE(r.transcription);
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.date.substr(r.date.size() - 6), "+00:00");
  EXPECT_EQ(read_bytes(r.file_path), std::string(32000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(r.file_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // meeting content is owner-only, whatever the source's mode
  // The returned record must equal the stored one in full, so a caller need not read it again.
  EXPECT_EQ(must(db->get(r.id)), r);
}

// A header that claims 0xFFFFFFFF bytes of data on a 4 KB file: the
// duration comes from the data present (it listed as 134,217 s).
TEST_F(Library, ImportedWavDurationComesFromTheDataPresent) {
  auto src = home.home() / "in" / "claims-4-gb.wav";
  const std::string data(4096 - 44, '\x01');
  write_bytes(src, wav_bytes({.channels = 1, .rate = 16000, .data_size = 0xFFFFFFFFu}, data));
  auto r = must(recordings::import_audio_file(*db, sessions, rt, src.string(), std::nullopt));
  // 4052 bytes are 2026 samples, about 0.127 seconds at 16000 Hz.
  EXPECT_DOUBLE_EQ(r.duration, static_cast<double>(data.size() / 2) / 16000.0);
  auto stored = must(db->get(r.id));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->duration, r.duration);
}

TEST_F(Library, ImportOfAWav) {
  auto src = home.home() / "in" / "whatever.wav";
  // 8000 samples over two channels are 4000 frames, half a second at 8000 Hz.
  write_bytes(src, wav_bytes({.channels = 2, .rate = 8000}, pcm16(std::vector<int16_t>(8000, 100))));
  // The name passed in takes precedence over the source's. Only its last extension is removed, so
  // the dot inside the title stays.
  auto r = must(recordings::import_audio_file(*db, sessions, rt, src.string(), "Meeting notes.final.wav"));
  EXPECT_EQ(r.title, "Meeting notes.final");
  EXPECT_EQ(r.duration, 0.5);
  ASSERT_TRUE(r.preview_peaks);
  EXPECT_EQ(r.preview_peaks->size(), 96u);

  // A WAV the reader refuses is still imported, without duration or preview.
  auto broken = home.home() / "in" / "broken.wav";
  write_bytes(broken, "RIFF but nothing else");
  auto b = must(recordings::import_audio_file(*db, sessions, rt, broken.string(), std::nullopt));
  EXPECT_EQ(b.duration, 0.0);
  EXPECT_FALSE(b.preview_peaks);
  EXPECT_EQ(b.title, "broken");
}

TEST_F(Library, ImportRefusals) {
  const std::string accepted = "wav, mp3, ogg, oga, opus, m4a, mp4, aac, flac, webm";
  auto txt = home.home() / "in" / "notes.txt";
  auto bare = home.home() / "in" / "noext";
  write_text(txt, "x");
  write_text(bare, "x");
  EXPECT_EQ(error_of(recordings::import_audio_file(*db, sessions, rt, txt.string(), std::nullopt)),
            "formato no soportado: .txt (admitidos: " + accepted + ")");
  // A file without an extension is refused by the same check, with an empty extension after the
  // dot.
  EXPECT_EQ(error_of(recordings::import_audio_file(*db, sessions, rt, bare.string(), std::nullopt)),
            "formato no soportado: . (admitidos: " + accepted + ")");
  EXPECT_EQ(error_of(recordings::import_audio_file(*db, sessions, rt, "/nowhere/x.wav", std::nullopt)),
            "file not found: /nowhere/x.wav");

  // A failed copy leaves nothing behind.
  auto dir_src = home.home() / "in" / "folder.wav";
  // A directory named like a WAV passes the checks on extension and existence, so the failure
  // comes only once the copy has begun.
  fs::create_directories(dir_src);
  EXPECT_EQ(error_of(recordings::import_audio_file(*db, sessions, rt, dir_src.string(), std::nullopt)),
            "copy: Is a directory");
  EXPECT_TRUE(fs::is_empty(rec_dir()));
  // No row may be stored for a file that was not copied.
  EXPECT_TRUE(must(db->all()).empty());
}

// ---- edits ----

TEST_F(Library, EditsReturnTheStoredRecording) {
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r")));
  // An empty title is allowed here, and the transcription below keeps its outer spaces: edits are
  // stored as given.
  EXPECT_EQ(must(recordings::rename_recording(*db, "r", "")).title, "");
  EXPECT_EQ(must(recordings::update_transcription(*db, "r", " text ")).transcription, " text ");
  std::vector<Utterance> u{{1, 0.5, 2, "hola"}};
  EXPECT_EQ(must(recordings::update_utterances(*db, "r", u)).utterances, u);
  EXPECT_EQ(error_of(recordings::rename_recording(*db, "none", "x")), "Recording not found");
  EXPECT_EQ(error_of(recordings::update_transcription(*db, "none", "x")), "Recording not found");
  EXPECT_EQ(error_of(recordings::update_utterances(*db, "none", u)), "Recording not found");
}

// ---- deletion ----

TEST_F(Library, DeleteRemovesFilesRowAndOwnCacheOnly) {
  auto src = home.home() / "in" / "song.flac";
  write_bytes(src, "fLaC");
  auto r = must(recordings::import_audio_file(*db, sessions, rt, src.string(), std::nullopt));
  const fs::path cache = rec_dir() / ".waveforms";
  const std::vector<std::string> mine = {r.id + "_100.json", r.id + "_400.json"};
  // The second name begins with this recording's id and "_", so a plain prefix match would delete
  // it as well. Only the id, "_", digits and ".json" together mark a cache file as its own.
  const std::vector<std::string> others = {"other_100.json", r.id + "_extra_100.json", r.id + "_x.json"};
  for (auto& n : mine) write_text(cache / n, "{}");
  for (auto& n : others) write_text(cache / n, "{}");

  ASSERT_TRUE(recordings::delete_recording(*db, sessions, r.id));
  EXPECT_FALSE(fs::exists(r.file_path));
  EXPECT_FALSE(must(db->get(r.id)));
  for (auto& n : mine) EXPECT_FALSE(fs::exists(cache / n)) << n;
  for (auto& n : others) EXPECT_TRUE(fs::exists(cache / n)) << n;

  // Deleting an unknown id succeeds, so repeating a deletion is no error.
  EXPECT_TRUE(recordings::delete_recording(*db, sessions, "never-existed"));
}

TEST_F(Library, DeleteNeverLeavesTheRecordingsFolder) {
  // The folder must exist, or a path through ".." would not resolve and the outside file would
  // survive for the wrong reason.
  fs::create_directories(rec_dir());
  write_text(data_dir() / "x.wav", "outside");
  // Joined to the recordings folder, this id leads one level up, to the file just written.
  Recording r = sample_recording("../x");
  ASSERT_TRUE(db->insert_or_replace(r));
  ASSERT_TRUE(recordings::delete_recording(*db, sessions, "../x"));
  EXPECT_TRUE(fs::exists(data_dir() / "x.wav"));
  // The row goes even though the file is left alone, so such a record does not stay in the library
  // for good.
  EXPECT_FALSE(must(db->get("../x")));
}

}  // namespace
}  // namespace sonvale
