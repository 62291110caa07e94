// Projects, documents, managed copies and chunk storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "rag/store.h"
#include "rag_fixtures.h"

namespace sonvale {
namespace {

using namespace rag_test;

// Exercises the project, document and chunk functions on the library database that the base
// fixture opens afresh for each test, and the managed copies on files in the same temporary home.
// Database calls go through with, which lends the connection to a lambda; must then unwraps a
// success, and error_of turns a failure into its text for comparison. Within a test the steps
// build on one another, so their order matters.
class RagStore : public RagTest {
 public:
  // Hands back what with_conn returns without checking it, so each caller decides whether a
  // failure is expected.
  template <class F>
  auto with(F&& f) {
    return db->with_conn(std::forward<F>(f));
  }
};

TEST_F(RagStore, ProjectsLifecycle) {
  auto p = must(with([](sql::Connection& c) { return rag::create_project(c, "  Acme  ", std::nullopt, std::nullopt); }));
  EXPECT_EQ(p.name, "Acme");
  EXPECT_EQ(p.color, "#38bdf8");
  EXPECT_EQ(p.prompt, "");
  EXPECT_EQ(p.document_count, 0);
  EXPECT_EQ(p.created_at, p.updated_at);
  EXPECT_TRUE(p.created_at.ends_with("+00:00"));
  // A blank name gets the default title, but an empty colour that was passed is stored as it is;
  // only an absent one gets the default colour.
  auto blank = must(with([](sql::Connection& c) { return rag::create_project(c, " \t", std::string(""), std::string("x")); }));
  EXPECT_EQ(blank.name, "Untitled project");
  EXPECT_EQ(blank.color, "");

  // Makes sure the clock has moved on, since updated_at is compared as greater below and also
  // decides the order of the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto updated = must(with([&](sql::Connection& c) {
    // An update takes an empty name literally, unlike creation, and absent values leave the stored
    // ones alone.
    return rag::update_project(c, p.id, std::string(""), std::nullopt, std::nullopt);
  }));
  EXPECT_EQ(updated.name, "");
  EXPECT_EQ(updated.color, "#38bdf8");
  EXPECT_GT(updated.updated_at, p.updated_at);
  auto listed = must(with([](sql::Connection& c) { return rag::list_projects(c); }));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, p.id);  // the updated one first

  EXPECT_EQ(error_of(with([](sql::Connection& c) {
              return rag::update_project(c, "nope", std::string("x"), std::nullopt, std::nullopt);
            })),
            "Proyecto RAG no encontrado");
  EXPECT_EQ(error_of(with([](sql::Connection& c) { return rag::get_document(c, "nope"); })), "Query returned no rows");

  must(with([&](sql::Connection& c) { return rag::delete_project(c, p.id); }));
  // Deleting a project that is already gone succeeds, so callers need not check first.
  must(with([&](sql::Connection& c) { return rag::delete_project(c, p.id); }));
  EXPECT_EQ(must(with([](sql::Connection& c) { return rag::list_projects(c); })).size(), 1u);
}

TEST_F(RagStore, DocumentsAndChunks) {
  auto p = must(with([](sql::Connection& c) { return rag::create_project(c, "P", std::nullopt, std::nullopt); }));
  auto d1 = must(with([&](sql::Connection& c) {
    return rag::upsert_document_record(c, p.id, "a.md", "/copy/a.md", std::nullopt, std::string(64, 'a'));
  }));
  EXPECT_EQ(d1.status, "indexing");
  EXPECT_EQ(d1.original_source_path, "/copy/a.md");
  auto again = must(with([&](sql::Connection& c) {
    // The same project and hash give back the existing record untouched: the new name and paths
    // are ignored, in keeping with the unique constraint on that pair.
    return rag::upsert_document_record(c, p.id, "other.md", "/copy/o.md", std::string("/o.md"), std::string(64, 'a'));
  }));
  EXPECT_EQ(again.id, d1.id);
  EXPECT_EQ(again.name, "a.md");

  // Three texts with two vectors: nothing changes.
  EXPECT_EQ(error_of(with([&](sql::Connection& c) {
              return rag::store_document_chunks(c, d1, {"x", "y", "z"}, {{1.0f}, {0.5f}});
            })),
            "embedding count did not match chunk count");
  auto stored = must(with([&](sql::Connection& c) {
    // The values cover the number format: 0.1 is written in its short form, not with the extra
    // digits of a float, NaN becomes null because JSON has no such number, and negative zero keeps
    // its sign.
    return rag::store_document_chunks(c, d1, {"x", "y", "z"}, {{1.0f, 0.1f}, {0.5f, NAN}, {-0.0f, 3e-8f}});
  }));
  EXPECT_EQ(stored.status, "indexed");
  EXPECT_EQ(stored.chunk_count, 3);
  auto json = must(with([&](sql::Connection& c) -> Result<std::vector<std::string>> {
    auto st = must(c.prepare("SELECT embedding_json FROM rag_chunks WHERE document_id = ?1 ORDER BY chunk_index"));
    must(st.bind(1, d1.id));
    std::vector<std::string> out;
    while (*st.step()) out.emplace_back(st.column_text(0));
    return out;
  }));
  EXPECT_EQ(json, (std::vector<std::string>{"[1.0,0.1]", "[0.5,null]", "[-0.0,3e-08]"}));

  must(with([&](sql::Connection& c) { return rag::mark_document_error(c, d1.id, "boom"); }));
  auto docs = must(with([&](sql::Connection& c) { return rag::list_documents(c, p.id); }));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].status, "error");
  EXPECT_EQ(docs[0].error, "boom");
  EXPECT_EQ(docs[0].chunk_count, 3);  // a failure leaves the chunks

  auto status = must(with([&](sql::Connection& c) { return rag::status(c, p.id); }));
  // The document in error still counts, and so do its three chunks.
  EXPECT_EQ(rag::to_json(status).dump(),
            R"({"projectCount":1,"documentCount":1,"chunkCount":3,"embeddingModel":"intfloat/multilingual-e5-small"})");
  // Filtering by an unknown project gives zero counts, not an error.
  EXPECT_EQ(must(with([&](sql::Connection& c) { return rag::status(c, std::string("nope")); })).document_count, 0);
  // A project id that names no project: the database's foreign-key error.
  EXPECT_NE(error_of(with([&](sql::Connection& c) {
              return rag::upsert_document_record(c, "nope", "a", "/a", std::nullopt, "h");
            })).find("FOREIGN KEY"),
            std::string::npos);
}

TEST_F(RagStore, ManagedCopies) {
  // Each character outside the permitted set becomes one underscore, whatever its length in bytes:
  // é and the space after it give two.
  EXPECT_EQ(rag::sanitize_file_name("Informe café 2024.pdf"), "Informe_caf__2024.pdf");
  EXPECT_EQ(rag::sanitize_file_name("a-b.c_D9"), "a-b.c_D9");
  EXPECT_EQ(rag::sanitize_file_name("中文.txt"), "__.txt");
  // The id becomes a directory name below Projects, so values that would name that directory, its
  // parent or a nested path are refused.
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_EQ(error_of(rag::write_document_snapshot(bad, "x.md", "x")), "invalid project id") << bad;

  auto a = must(rag::write_document_snapshot("p1", "notes.md", "hello"));
  auto b = must(rag::write_document_snapshot("p1", "notes.md", "hello"));
  // Equal name and content still give two files, so one snapshot cannot overwrite another.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), home.home() / "Sonvale/Projects/p1/Documents");
  // A prefix of 36 characters, a hyphen and the 8 characters of notes.md make 45.
  EXPECT_EQ(a.filename().string().size(), 36 + 1 + 8u);
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // The mask leaves only the permission bits: the file is for its owner alone, as is the directory
  // below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(a.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testing::write_text(home.home() / "in" / "Mi informe.txt", "contenido");
  auto copy = must(rag::copy_document_to_project("p1", home.home() / "in" / "Mi informe.txt"));
  EXPECT_TRUE(copy.filename().string().ends_with("-Mi_informe.txt"));
  EXPECT_EQ(read_file(copy), "contenido");
  EXPECT_EQ(error_of(rag::copy_document_to_project("p1", home.home() / "in" / "missing.txt")),
            "No such file or directory");
  // A copy that fails part way leaves nothing behind.
  const auto count = [&] {
    return std::distance(fs::directory_iterator(a.parent_path()), fs::directory_iterator());
  };
  // Taken after the attempt with the missing file, so the comparison covers the directory case
  // alone.
  const auto before = count();
  // Linux lets a directory be opened for reading and refuses the read itself, so this error can
  // come after the copy has been started.
  EXPECT_EQ(error_of(rag::copy_document_to_project("p1", home.home() / "in")), "Is a directory");
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace sonvale
