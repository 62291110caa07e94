// The recording records, their JSON forms and the `Db` operations on the
// recordings table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

// Pins the text forms of a recording and what the table does with good, damaged and missing rows.
// The first two tests work on values alone: they compare dumped JSON character by character and
// match decode errors by their full text. The others start with an open database from the fixture,
// write through the `Db` methods and read back with `get` and `all`. In those, `rows` and `exec`
// go around the record methods, to see the stored text itself or to plant a value that the methods
// would not write.
TEST(RecordingJson, KeyOrderAndOmittedFields) {
  Recording r = sample_recording("a");
  EXPECT_EQ(to_json(r).dump(),
            R"({"id":"a","title":"Title a","date":"2025-01-02T10:00:00+00:00","duration":12.5,)"
            R"("filePath":"/tmp/a.wav","transcription":null,"size":1044})");
  r.transcription = "text";
  // The first utterance has no speaker, so its key is left out, while an absent transcription
  // above is written as null. Whole seconds keep a decimal part: 0 is written as 0.0.
  r.utterances = std::vector<Utterance>{{std::nullopt, 0, 1.5, "hola"}, {2, 1.5, 3, "adios"}};
  // Peaks are written with the fewest digits that still identify the 32-bit float. Going through a
  // double would turn 0.1f into 0.10000000149011612, and the stored text would grow.
  r.preview_peaks = std::vector<float>{0.1f, 1.0f, 0.0f, 0.333333343f};
  r.meeting_summary = MeetingSummary{"sum", "2025-01-02T11:00:00+00:00", "ollama", std::nullopt};
  r.folder_id = "f1";
  EXPECT_EQ(to_json(r).dump(),
            R"({"id":"a","title":"Title a","date":"2025-01-02T10:00:00+00:00","duration":12.5,)"
            R"("filePath":"/tmp/a.wav","transcription":"text",)"
            R"("utterances":[{"start":0.0,"end":1.5,"text":"hola"},{"speaker":2,"start":1.5,"end":3.0,"text":"adios"}],)"
            R"("previewPeaks":[0.1,1.0,0.0,0.33333334],"size":1044,)"
            R"("meetingSummary":{"content":"sum","createdAt":"2025-01-02T11:00:00+00:00","provider":"ollama"},)"
            R"("folderId":"f1"})");
  // JSON has no NaN, so that peak is written as null. The keys here are in snake case, unlike
  // `filePath` and `previewPeaks` in a recording.
  WaveformPeaks p{{-0.5f, 0.0f}, {0.5f, NAN}, 2.0, 48000, 2};
  EXPECT_EQ(to_json(p).dump(), R"({"mins":[-0.5,0.0],"maxs":[0.5,null],"duration":2.0,"sample_rate":48000,"channels":2})");
}

TEST(RecordingJson, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: readable
  };
  // Only the first case decodes: an unknown key is ignored and a null speaker counts as none.
  // 4294967296 is 2^32, one more than an unsigned 32-bit speaker number can hold.
  const Case cases[] = {
      {R"({"start":3,"end":4.5,"text":"x","speaker":null,"unknown":1})", nullptr},
      {R"({"start":0,"end":1,"text":"x","speaker":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"start":0,"end":1,"text":"x","speaker":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"start":0,"end":1})", "missing field `text`"},
      {R"("just text")", "invalid type: string \"just text\", expected struct Utterance"},
      {R"({"start":0,"end":1,"text":"a","text":"b"})", "duplicate field `text`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      Utterance u = decode<Utterance>(parse_json_strict(c.json));
      // Reached only when decoding succeeded, so a case that expects an error fails here instead
      // of passing unnoticed.
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(u.start, 3.0);
      EXPECT_FALSE(u.speaker);
    } catch (const DecodeError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_THROW(decode<Recording>(Json::array()), DecodeError);
  try {
    decode<WaveformPeaks>(Json(1));
  } catch (const DecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid type: integer `1`, expected struct WaveformPeaks");
  }
}

using RecordingsTable = StoreTest;

TEST_F(RecordingsTable, UpsertReplacesEverythingButAnUnsetFolder) {
  // Each optional field is filled in, so the second write shows which of them survive it.
  Recording full = sample_recording("r");
  full.transcription = "t";
  full.utterances = std::vector<Utterance>{{1, 0, 1, "x"}};
  full.preview_peaks = std::vector<float>(96, 0.25f);
  full.meeting_summary = MeetingSummary{"c", "d", "p", "m"};
  full.folder_id = "folder-a";
  ASSERT_TRUE(db->insert_or_replace(full));
  EXPECT_EQ(must(db->get("r")), full);

  // No folder in the record: the row keeps its folder, everything else is
  // replaced, absent fields included.
  Recording bare = sample_recording("r", "2026-01-01T00:00:00+00:00");
  bare.title = "New";
  ASSERT_TRUE(db->insert_or_replace(bare));
  Recording expect = bare;
  expect.folder_id = "folder-a";
  EXPECT_EQ(must(db->get("r")), expect);

  bare.folder_id = "folder-b";
  ASSERT_TRUE(db->insert_or_replace(bare));
  EXPECT_EQ(must(db->get("r"))->folder_id, "folder-b");
}

TEST_F(RecordingsTable, SizeKeepsAllSixtyFourBits) {
  Recording r = sample_recording("big");
  r.size = std::numeric_limits<uint64_t>::max() - 5;
  ASSERT_TRUE(db->insert_or_replace(r));
  // The size is 2^64 - 6. SQLite integers are signed 64-bit, so the same bits are stored as -6,
  // and reading them back as unsigned restores the size.
  EXPECT_EQ(rows("SELECT size FROM recordings")[0][0], "-6");
  EXPECT_EQ(must(db->get("big"))->size, r.size);
}

TEST_F(RecordingsTable, UnreadableJsonColumnsReadAsAbsent) {
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r")));
  // Three kinds of damage: text that is not JSON, a list with a null among its numbers, and an
  // object whose `content` is a number. Each costs the record only that field, and the row itself
  // still reads.
  exec("UPDATE recordings SET utterances = 'not json', preview_peaks = '[0.5,null]', "
       "meeting_summary = '{\"content\":1}' WHERE id = 'r'");
  auto r = must(db->get("r"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->utterances);
  EXPECT_FALSE(r->preview_peaks);
  EXPECT_FALSE(r->meeting_summary);
  // Numbers written in any JSON form still read, as 32-bit floats.
  exec("UPDATE recordings SET preview_peaks = ' [ 1 , -0.5e-1,2E2 ] ' WHERE id = 'r'");
  // The stored text mixes blanks, an integer and both exponent forms: -0.5e-1 is -0.05 and 2E2 is
  // 200.
  EXPECT_EQ(must(db->get("r"))->preview_peaks, (std::vector<float>{1.0f, -0.05f, 200.0f}));
}

TEST_F(RecordingsTable, RowsOfTheWrongKind) {
  ASSERT_TRUE(db->insert_or_replace(sample_recording("good", "2025-01-01T00:00:00+00:00")));
  exec("INSERT INTO recordings(id, title, created_at, duration, file_path, size) "
       "VALUES ('bad', 'x', '2025-02-01T00:00:00+00:00', 'long', '/p', 1)");
  exec("INSERT INTO recordings(id, title, created_at, duration, file_path, size, folder_id) "
       "VALUES ('bad2', 'x', '2025-03-01T00:00:00+00:00', 1, '/p', 1, X'07')");
  EXPECT_EQ(error_of(db->get("bad")), "column 3 `duration` holds text, expected a real");
  EXPECT_EQ(error_of(db->get("bad2")), "column 10 `folder_id` holds a blob, expected text or null");
  // `get` names the bad column, but the listing leaves such rows out and still succeeds, so one
  // damaged row cannot hide the rest of the library.
  auto all = must(db->all());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "good");
  // An integer duration is accepted.
  exec("UPDATE recordings SET duration = 7 WHERE id = 'good'");
  EXPECT_EQ(must(db->get("good"))->duration, 7.0);
}

TEST_F(RecordingsTable, ListingIsNewestFirst) {
  // The rows go in as jan2, jan10, jan5, so neither insertion order, its reverse, nor sorting by
  // id gives the expected jan10, jan5, jan2. The fraction in the jan5 date must not disturb the
  // order.
  ASSERT_TRUE(db->insert_or_replace(sample_recording("jan2", "2025-01-02T09:00:00+00:00")));
  ASSERT_TRUE(db->insert_or_replace(sample_recording("jan10", "2025-01-10T09:00:00+00:00")));
  ASSERT_TRUE(db->insert_or_replace(sample_recording("jan5", "2025-01-05T09:00:00.5+00:00")));
  auto all = must(db->all());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "jan10");
  EXPECT_EQ(all[1].id, "jan5");
  EXPECT_EQ(all[2].id, "jan2");
}

TEST_F(RecordingsTable, UpdatesAndDeleteOfMissingIdsSucceed) {
  EXPECT_TRUE(db->update_title("none", "x"));
  EXPECT_TRUE(db->update_transcription("none", "x"));
  EXPECT_TRUE(db->update_utterances("none", {}));
  EXPECT_TRUE(db->update_preview_peaks("none", {0.5f}));
  EXPECT_TRUE(db->update_meeting_summary("none", MeetingSummary{"c", "d", "p", std::nullopt}));
  EXPECT_TRUE(db->remove("none"));
  // The updates succeeded without creating a row for the unknown id.
  EXPECT_TRUE(rows("SELECT id FROM recordings").empty());

  ASSERT_TRUE(db->insert_or_replace(sample_recording("r")));
  ASSERT_TRUE(db->update_meeting_summary("r", MeetingSummary{"c", "d", "p", std::nullopt}));
  // A summary without a model is stored without that key, not with a null.
  EXPECT_EQ(rows("SELECT meeting_summary FROM recordings")[0][0], R"({"content":"c","createdAt":"d","provider":"p"})");
  ASSERT_TRUE(db->update_preview_peaks("r", {0.1f, 0.2f}));
  EXPECT_EQ(rows("SELECT preview_peaks FROM recordings")[0][0], "[0.1,0.2]");
  ASSERT_TRUE(db->remove("r"));
  EXPECT_FALSE(must(db->get("r")));
}

TEST_F(RecordingsTable, OrphanRowIsMinimalAndNeverOverwrites) {
  ASSERT_TRUE(db->insert_orphan("o", "/rec/o.wav", 1044, 0.5));
  auto o = must(db->get("o"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->title.substr(0, 11), "Recuperada ");
  // The prefix is 11 bytes and the minute stamp 16, so a title with seconds would fail.
  EXPECT_EQ(o->title.size(), 11u + 16u);  // "YYYY-MM-DD HH:MM"
  EXPECT_EQ(o->date.substr(o->date.size() - 6), "+00:00");
  EXPECT_EQ(o->file_path, "/rec/o.wav");
  EXPECT_EQ(o->size, 1044u);
  EXPECT_EQ(o->duration, 0.5);
  EXPECT_FALSE(o->transcription || o->utterances || o->preview_peaks || o->meeting_summary || o->folder_id);

  Recording kept = sample_recording("k");
  ASSERT_TRUE(db->insert_or_replace(kept));
  // The id is already taken: the call reports success, yet the row keeps its own path, size and
  // duration.
  ASSERT_TRUE(db->insert_orphan("k", "/other", 1, 1));
  EXPECT_EQ(must(db->get("k")), kept);
}

}  // namespace
}  // namespace sonvale
