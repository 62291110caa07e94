// The knowledge-base commands as the page calls them, on the tiny model.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "rag/folder_scan.h"
#include "rag/import.h"
#include "rag/schema.h"
#include "rag/store.h"
#include "rag_fixtures.h"
#include "settings/prompt_language.h"
#include "support/router_call.h"

namespace sonvale {
namespace {

using namespace rag_test;

// Fixture that registers the commands on a real router and calls them by name with JSON arguments,
// so the tests check the same results and error texts that a caller gets.
class RagCommands : public RagTest {
 public:
  void SetUp() override {
    // The base set-up comes first because the lines below hand on the `db` and `engine` members.
    RagTest::SetUp();
    app.state().manage(db);
    // Ownership of the engine moves into the app state here, so a test in this file must not use
    // the fixture's own `engine` member afterwards.
    app.state().manage(std::shared_ptr<rag::RagEngine>(std::move(engine)));
    app.state().manage(std::make_shared<ai::prompts::PromptLanguage>());
    register_all_commands(router);
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return testing::call_command(router, name, std::move(args));
  }
  // For calls that have to succeed: `must` unwraps the result. A test that expects a failure uses
  // `call` with `error_of` instead.
  Json ok(const std::string& name, Json args = Json::object()) { return must(call(name, std::move(args))); }
  std::string project(const std::string& name = "P") {
    return ok("rag_create_project", {{"input", {{"name", name}}}})["id"];
  }
  fs::path doc(const std::string& rel, const std::string& text) {
    auto p = home.home() / "docs" / rel;
    testing::write_text(p, text);
    return p;
  }
  // Counts the entries in the project's Documents folder. Because the error code overload is used,
  // a folder that does not exist counts as 0 instead of throwing.
  size_t copies(const std::string& project_id) {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home.home() / "Sonvale/Projects" / project_id / "Documents", ec)) {
      (void)e;
      ++n;
    }
    return n;
  }

  // Declared before the router, which is built from it: members are constructed in declaration
  // order and destroyed in reverse.
  App app;
  Router router{app};
};

// Returns the keys in iteration order, so comparing the list checks the order of the fields as
// well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Follows one project through its whole life. The steps build on each other: the counts in the
// status check and the chunk id compared after the re-index come from the earlier imports and
// searches.
TEST_F(RagCommands, ImportSearchAndStatus) {
  const std::string pid = project();
  auto a = doc("a.md", "Hello world. The Pro plan costs 29 EUR.");
  Json d = ok("rag_import_document", {{"projectId", pid}, {"sourcePath", a.string()}});
  EXPECT_EQ(keys(d), (std::vector<std::string>{"id", "projectId", "name", "sourcePath", "originalSourcePath", "status",
                                               "chunkCount", "error", "contentHash", "createdAt", "updatedAt"}));
  EXPECT_EQ(d["status"], "indexed");
  EXPECT_EQ(d["chunkCount"], 1);
  EXPECT_EQ(d["name"], "a.md");
  EXPECT_EQ(d["originalSourcePath"], a.string());

  // The same file, then the same bytes under another name: the first record,
  // and no copy left behind for either.
  Json again = ok("rag_import_document", {{"projectId", pid}, {"sourcePath", a.string()}});
  // Has the same bytes as a.md, so the import is matched by content and answers with the first
  // record, which keeps the name "a.md".
  auto b = doc("b.md", "Hello world. The Pro plan costs 29 EUR.");
  Json same = ok("rag_import_document", {{"projectId", pid}, {"sourcePath", b.string()}});
  EXPECT_EQ(again["id"], d["id"]);
  EXPECT_EQ(same["id"], d["id"]);
  EXPECT_EQ(same["name"], "a.md");
  EXPECT_EQ(copies(pid), 1u);

  // The extension alone decides this failure, yet the attempt is recorded as a document with
  // status "error". The missing path and the directory below are refused without a record.
  auto docx = doc("report.docx", "x");
  EXPECT_EQ(error_of(call("rag_import_document", {{"projectId", pid}, {"sourcePath", docx.string()}})),
            "Formato no soportado para RAG: .docx");
  EXPECT_EQ(error_of(call("rag_import_document", {{"projectId", pid}, {"sourcePath", "/nope/x.md"}})),
            "documento no encontrado");
  EXPECT_EQ(error_of(call("rag_import_document", {{"projectId", pid}, {"sourcePath", (home.home() / "docs").string()}})),
            "Is a directory");
  Json docs = ok("rag_list_documents", {{"projectId", pid}});
  // a.md and the failed report.docx. The missing path, the directory and the two repeated imports
  // added nothing.
  ASSERT_EQ(docs.size(), 2u);
  // The failed document is listed ahead of a.md, although it was imported later.
  EXPECT_EQ(docs[0]["status"], "error");
  EXPECT_EQ(docs[0]["error"], "Formato no soportado para RAG: .docx");
  EXPECT_EQ(docs[0]["chunkCount"], 0);

  // The blanks around the query must not matter. One hit comes back although the limit is 3,
  // because the project holds a single chunk.
  Json hits = ok("rag_search", {{"projectId", pid}, {"query", "  plan  "}, {"limit", 3}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(keys(hits[0]), (std::vector<std::string>{"chunkId", "documentName", "documentId", "chunkIndex",
                                                     "sourcePath", "text", "score"}));
  // A search in an unknown project is an empty result, not an error, whether the query is blank or
  // not. Compare `rag_test_query` below, which fails for an unknown project.
  EXPECT_EQ(ok("rag_search", {{"projectId", "unknown"}, {"query", " "}}), Json::array());
  EXPECT_EQ(ok("rag_search", {{"projectId", "unknown"}, {"query", "plan"}}), Json::array());

  Json preview = ok("rag_test_query", {{"projectId", pid}, {"query", "plan"}});
  EXPECT_EQ(keys(preview), (std::vector<std::string>{"context", "hits"}));
  // The context labels each passage with the document name and the chunk index counted from 0, so
  // the only chunk of a.md appears as [a.md#0].
  EXPECT_NE(preview["context"].get<std::string>().find("[a.md#0]"), std::string::npos);
  EXPECT_EQ(error_of(call("rag_test_query", {{"projectId", "unknown"}, {"query", ""}})), "Proyecto RAG no encontrado");

  // Compares the serialised text, so field order counts too. The failed report.docx is included in
  // the two documents but adds no chunk.
  EXPECT_EQ(ok("rag_status", {{"projectId", pid}}).dump(),
            R"({"projectCount":1,"documentCount":2,"chunkCount":1,"embeddingModel":"intfloat/multilingual-e5-small"})");
  // A null project id is accepted.
  EXPECT_EQ(ok("rag_status", {{"projectId", nullptr}})["projectCount"], 1);

  // A re-index replaces the chunks and clears the search cache's entry.
  const std::string old_chunk = hits[0]["chunkId"];
  ok("rag_reindex_document", {{"documentId", d["id"]}});
  Json after = ok("rag_search", {{"projectId", pid}, {"query", "plan"}});
  ASSERT_EQ(after.size(), 1u);
  // The text has not changed, so the new chunk id is the only sign that the chunks were replaced
  // and that the search did not answer from an old entry.
  EXPECT_NE(after[0]["chunkId"], old_chunk);
  // Its copy deleted: the document turns "error" and drops out of searches.
  fs::remove(fs::path(d["sourcePath"].get<std::string>()));
  EXPECT_EQ(error_of(call("rag_reindex_document", {{"documentId", d["id"]}})), "No such file or directory");
  EXPECT_EQ(ok("rag_search", {{"projectId", pid}, {"query", "plan"}}), Json::array());
  // An unknown document id surfaces as the database's own message for a query without a row.
  EXPECT_EQ(error_of(call("rag_reindex_document", {{"documentId", "nope"}})), "Query returned no rows");

  ok("rag_delete_project", {{"id", pid}});
  EXPECT_FALSE(fs::exists(home.home() / "Sonvale/Projects" / pid));
  EXPECT_EQ(ok("rag_list_projects"), Json::array());
  // Deleting a project that is already gone succeeds and returns null, so the call can be
  // repeated.
  EXPECT_EQ(ok("rag_delete_project", {{"id", pid}}), Json());
}

// A path that names no regular file, or a file above the linked folders'
// 32 MiB, is answered at once: nothing is read, copied or recorded. A device
// would be read for ever and a FIFO would wait for a writer, so every call
// runs under a watchdog.
TEST_F(RagCommands, ImportsRefuseWhatIsNoBoundedRegularFile) {
  const std::string pid = project();
  const fs::path docs = home.home() / "docs";
  // `mkfifo` and `create_symlink` do not create parent folders, so the folder has to exist first.
  fs::create_directories(docs);
  const fs::path fifo = docs / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link carries a supported extension, so a check of the name alone would let it through to
  // an endless device.
  fs::create_symlink("/dev/zero", docs / "zero.md");
  // Makes a file of the given size without writing its data: `resize_file` extends an empty file,
  // and the added range reads as zeros. This keeps the large cases quick.
  auto sparse = [&](const fs::path& p, uint64_t size) {
    testing::write_text(p, "");
    fs::resize_file(p, size);
    return p;
  };
  // One byte past the limit, the smallest size that must be refused. The next file, at 200 MiB, is
  // large enough that reading it whole would weigh on the memory check below.
  const fs::path over = sparse(docs / "over.md", rag_folders::kSourceSizeLimit + 1);
  const fs::path huge = sparse(docs / "huge.txt", 200ull << 20);
  const std::string not_regular = "source is not a regular file";
  const std::string too_large = "source exceeds 32 MiB limit";

  // Runs a command on its own thread and waits up to 60 seconds for the answer. The promise is
  // shared and the name and arguments are copied, so the thread does not depend on this frame's
  // locals.
  auto answered = [&](const std::string& name, Json args) {
    auto pending = std::make_shared<std::promise<Result<Json>>>();
    auto answer = pending->get_future();
    // Detached because joining a thread stuck in a read or an open would hang the test as well.
    std::thread([this, pending, name, args] { pending->set_value(call(name, args)); }).detach();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " " << args.dump() << " never answered";
      // `_Exit` does not flush the standard streams, so without this the failure message could be
      // lost.
      std::fflush(stdout);
      std::_Exit(1);  // the worker is stuck inside the call: nothing can be torn down
    }
    return answer.get();
  };
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", not_regular},    {(docs / "zero.md").string(), not_regular}, {fifo.string(), not_regular},
      {over.string(), too_large},    {huge.string(), too_large},
  };
  for (const auto& [path, error] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of(answered("rag_import_document", {{"projectId", pid}, {"sourcePath", path}})), error);
  }
  // A batch succeeds as a whole and reports each refusal in its own entry, in the order of the
  // paths given.
  Json list = must(answered("rag_import_documents",
                            {{"projectId", pid}, {"sourcePaths", {fifo.string(), "/dev/zero", huge.string()}}}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["error"], not_regular);
  EXPECT_EQ(list[1]["error"], not_regular);
  EXPECT_EQ(list[2]["error"], too_large);
  // The folder walk passes over the FIFO and the link; the large file fails alone.
  testing::write_text(docs / "fine.md", "Small and fine.");
  Json dir = must(answered("rag_import_directory", {{"projectId", pid}, {"directoryPath", docs.string()}}));
  // The three are over.md, huge.txt and fine.md. limit.txt is only created further down, so it is
  // not counted here.
  EXPECT_EQ(dir["discoveredCount"], 3);
  EXPECT_EQ(dir["importedCount"], 1);
  EXPECT_EQ(dir["errorCount"], 2);
  for (const auto& r : dir["results"])
    if (r["error"].is_string()) EXPECT_EQ(r["error"], too_large) << r["sourcePath"];
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // On Linux `ru_maxrss` is a high-water mark in KiB, so the bound is 300 MiB of growth over the
  // peak before the calls. Reading an endless device into memory would soon pass it.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 300L * 1024) << "peak resident size grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";

  // Only fine.md left a record and a copy. A refusal for type or size is not recorded, unlike the
  // unsupported extension in ImportSearchAndStatus.
  EXPECT_EQ(ok("rag_list_documents", {{"projectId", pid}}).size(), 1u);
  EXPECT_EQ(copies(pid), 1u);
  // The limit itself is accepted.
  const fs::path at_limit = sparse(docs / "limit.txt", rag_folders::kSourceSizeLimit);
  // Calls the reader directly, which tests the inclusive limit without chunking and embedding 32
  // MiB of zeros.
  auto bytes = rag::read_import_source(at_limit);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->size(), rag_folders::kSourceSizeLimit);
}

TEST_F(RagCommands, ProjectArguments) {
  // Only part of the message is compared here and in the next check, so the wording around it may
  // vary.
  EXPECT_NE(error_of(call("rag_create_project", {{"input", {{"color", "#fff"}}}})).find("missing field `name`"),
            std::string::npos);
  EXPECT_NE(error_of(call("rag_update_project", {{"input", {{"id", 5}}}})).find("invalid type"), std::string::npos);
  // The name is trimmed from " A " to "A", and a null colour is treated like a missing one and
  // gets the default.
  Json p = ok("rag_create_project", {{"input", {{"name", " A "}, {"color", nullptr}, {"prompt", "p"}}}});
  EXPECT_EQ(keys(p), (std::vector<std::string>{"id", "name", "color", "prompt", "documentCount", "chunkCount",
                                               "createdAt", "updatedAt"}));
  EXPECT_EQ(p["name"], "A");
  EXPECT_EQ(p["color"], "#38bdf8");
  // An update changes only the fields it is given: the name is absent here and must stay "A".
  Json u = ok("rag_update_project", {{"input", {{"id", p["id"]}, {"prompt", "q"}}}});
  EXPECT_EQ(u["name"], "A");
  EXPECT_EQ(u["prompt"], "q");
}

TEST_F(RagCommands, ListAndDirectoryImports) {
  const std::string pid = project();
  auto x = doc("x.md", "Alpha beta.");
  auto y = doc("y.txt", "Gamma delta.");
  // The list holds a missing file and a repeated one. Neither may stop the rest, and the repeat
  // must answer with the document created by the first entry.
  Json list = ok("rag_import_documents",
                 {{"projectId", pid}, {"sourcePaths", {y.string(), "/missing.md", y.string(), x.string()}}});
  ASSERT_EQ(list.size(), 4u);
  // An entry has all three keys in either case; the one of `document` and `error` that does not
  // apply is null.
  EXPECT_EQ(keys(list[1]), (std::vector<std::string>{"sourcePath", "document", "error"}));
  EXPECT_EQ(list[1]["document"], nullptr);
  EXPECT_EQ(list[1]["error"], "documento no encontrado");
  EXPECT_EQ(list[2]["document"]["id"], list[0]["document"]["id"]);
  EXPECT_EQ(list[3]["error"], nullptr);
  EXPECT_EQ(ok("rag_import_documents", {{"projectId", pid}, {"sourcePaths", Json::array()}}), Json::array());

  auto root = home.home() / "tree";
  testing::write_text(root / "b.md", "B.");
  testing::write_text(root / "a" / "z.md", "Z.");
  testing::write_text(root / "a-b.md", "AB.");
  testing::write_text(root / ".notes.md", "Hidden.");
  testing::write_text(root / "REPORT.PDF", "not really a pdf");
  testing::write_text(root / "skip.docx", "x");
  // Neither name has a usable extension: in ".md" the leading dot starts the stem, and "notes."
  // has nothing after its dot.
  testing::write_text(root / ".md", "x");
  testing::write_text(root / "notes.", "x");
  // The mixed case shows that folder names are matched without regard to case. Each holds a
  // supported file that would appear in the results if the walk went in.
  for (const char* skipped : {"Node_Modules", ".GIT", "Target", "build"}) testing::write_text(root / skipped / "s.md", "S.");
  // If links were followed, z.md and b.md would be found a second time under the link names.
  fs::create_directory_symlink(root / "a", root / "link-dir");
  fs::create_symlink(root / "b.md", root / "link.md");
  Json dir = ok("rag_import_directory", {{"projectId", pid}, {"directoryPath", root.string()}});
  EXPECT_EQ(keys(dir), (std::vector<std::string>{"directoryPath", "discoveredCount", "importedCount", "errorCount",
                                                 "results"}));
  std::vector<std::string> found;
  for (auto& r : dir["results"]) found.push_back(fs::path(r["sourcePath"].get<std::string>()).lexically_relative(root));
  // The order goes path component by component: "a" sorts before "a-b.md", so a/z.md comes first.
  // Comparing whole strings would reverse the two, since '-' sorts before '/'.
  EXPECT_EQ(found, (std::vector<std::string>{".notes.md", "REPORT.PDF", "a/z.md", "a-b.md", "b.md"}));
  EXPECT_EQ(dir["discoveredCount"], 5);
  EXPECT_EQ(dir["importedCount"], 4);
  // REPORT.PDF is found by its extension but holds no PDF, so it is the one error among the five.
  EXPECT_EQ(dir["errorCount"], 1);

  // A skipped name given directly is walked.
  Json direct = ok("rag_import_directory", {{"projectId", pid}, {"directoryPath", (root / "build").string()}});
  EXPECT_EQ(direct["discoveredCount"], 1);
  // A path to a file is refused as a whole call instead of being imported as a single document.
  EXPECT_EQ(error_of(call("rag_import_directory", {{"projectId", pid}, {"directoryPath", x.string()}})),
            "directorio no encontrado");
  auto bare = home.home() / "bare";
  testing::write_text(bare / "x.docx", "x");
  Json none = ok("rag_import_directory", {{"projectId", pid}, {"directoryPath", bare.string()}});
  EXPECT_EQ(none["discoveredCount"], 0);
  EXPECT_EQ(none["results"], Json::array());

  // An unreadable folder fails the whole walk before anything is imported.
  auto locked = home.home() / "locked";
  testing::write_text(locked / "ok.md", "fine.");
  testing::write_text(locked / "inner" / "x.md", "x.");
  ::chmod((locked / "inner").c_str(), 0);
  if (::access((locked / "inner").c_str(), R_OK) != 0) {  // not when the tests run as root
    // Taken after the earlier imports, so the later comparison shows that even the readable ok.md
    // was not imported.
    const size_t before = ok("rag_list_documents", {{"projectId", pid}}).size();
    EXPECT_EQ(error_of(call("rag_import_directory", {{"projectId", pid}, {"directoryPath", locked.string()}})),
              "Permission denied");
    EXPECT_EQ(ok("rag_list_documents", {{"projectId", pid}}).size(), before);
  }
  ::chmod((locked / "inner").c_str(), 0700);
}

TEST_F(RagCommands, SupportedDocumentRule) {
  // Case does not matter, and a leading dot is fine as long as a supported extension follows it.
  for (const char* yes : {"a.md", "REPORT.PDF", "notes.Markdown", "x.TxT", ".notes.md"})
    EXPECT_TRUE(rag::is_supported_document(yes)) << yes;
  // Only the part after the last dot counts, so "archive.tar.gz" is judged by "gz". The last name
  // ends in a two-byte UTF-8 letter, which must be rejected like any other unknown extension.
  for (const char* no : {".md", "notes.", "archive.tar.gz", "README", "a.mdx", "a.m\xC3\xA9"})
    EXPECT_FALSE(rag::is_supported_document(no)) << no;
}

TEST_F(RagCommands, DemoProject) {
  // All four fall back to the English wiki. The language match is case-sensitive, so "ES" does not
  // count as Spanish, and "e" and "" are too short to match.
  for (const char* locale : {"en-US", "ES", "e", ""}) {
    auto dir = home.tmp() / (std::string("demo-") + locale);
    auto files = must(rag::write_demo_wiki(dir, locale));
    std::vector<uintmax_t> sizes;
    for (auto& f : files) sizes.push_back(fs::file_size(f));
    // The byte sizes pin the exact demo texts, so any edit to the English or Spanish wiki needs
    // new numbers here and below.
    EXPECT_EQ(sizes, (std::vector<uintmax_t>{703, 524, 637})) << locale;
  }
  auto es = must(rag::write_demo_wiki(home.tmp() / "demo-es", "es-MX"));
  std::vector<uintmax_t> sizes;
  for (auto& f : es) sizes.push_back(fs::file_size(f));
  EXPECT_EQ(sizes, (std::vector<uintmax_t>{784, 559, 666}));
  EXPECT_EQ(es[0].filename(), "producto.md");

  Json demo = ok("rag_create_demo_project", {{"locale", "es-ES"}});
  EXPECT_EQ(demo["name"], "Wiki de prueba");
  EXPECT_EQ(demo["documentCount"], 3);
  // At least one chunk for each of the three documents.
  EXPECT_GT(demo["chunkCount"], 2);
  EXPECT_EQ(demo["color"], "#38bdf8");
  // A second request finds the project made by the first and returns it, although the locale is
  // written differently.
  Json again = ok("rag_create_demo_project", {{"locale", "es"}});
  EXPECT_EQ(again["id"], demo["id"]);
  // No demo folder is left in the temporary folder.
  for (auto& e : fs::directory_iterator(home.tmp()))
    EXPECT_EQ(e.path().filename().string().rfind(rag::kDemoDirPrefix, 0), std::string::npos) << e.path();
}

TEST_F(RagCommands, DemoFailsWhenEveryImportFails) {
  // A fresh home without the model and an unreachable model server.
  testing::TempHome other;
  auto opened = must(Db::open());
  must(rag::ensure_schema(*opened));
  // A new engine that has loaded nothing, so embedding has to try to fetch the model and fails.
  rag::RagEngine engine;
  ::setenv("SONVALE_EMBED_MODEL_BASE", "http://127.0.0.1:9", 1);
  auto r = rag::create_demo_project(*opened, engine, "en");
  ASSERT_FALSE(r);
  const std::string e = r.error().text();
  // The errors of the three demo files are joined with ';', which gives two separators.
  EXPECT_EQ(std::count(e.begin(), e.end(), ';'), 2) << e;
  // With no document imported, the project itself must not remain either.
  EXPECT_EQ(must(opened->with_conn([](sql::Connection& c) { return rag::list_projects(c); })).size(), 0u);
  std::error_code ec;
  // Passes if the folder is empty or was never created; in the second case `is_empty` returns
  // false and sets `ec`.
  EXPECT_TRUE(fs::is_empty(other.home() / "Sonvale/Projects", ec) || ec);  // no copies left either
  for (auto& entry : fs::directory_iterator(other.tmp()))
    EXPECT_EQ(entry.path().filename().string().rfind(rag::kDemoDirPrefix, 0), std::string::npos);
}

}  // namespace
}  // namespace sonvale
