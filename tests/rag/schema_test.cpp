// The knowledge-base tables: creation, the two column migrations and the
// cascades the foreign keys give, on a bare connection and as the start-up
// step on the library database.
#include <gtest/gtest.h>

#include "rag/schema.h"
#include "rag_fixtures.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using namespace rag_test;

// Runs the schema step on database files in a temporary home and asks SQLite what it left behind.
// The older layout in kOldDocuments is loaded first where a migration is to be seen, then
// ensure_schema runs, and the small query helpers read back tables, columns and rows. Two tests
// work on a bare connection; the last goes through Db and opens the same file several times, since
// what counts there is the state one opening leaves for the next.
std::unique_ptr<sql::Connection> open_conn(const fs::path& p) { return must(sql::Connection::open(p.string())); }

// The query must give a row, as count(*) does even on an empty table; a missing row is recorded as
// a failure but does not stop the test.
int64_t scalar(sql::Connection& c, const std::string& q) {
  auto st = must(c.prepare(q));
  EXPECT_TRUE(*st.step());
  return st.column_int64(0);
}

// SQLite resolves column names while preparing, so an unknown column already fails here and the
// statement is never run. The name goes in without quotes, because SQLite may take an unknown name
// in double quotes for a string.
bool has_column(sql::Connection& c, const char* col) {
  return c.prepare(std::string("SELECT ") + col + " FROM rag_documents LIMIT 0").has_value();
}

// The documents table lacks both original_source_path and folder_managed, and the other three
// tables do not exist yet. The path /copy.md is the value the back-fill is expected to copy.
const char* kOldDocuments = R"sql(
CREATE TABLE rag_projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL,
  prompt TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE rag_documents (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL,
  source_path TEXT NOT NULL, content_hash TEXT NOT NULL, status TEXT NOT NULL, error TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  FOREIGN KEY(project_id) REFERENCES rag_projects(id) ON DELETE CASCADE);
INSERT INTO rag_projects VALUES ('p', 'P', '#fff', '', 't', 't');
INSERT INTO rag_documents VALUES ('d', 'p', 'D', '/copy.md', 'h', 'indexed', NULL, 't', 't');
)sql";

TEST(RagSchema, Migrations) {
  struct Case {
    const char* name;
    std::string setup;  // run before ensure_schema
    const char* original_after;  // original_source_path of row 'd', or null
  };
  // In the last case the added column is NULL for the existing row and must stay so: the back-fill
  // belongs to adding the column, not to finding a NULL.
  const Case cases[] = {
      {"new database", "", nullptr},
      {"neither column", kOldDocuments, "/copy.md"},
      {"original path present, NULL kept",
       std::string(kOldDocuments) + "ALTER TABLE rag_documents ADD COLUMN original_source_path TEXT;", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::TempHome home;
    auto c = open_conn(home.root() / "t.db");
    if (!tc.setup.empty()) must(c->exec(tc.setup.c_str()));
    must(rag::ensure_schema(*c));
    EXPECT_TRUE(has_column(*c, "original_source_path"));
    EXPECT_TRUE(has_column(*c, "folder_managed"));
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'rag_%'"), 5);
    // SQLite also lists the indexes it makes itself for the text primary keys; the name pattern
    // keeps those out of the count.
    EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_rag_%'"), 6);
    if (!tc.setup.empty()) {
      auto st = must(c->prepare("SELECT original_source_path, folder_managed FROM rag_documents WHERE id = 'd'"));
      ASSERT_TRUE(*st.step());
      if (tc.original_after) EXPECT_EQ(st.column_text(0), tc.original_after);
      else EXPECT_EQ(st.column_type(0), SQLITE_NULL);
      EXPECT_EQ(st.column_int64(1), 0);
    }
    // A second opening changes nothing.
    must(rag::ensure_schema(*c));
  }
}

TEST(RagSchema, UniqueHashPerProjectAndCascades) {
  testing::TempHome home;
  auto c = open_conn(home.root() / "t.db");
  must(rag::ensure_schema(*c));
  // Parents come before children, as the foreign keys demand. Both documents have the hash h but
  // belong to different projects, which is allowed.
  must(c->exec(R"sql(
INSERT INTO rag_projects VALUES ('p', 'P', '#fff', '', 't', 't'), ('q', 'Q', '#fff', '', 't', 't');
INSERT INTO rag_documents (id, project_id, name, source_path, content_hash, status, created_at, updated_at)
  VALUES ('d1', 'p', 'a', '/a', 'h', 'indexed', 't', 't'), ('d2', 'q', 'a', '/a', 'h', 'indexed', 't', 't');
INSERT INTO rag_chunks VALUES ('c1', 'p', 'd1', 0, 'x', '[1]', 't');
INSERT INTO rag_linked_folders (id, project_id, path, status, created_at, updated_at)
  VALUES ('f', 'p', '/dir', 'watching', 't', 't');
INSERT INTO rag_linked_folder_documents (folder_id, source_path, document_id) VALUES ('f', '/dir/a', 'd1');
)sql"));
  // Name and path are new here, so only the pair of project p and hash h can clash.
  auto dup = c->exec(
      "INSERT INTO rag_documents (id, project_id, name, source_path, content_hash, status, created_at, updated_at)"
      " VALUES ('d3', 'p', 'b', '/b', 'h', 'indexed', 't', 't')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("UNIQUE constraint failed"), std::string::npos);

  must(c->exec("DELETE FROM rag_projects WHERE id = 'p'"));
  // SQLite cascades only on connections with foreign keys switched on, so the empty tables show
  // that too. The folder-document row was inserted without a project id and goes by way of its
  // folder or document.
  for (const char* t : {"rag_chunks", "rag_linked_folders", "rag_linked_folder_documents"})
    EXPECT_EQ(scalar(*c, std::string("SELECT count(*) FROM ") + t), 0) << t;
  // The document left is d2 of project q.
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM rag_documents"), 1);
}

// The step as start-up runs it, after the library has opened an older
// database: brought up to date once, and the library's connection enforces
// the cascades.
TEST(RagSchema, StartUpStepOnTheLibraryDatabase) {
  testing::TempHome home;
  fs::create_directories(home.home() / "Sonvale");
  // The connection is a temporary destroyed at the end of this statement, before Db opens the
  // file. Its directory is made beforehand because SQLite creates files but not directories.
  must(open_conn(home.home() / "Sonvale" / "sonvale.db")->exec(kOldDocuments));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = must(Db::open());
    must(rag::ensure_schema(*db));
    must(db->with_conn([&](sql::Connection& c) -> Status {
      auto st = must(c.prepare("SELECT original_source_path, folder_managed FROM rag_documents WHERE id = 'd'"));
      EXPECT_TRUE(*st.step());
      // The back-fill runs only in the opening that adds the column.
      if (round == 0) EXPECT_EQ(st.column_text(0), "/copy.md");
      else EXPECT_EQ(st.column_type(0), SQLITE_NULL);
      EXPECT_EQ(st.column_int64(1), 0);
      // Clearing the path prepares the second round: if the back-fill ran again, /copy.md would
      // come back and the NULL check would fail.
      return c.exec("UPDATE rag_documents SET original_source_path = NULL");
    }));
  }
  auto db = must(Db::open());
  must(rag::ensure_schema(*db));
  must(db->with_conn([](sql::Connection& c) -> Status {
    // The chunk goes in first so that the deletion has both a document and a chunk to carry away.
    SONVALE_TRY(c.exec("INSERT INTO rag_chunks(id, project_id, document_id, chunk_index, text, embedding_json, "
                       "created_at) VALUES ('c', 'p', 'd', 0, 'x', '[]', 't');"
                       "DELETE FROM rag_projects WHERE id = 'p';"));
    EXPECT_EQ(scalar(c, "SELECT (SELECT count(*) FROM rag_documents) + (SELECT count(*) FROM rag_chunks)"), 0);
    return {};
  }));
}

}  // namespace
}  // namespace sonvale
