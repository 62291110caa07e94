// Opening the library: schema from scratch and from older shapes, markers,
// the one-time legacy import and the poisoned lock.
#include <gtest/gtest.h>

#include <stdexcept>

#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

std::vector<std::string> columns(StoreTest& t, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : t.rows("PRAGMA table_info(" + table + ")")) out.push_back(r[1]);
  return out;
}

// Runs SQL on the database file before the library opens it.
void prepare_file(const fs::path& db_file, const char* sql) {
  // The library has not run yet, so its data folder may not exist, and SQLite does not create
  // missing folders for a database file.
  fs::create_directories(db_file.parent_path());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &raw), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // Closes the raw connection before the test goes on, so the library opens the file with no other
  // connection on it.
  sqlite3_close(raw);
}

using DbOpen = StoreTest;

TEST_F(DbOpen, FirstStartCreatesEverything) {
  EXPECT_TRUE(fs::is_directory(data_dir()));
  EXPECT_TRUE(fs::exists(data_dir() / "sonvale.db"));
  EXPECT_FALSE(fs::exists(rec_dir()));  // opening never creates it
  EXPECT_EQ(columns(*this, "recordings"),
            (std::vector<std::string>{"id", "title", "created_at", "duration", "file_path", "size", "transcription",
                                      "utterances", "preview_peaks", "meeting_summary", "folder_id"}));
  EXPECT_EQ(columns(*this, "folders"), (std::vector<std::string>{"id", "name", "parent_id", "color",
                                                                  "knowledge_project_id", "position", "created_at"}));
  // A missing recordings folder counts as a finished import.
  EXPECT_EQ(rows("SELECT key, value FROM meta ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"json_migrated_v1", "1"}, {"meeting_summary_col_v1", "1"}}));
  // The NOT LIKE filter drops the indexes SQLite makes by itself for primary keys, whose names
  // start with sqlite_.
  EXPECT_EQ(rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"idx_folders_parent"},
                                                   {"idx_recordings_date"},
                                                   {"idx_recordings_folder"}}));
  // SQLite keeps this setting per connection and not in the file, so it has to be switched on at
  // every open.
  EXPECT_EQ(rows("PRAGMA foreign_keys"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(DbOpenShapes, OlderDatabasesAreBroughtUpToDateOnce) {
  testing::TempHome home;
  const fs::path file = home.home() / "Sonvale" / "sonvale.db";
  // A database from before the summary column and the folder tree.
  prepare_file(file,
               "CREATE TABLE recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
               "duration REAL NOT NULL, file_path TEXT NOT NULL, size INTEGER NOT NULL, transcription TEXT, "
               "utterances TEXT, preview_peaks TEXT);"
               "INSERT INTO recordings(id, title, created_at, duration, file_path, size) "
               "VALUES ('r1', 'Old', '2024-01-01T00:00:00+00:00', 1.5, '/x.wav', 10);");
  // Round 0 upgrades the old shape and round 1 opens the result. The second round would fail if a
  // column were added again, as SQLite rejects a duplicate column name. db goes out of scope
  // between the rounds.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = Db::open();
    ASSERT_TRUE(db) << db.error().text();
    // Flattens each row into one line with | between columns, and writes NULL for a null so that
    // it differs from an empty string.
    auto q = [&](const char* sql) {
      return (*db)->with_conn([&](sql::Connection& c) -> Result<std::vector<std::string>> {
        auto st = c.prepare(sql);
        if (!st) return st.error();
        std::vector<std::string> out;
        while (true) {
          auto row = st->step();
          // step has three outcomes: an error, true for a row to read, and false once the rows are
          // used up.
          if (!row) return row.error();
          if (!*row) break;
          std::string line;
          for (int i = 0; i < st->column_count(); ++i)
            line += (i ? "|" : "") + (st->column_type(i) == SQLITE_NULL ? std::string("NULL")
                                                                         : std::string(st->column_text(i)));
          out.push_back(line);
        }
        return out;
      });
    };
    EXPECT_EQ(must(q("SELECT name FROM pragma_table_info('recordings')")),
              (std::vector<std::string>{"id", "title", "created_at", "duration", "file_path", "size", "transcription",
                                        "utterances", "preview_peaks", "meeting_summary", "folder_id"}));
    // The old row survives the upgrade, and both added columns are null in it.
    EXPECT_EQ(must(q("SELECT id, title, meeting_summary, folder_id FROM recordings")),
              (std::vector<std::string>{"r1|Old|NULL|NULL"}));
    EXPECT_EQ(must(q("SELECT key FROM meta ORDER BY key")),
              (std::vector<std::string>{"json_migrated_v1", "meeting_summary_col_v1"}));
  }
}

TEST(DbOpenShapes, UnopenableDatabaseFails) {
  testing::TempHome home;
  // A folder with the database's own name blocks the open: the path exists, but SQLite cannot open
  // a folder as a file.
  fs::create_directories(home.home() / "Sonvale" / "sonvale.db");
  auto db = Db::open();
  ASSERT_FALSE(db);
  EXPECT_FALSE(db.error().text().empty());
}

TEST(DbOpenShapes, DataFolderThatCannotBeCreated) {
  testing::TempHome home;
  // Here the plain file takes the place of the data folder itself, so the failure comes before
  // SQLite is involved and carries the system's error text.
  write_text(home.home() / "Sonvale", "a plain file");
  auto db = Db::open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "Not a directory");
}

// Unlike StoreTest users, these tests call Db::open themselves, because the legacy files must be
// on disk before the import runs.
class LegacyImport : public ::testing::Test {
 protected:
  fs::path rec() const { return home.home() / "Sonvale" / "Recordings"; }
  testing::TempHome home;
};

// Builds one legacy record as raw text. extra is pasted in just before the closing brace, so it
// must bring its own leading comma, as in ,"transcription":"hi".
std::string legacy(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","title":"T )" + id +
         R"(","date":"2024-05-01T08:00:00+00:00","duration":3,"filePath":"/old/)" + id + R"(.wav","size":99)" +
         extra + "}";
}

TEST_F(LegacyImport, MixedFilesImportOnlyReadableRecords) {
  // A row that already exists, with a folder: the legacy file updates it and
  // keeps the folder.
  prepare_file(home.home() / "Sonvale" / "sonvale.db",
               "CREATE TABLE recordings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
               "duration REAL NOT NULL, file_path TEXT NOT NULL, size INTEGER NOT NULL, transcription TEXT, "
               "utterances TEXT, preview_peaks TEXT, meeting_summary TEXT, folder_id TEXT);"
               "INSERT INTO recordings(id, title, created_at, duration, file_path, size, folder_id) "
               "VALUES ('f', 'Before', 'x', 1, '/f', 1, 'folder-1');");
  // Of the seven files only a.json and f.json qualify. The others fail in one way each: broken
  // JSON, an upper-case extension, another extension, a missing size, and a duplicate id key.
  write_text(rec() / "a.json", legacy("a", R"(,"transcription":"hi","utterances":[{"start":0,"end":1,"text":"hi"}])"));
  write_text(rec() / "b.json", "{not json");
  write_text(rec() / "c.JSON", legacy("c"));
  write_text(rec() / "d.txt", legacy("d"));
  write_text(rec() / "e.json", R"({"id":"e","title":"t","date":"d","duration":1,"filePath":"/e"})");  // no size
  write_text(rec() / "g.json", R"({"id":"g","id":"g2","title":"t","date":"d","duration":1,"filePath":"/g","size":1})");
  write_text(rec() / "f.json", legacy("f"));

  ::testing::internal::CaptureStdout();
  auto db = Db::open();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db) << db.error().text();
  // Two counts a and f, so a legacy file that updates an existing row is counted like one that
  // adds a row. Files that cannot be read do not make the open fail.
  EXPECT_EQ(out, "[db] migrated 2 legacy .json recordings\n");

  auto a = must((*db)->get("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "T a");
  EXPECT_EQ(a->transcription, "hi");
  ASSERT_TRUE(a->utterances);
  EXPECT_EQ(a->utterances->size(), 1u);
  auto f = must((*db)->get("f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->title, "T f");
  // The title comes from the legacy file but the folder from the old row. Replacing the whole row
  // would lose folder-1, since the legacy record has no folder.
  EXPECT_EQ(f->folder_id, "folder-1");
  // Neither g nor g2 may appear: a record with a duplicate key is refused as a whole, not settled
  // by taking the first or last value.
  for (const char* id : {"c", "d", "e", "g", "g2"}) EXPECT_FALSE(must((*db)->get(id))) << id;

  // Imported files end up in .migrated, while the five that were passed over stay where they were.
  EXPECT_TRUE(fs::exists(rec() / ".migrated" / "a.json"));
  EXPECT_TRUE(fs::exists(rec() / ".migrated" / "f.json"));
  for (const char* name : {"b.json", "c.JSON", "d.txt", "e.json", "g.json"}) EXPECT_TRUE(fs::exists(rec() / name)) << name;
  // The marker is set even though some files were unreadable, so those are not tried again at
  // later starts.
  EXPECT_TRUE(must((*db)->is_flag_set("json_migrated_v1")));

  // The marker makes the import one-shot.
  db->reset();
  write_text(rec() / "h.json", legacy("h"));
  ::testing::internal::CaptureStdout();
  auto again = Db::open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(must((*again)->get("h")));
}

TEST_F(LegacyImport, FailedImportIsRetriedAtTheNextStart) {
  // A plain file named .migrated stops the import from creating the folder it moves finished files
  // into.
  write_text(rec() / ".migrated", "a plain file where the folder should be");
  write_text(rec() / "a.json", legacy("a"));
  ::testing::internal::CaptureStderr();
  auto db = Db::open();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The failed import is only reported on stderr; the library still opens and can be used.
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(err, "[db] legacy migration failed (non-fatal): Not a directory\n");
  // Neither the row nor the marker is left behind. Without the marker the next start tries again,
  // and a.json is still there to be read.
  EXPECT_FALSE(must((*db)->get("a")));
  EXPECT_FALSE(must((*db)->is_flag_set("json_migrated_v1")));
  db->reset();

  // With the obstacle gone, the second open imports the same file and only then sets the marker.
  fs::remove(rec() / ".migrated");
  ::testing::internal::CaptureStdout();
  auto again = Db::open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[db] migrated 1 legacy .json recordings\n");
  ASSERT_TRUE(again);
  EXPECT_TRUE(must((*again)->get("a")));
  EXPECT_TRUE(must((*again)->is_flag_set("json_migrated_v1")));
}

using DbLock = StoreTest;

// Separates two kinds of failure inside with_conn: a returned error reaches the caller unchanged
// and leaves the library usable, while a thrown exception closes it to later calls.
TEST_F(DbLock, ReturnedErrorsPassThroughAndFaultsPoison) {
  auto r = db->with_conn([](sql::Connection&) -> Result<int> { return Error("my own text"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "my own text");
  // A rejected statement counts as a returned error, so SQLite's own message comes through and
  // nothing is poisoned.
  auto bad_sql = db->with_conn([](sql::Connection& c) { return c.exec("SELEC nonsense"); });
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error().text(), "near \"SELEC\": syntax error");
  // Tests that the call succeeded, not that a recording was found: no "x" exists, and the result
  // holds an empty optional.
  EXPECT_TRUE(db->get("x"));  // still healthy

  // The exception is not swallowed: it travels on to the caller, and the lock is marked as
  // poisoned on the way.
  EXPECT_THROW(db->with_conn([](sql::Connection&) -> Status { throw std::runtime_error("fault"); }),
               std::runtime_error);
  bool called = false;
  auto after = db->with_conn([&](sql::Connection&) -> Status {
    called = true;
    return {};
  });
  // The poison check comes before the callback, so no code touches the connection after a fault.
  EXPECT_FALSE(called);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "db poisoned");
  // The library's own methods give the same error, for reads and writes alike, so a fault cannot
  // be bypassed by calling them instead of with_conn.
  EXPECT_EQ(error_of(db->get("x")), "db poisoned");
  EXPECT_EQ(error_of(db->all()), "db poisoned");
  EXPECT_EQ(error_of(db->set_flag("k")), "db poisoned");
  EXPECT_EQ(error_of(db->insert_or_replace(sample_recording("a"))), "db poisoned");
}

}  // namespace
}  // namespace sonvale
