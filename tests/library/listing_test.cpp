// The library listing written straight as JSON text must be byte for byte
// the listing written as a tree of records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_text.h"
#include "library/column_json.h"
#include "library/recordings.h"
#include "library/recordings_listing.h"
#include "library/wav.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

class Listing : public StoreTest {
 public:
  std::string direct() { return must(recordings::load_recordings_json(*db, sessions)).text; }
  std::string tree() {
    Json out = Json::array();
    for (auto& r : must(recordings::load_recordings(*db, sessions))) out.push_back(to_json(std::move(r)));
    return json_text::dump(out);
  }
  // Audio paths of the samples point into the test's own home, where no
  // file is unless the test writes one.
  void add(Recording r) {
    if (r.file_path == "/tmp/" + r.id + ".wav") r.file_path = (home.home() / "missing" / (r.id + ".wav")).string();
    ASSERT_TRUE(db->insert_or_replace(r));
  }
  // Sets one column of a row to an SQL literal.
  void set(const std::string& id, const std::string& column, const std::string& literal) {
    exec("UPDATE recordings SET " + column + " = " + literal + " WHERE id = '" + id + "'");
  }

  RecordingSessions sessions;
};

std::string date(int day) { return "2025-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00+00:00"; }

TEST_F(Listing, EmptyLibrary) { EXPECT_EQ(direct(), "[]"); }

TEST_F(Listing, OddLibraryIsWrittenAsTheTreeWritesIt) {
  // Texts with escapes, control characters and ill-formed UTF-8 in every
  // text column; extreme numbers; every optional field both ways.
  Recording a = sample_recording("a\"\\\n\x01", date(1));
  a.title = "t\xC3 \xE2\x82 \xFF \xC3\xA9 \x7F \b\f\r\t";
  a.file_path = "/home/u/Grabaciones/ñ\x80.wav";
  a.transcription = "";
  a.duration = -0.0;
  a.size = std::numeric_limits<uint64_t>::max();
  a.folder_id = "";
  add(a);

  Recording b = sample_recording("b", date(2));
  b.duration = 1e21;
  b.size = 0;
  static const char kTranscript[] = "nul \0 and \xF0\x9F\x98\x80 and \xED\xA0\x80";
  b.transcription = std::string(kTranscript, sizeof kTranscript - 1);
  b.utterances = std::vector<Utterance>{{std::nullopt, 0.0, 1e-7, "\"quoted\"\n"},
                                        {4294967295u, 1.0 / 3.0, 2.5, "ill \xC3( formed"},
                                        {0u, -1.5, 1e300, ""}};
  b.preview_peaks = std::vector<float>{0.1f, -0.0f, 1e-7f, std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::denorm_min(), 1.0f, 0.333333343f};
  b.meeting_summary = MeetingSummary{"Resumen \"x\"\t\xC3", "2025-01-02T10:00:00Z", "openai", std::nullopt};
  b.folder_id = "f-1";
  add(b);

  Recording c = sample_recording("c", date(3));
  c.duration = std::numeric_limits<double>::max();
  c.utterances = std::vector<Utterance>{};
  c.preview_peaks = std::vector<float>{};
  c.meeting_summary = MeetingSummary{"", "", "", "gpt \x01"};
  add(c);

  // Stored JSON that reads but is not in the writer's form, that does not
  // read at all, or that is not text.
  const std::pair<const char*, const char*> columns[][3] = {
      {{"utterances", R"(' [ {"start": 1, "end": 2, "text": "a\/b \u00e9"} ] ')"},
       {"preview_peaks", "'[0.10000000149011612, 1, 1e0, -0]'"},
       {"meeting_summary", R"('{"provider":"p","content":"c","createdAt":"d","model":null}')"}},
      {{"utterances", R"('[{"speaker":null,"start":3,"end":4.0,"text":"x","extra":[1]}]')"},
       {"preview_peaks", "'[0.5,null]'"},
       {"meeting_summary", R"('{"content":"c","createdAt":"d","provider":"p","content":"again"}')"}},
      {{"utterances", "'not json'"}, {"preview_peaks", "'[1e39]'"}, {"meeting_summary", "'[]'"}},
      {{"utterances", R"('[{"start":1}]')"}, {"preview_peaks", "X'5b315d'"}, {"meeting_summary", "42"}},
      {{"utterances", R"('[{"speaker":-1,"start":1,"end":2,"text":"x"}]')"},
       {"preview_peaks", "'[0.1]  '"},
       {"meeting_summary", R"('{"content":"\ud83d\ude00","createdAt":"d","provider":"p"}')"}},
      {{"utterances", R"('[{"speaker":01,"start":1,"end":2,"text":"x"}]')"},
       {"preview_peaks", "'[1.0e0]'"},
       {"meeting_summary", R"('{"content":"c","createdAt":"d","provider":"p"}x')"}},
  };
  int day = 10;
  for (const auto& row : columns) {
    const std::string id = "stored-" + std::to_string(day);
    add(sample_recording(id, date(day++)));
    for (const auto& [column, literal] : row) set(id, column, literal);
  }

  // Rows that do not map are left out; an integer duration is read as a float.
  add(sample_recording("text-duration", date(20)));
  set("text-duration", "duration", "'long'");
  add(sample_recording("real-size", date(21)));
  set("real-size", "size", "1.5");
  add(sample_recording("blob-folder", date(22)));
  set("blob-folder", "folder_id", "X'07'");
  add(sample_recording("blob-transcript", date(23)));
  set("blob-transcript", "transcription", "X'35'");
  add(sample_recording("integer-duration", date(24)));
  set("integer-duration", "duration", "7");

  const std::string written = direct();
  EXPECT_EQ(written, tree());
  // Every row that maps is there to compare, newest first.
  const Json listed = parse_json(written);
  std::vector<std::string> ids;
  for (const auto& r : listed) ids.push_back(r["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"integer-duration", "stored-15", "stored-14", "stored-13", "stored-12",
                                           "stored-11", "stored-10", "c", "b", "a\"\\\n\x01"}));
  EXPECT_EQ(listed[0]["duration"], 7.0);
  EXPECT_EQ(listed[9]["folderId"], "");
}

// The page's transcripts: what this program stores is copied as it is.
TEST(ColumnJsonForm, WhatTheProgramStoresIsInItsOwnForm) {
  const std::vector<Utterance> utterances = {{1u, 0.5, 2.25, "Hola, ¿qué tal?\n\"bien\""}, {std::nullopt, 3.0, 1e-7, ""}};
  EXPECT_TRUE(column_json::is_canonical_utterances(json_text::dump(to_json(utterances))));
  EXPECT_TRUE(column_json::is_canonical_utterances("[]"));
  const std::vector<float> peaks = {0.0f, 0.1f, 0.5f, 1.0f, 0.0103092781f, 3.4e38f, -0.0f, 1e-45f};
  EXPECT_TRUE(column_json::is_canonical_peaks(json_text::dump(json_f32_list(peaks))));
  EXPECT_TRUE(column_json::is_canonical_summary(json_text::dump(to_json(MeetingSummary{"c", "d", "p", "m"}))));
  EXPECT_TRUE(column_json::is_canonical_summary(json_text::dump(to_json(MeetingSummary{"c", "d", "p", std::nullopt}))));

  for (const char* other : {"[ ]", "[1]", "[0.1000]", "[0.10000000149011612]", "[1e0]", "[-0]", "[1,]"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(column_json::is_canonical_peaks(other));
  }
  for (const char* other : {R"([{"start":1,"end":2.0,"text":"x"}])", R"([{"speaker":4294967296,"start":1.0,"end":2.0,"text":"x"}])",
                            R"([{"end":2.0,"start":1.0,"text":"x"}])", R"([{"start":1.0,"end":2.0,"text":"x"}] )"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(column_json::is_canonical_utterances(other));
  }
}

TEST_F(Listing, BackFilledPeaksGoWhereTheTreeHasThem) {
  // An interrupted recording (adopted and given peaks), a row whose WAV has
  // no peaks yet, and one whose audio is not a WAV file.
  auto h = canonical_wav_header(48000, 1, 0);
  std::string samples;
  for (int i = 0; i < 4800; ++i) put16(samples, static_cast<uint16_t>((i * 37) % 20000));
  write_bytes(rec_dir() / "orphan.wav", std::string(h.begin(), h.end()) + samples);
  Recording w = sample_recording("wav", date(5));
  w.file_path = (rec_dir() / "wav.wav").string();
  write_bytes(w.file_path, wav_bytes({}, samples));
  w.transcription = "t";
  w.meeting_summary = MeetingSummary{"c", "d", "p", std::nullopt};
  add(w);
  Recording m = sample_recording("mp3", date(4));
  m.file_path = (rec_dir() / "mp3.mp3").string();
  write_bytes(m.file_path, "ID3");
  add(m);

  const std::string written = direct();
  EXPECT_TRUE(must(db->get("wav"))->preview_peaks);
  EXPECT_TRUE(must(db->get("orphan"))->preview_peaks);
  EXPECT_EQ(written, tree());  // now read back from the rows
  const Json listed = parse_json(written);
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& r : listed) EXPECT_EQ(r.contains("previewPeaks"), r["id"] != "mp3") << r["id"];
}

}  // namespace
}  // namespace sonvale
