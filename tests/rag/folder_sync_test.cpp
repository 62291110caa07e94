// Linked folders against the database: linking, the sync's life cycle,
// takeover of manual imports, the one transaction, unlinking and the change
// key. Embedding runs on the tiny model, counted by a wrapper.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include "core/text_util.h"
#include "rag/folder_service.h"
#include "rag/folder_sync.h"
#include "rag/folders.h"
#include "rag/import.h"
#include "rag/store.h"
#include "rag/text.h"
#include "rag_fixtures.h"

namespace sonvale {
namespace {

using namespace rag_folders;
using namespace rag_test;

// Forwards to the real engine with the passage prefix and counts calls, not chunks. The count goes
// up before the engine runs, so a failed attempt is counted too.
class CountingEmbedder final : public PassageEmbedder {
 public:
  explicit CountingEmbedder(rag::RagEngine& e) : engine(e) {}
  Result<std::vector<rag::Vector>> embed_passages(const std::vector<std::string>& chunks) override {
    ++calls;
    return engine.embed_with_prefix(rag::kPassagePrefix, chunks);
  }
  // A reference, not an owner: a test that replaces the engine must build a new counter before the
  // next sync.
  rag::RagEngine& engine;
  int calls = 0;
};

// Each test starts with a fresh project and an empty folder to link. Linking embeds through the
// engine directly, while sync() goes through the counter, so counter->calls and reads cover only
// the syncs that a test starts itself.
class FolderSyncTest : public RagTest {
 public:
  void SetUp() override {
    // The base opens the database and builds the engine, which make_project and the counter below
    // depend on.
    RagTest::SetUp();
    // The parent is made canonical so that the stored source paths equal the ones the tests build
    // from root.
    root = fs::canonical(home.tmp()) / "notes";
    fs::create_directories(root);
    project = make_project("P");
    counter = std::make_unique<CountingEmbedder>(*engine);
  }
  std::string make_project(const std::string& name) {
    return must(db->with_conn([&](sql::Connection& c) { return rag::create_project(c, name, {}, {}); })).id;
  }
  fs::path put(const std::string& rel, const std::string& text) {
    auto p = root / rel;
    testing::write_text(p, text);
    return p;
  }
  // The file's time set apart from the others, so that a rewrite is seen.
  void set_time(const fs::path& p, long sec) {
    // Access and modification time are both set to whole seconds, which gives a sync a known time
    // to compare.
    struct timeval t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes(p.c_str(), t), 0);
  }
  // Linking also runs the first sync, so the returned folder already has its documents and status.
  // An empty project id stands for the fixture's own project.
  RagLinkedFolder link(const fs::path& dir, const std::string& pid = {}) {
    return must(link_folder(FolderStore::over(*db), pid.empty() ? project : pid, dir.string(), *engine));
  }
  // Returns the Result unopened so that a test can look at the error. The hook counts a read first
  // and then runs before_read, which lets a test change the file at the last moment before it is
  // opened.
  Result<RagLinkedFolder> sync(const std::string& id) {
    SyncEnv env{*counter, engine->search_cache(), nullptr, [this](const fs::path& p) {
                  ++reads;
                  if (before_read) before_read(p);
                }};
    return sync_folder(FolderStore::over(*db), id, env);
  }
  std::vector<rag::RagDocument> docs(const std::string& pid = {}) {
    return must(db->with_conn([&](sql::Connection& c) { return rag::list_documents(c, pid.empty() ? project : pid); }));
  }
  // Throws when nothing matches, so a missing document stops the test at once instead of giving it
  // an empty record to compare.
  rag::RagDocument doc_named(const std::string& name) {
    for (auto& d : docs())
      if (d.name == name) return d;
    throw std::runtime_error("no document " + name);
  }
  std::string revision() {
    return must(db->with_conn([&](sql::Connection& c) { return linked_folder_revision(FolderStore::over(c), project); }));
  }
  // (source path relative to root, active, error) of the link's rows.
  std::vector<std::tuple<std::string, int64_t, std::string>> rows(const std::string& link_id) {
    return must(db->with_conn([&](sql::Connection& c) -> Result<std::vector<std::tuple<std::string, int64_t, std::string>>> {
      auto st = c.prepare(
          "SELECT source_path, active, COALESCE(error, '') FROM rag_linked_folder_documents WHERE folder_id = ?1"
          " ORDER BY source_path");
      if (!st) return st.error();
      SONVALE_TRY(st->bind(1, link_id));
      std::vector<std::tuple<std::string, int64_t, std::string>> out;
      while (must(st->step()))
        out.emplace_back(fs::relative(std::string(st->column_text(0)), root).string(), st->column_int64(1),
                         std::string(st->column_text(2)));
      return out;
    }));
  }
  // Reads the first column of the first row, so the statement must yield at least one row, as an
  // aggregate does.
  int64_t count(const std::string& sql) {
    return must(db->with_conn([&](sql::Connection& c) -> Result<int64_t> {
      auto st = c.prepare(sql);
      if (!st) return st.error();
      must(st->step());
      return st->column_int64(0);
    }));
  }

  fs::path root;
  std::string project;
  std::unique_ptr<CountingEmbedder> counter;
  int reads = 0;
  // Empty unless a test sets it; the sync hook checks that before calling.
  std::function<void(const fs::path&)> before_read;
};

TEST_F(FolderSyncTest, LifeCycle) {
  auto a = put("a.md", "Alpha is the first letter.");
  // A fixed early time makes the later step to 2000 a sure change, however fast the test runs.
  set_time(a, 1000);
  auto f = link(root);
  EXPECT_EQ(f.status, "watching");
  EXPECT_EQ(f.error_count, 0);
  EXPECT_EQ(f.document_count, 1);
  ASSERT_TRUE(f.last_synced_at);
  auto first = doc_named("a.md");
  EXPECT_EQ(first.status, "indexed");
  EXPECT_EQ(first.source_path, a.string());
  // A document that came into being through the folder is marked as managed by it.
  // ManualImportTakenOverAndItsCopyRewritten shows the opposite case.
  EXPECT_EQ(count("SELECT folder_managed FROM rag_documents"), 1);

  // Nothing changed: nothing read, embedded or rewritten.
  const std::string rev = revision();
  f = must(sync(f.id));
  // Zero reads means that the stored file details alone were enough to see that nothing had
  // changed.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(counter->calls, 0);
  EXPECT_EQ(f.status, "watching");
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(doc_named("a.md").updated_at, first.updated_at);

  // Touched: read and hashed, not embedded; the chunks stay.
  const int64_t chunk_rows = count("SELECT count(*) FROM rag_chunks");
  // The time moves from 1000 to 2000 while the bytes stay the same. The sync has to read the file
  // to find that out, and the equal hash then spares the embedding.
  set_time(a, 2000);
  f = must(sync(f.id));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(counter->calls, 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), chunk_rows);

  // Edited: the same document, embedded again.
  testing::write_text(a, "Alpha changed. Beta follows.");
  f = must(sync(f.id));
  EXPECT_EQ(counter->calls, 1);
  auto edited = doc_named("a.md");
  // An edit keeps the document's id and replaces its hash and chunks, so references to the
  // document survive.
  EXPECT_EQ(edited.id, first.id);
  EXPECT_EQ(edited.content_hash, rag::hash_bytes("Alpha changed. Beta follows."));

  // Renamed: the document follows by its content; the old row goes inactive.
  auto b = root / "b.md";
  // The new path has no row yet, so the file is read, and its hash leads back to the existing
  // document. The call count stays at 1 from the edit above.
  fs::rename(a, b);
  f = must(sync(f.id));
  EXPECT_EQ(counter->calls, 1);
  auto renamed = doc_named("b.md");
  EXPECT_EQ(renamed.id, first.id);
  EXPECT_EQ(renamed.source_path, b.string());
  EXPECT_EQ(rows(f.id), (std::vector<std::tuple<std::string, int64_t, std::string>>{{"a.md", 0, ""}, {"b.md", 1, ""}}));

  // Deleted, then restored unchanged: unavailable, then indexed with no
  // embedding.
  auto aside = root.parent_path() / "b.md";
  // The file is moved out of the linked folder instead of being deleted, so it can come back with
  // the same bytes and time.
  fs::rename(b, aside);
  f = must(sync(f.id));
  EXPECT_EQ(f.document_count, 0);
  EXPECT_EQ(f.status, "watching");
  // The document is kept as unavailable, not deleted. That is why its return a few lines below
  // needs no new embedding.
  EXPECT_EQ(doc_named("b.md").status, "unavailable");
  EXPECT_NE(revision(), rev);
  fs::rename(aside, b);
  f = must(sync(f.id));
  EXPECT_EQ(counter->calls, 1);
  EXPECT_EQ(doc_named("b.md").status, "indexed");
  EXPECT_EQ(f.document_count, 1);

  // Two files with one content share one document, named after the later.
  put("c1.md", "Same words.");
  put("c2.md", "Same words.");
  f = must(sync(f.id));
  // The count is of documents, not files: b.md is one, and c1.md and c2.md together are the other,
  // so three files give 2.
  EXPECT_EQ(f.document_count, 2);
  EXPECT_EQ(docs().size(), 2u);
  EXPECT_EQ(doc_named("c2.md").source_path, (root / "c2.md").string());

  // A Latin-1 text file, then another failing file later in scan order.
  put("latin.txt", "caf\xE9");
  put("zz.txt", "\xFF");
  f = must(sync(f.id));
  EXPECT_EQ(f.status, "error");
  EXPECT_EQ(f.error_count, 2);
  EXPECT_EQ(f.last_error, kInvalidUtf8);
  // The two failing files add to the error count but not to the documents, and the sources that
  // were good before stay indexed.
  EXPECT_EQ(f.document_count, 2);
}

TEST_F(FolderSyncTest, FailingModelFailsOnlyWhatNeedsEmbedding) {
  put("a.md", "Kept.");
  auto f = link(root);
  // A fresh engine whose model cannot be fetched.
  fs::remove_all(model_dir());
  engine = std::make_unique<rag::RagEngine>();
  // The old counter still refers to the engine that was just destroyed, so it must be replaced
  // before any sync runs.
  counter = std::make_unique<CountingEmbedder>(*engine);
  put("new.md", "Needs a model.");
  f = must(sync(f.id));
  EXPECT_EQ(f.status, "error");
  EXPECT_EQ(f.error_count, 1);
  ASSERT_TRUE(f.last_error);
  // Only the prefix is compared, because the rest of the message depends on how the load failed.
  EXPECT_TRUE(f.last_error->starts_with(rag::kModelLoadFailedPrefix)) << *f.last_error;
  EXPECT_EQ(f.document_count, 1);
  // The unchanged file needs no model, so it stays indexed although its neighbour failed in the
  // same sync.
  EXPECT_EQ(doc_named("a.md").status, "indexed");
}

TEST_F(FolderSyncTest, WatcherTriesAFailedModelAgainOnlyAfterItsInterval) {
  auto aside = root.parent_path() / "model-aside";
  // Moved, not deleted, so that the same model can be put back halfway through the test.
  fs::rename(model_dir(), aside);
  WatcherMemory patient(*engine, std::chrono::hours(1));
  const std::string failed = error_of(patient.embed_passages({"x"}));
  EXPECT_TRUE(failed.starts_with(rag::kModelLoadFailedPrefix)) << failed;
  // A failed load may have left a folder here, and a directory can't be renamed onto one that is
  // not empty.
  fs::remove_all(model_dir());
  fs::rename(aside, model_dir());
  // The model is back, but the last failure stands until the interval ends.
  EXPECT_EQ(error_of(patient.embed_passages({"x"})), failed);
  // Uses the same engine with an interval of zero and succeeds at once. The repeated error above
  // therefore came from the first object's memory and not from the engine.
  WatcherMemory eager(*engine, std::chrono::milliseconds(0));
  EXPECT_TRUE(eager.embed_passages({"x"}));
}

TEST_F(FolderSyncTest, SkippedOnlyAndTooLarge) {
  put("a.md", "Small.");
  auto big = root / "big.md";
  auto f = link(root);
  std::ofstream(big).close();
  // 40 shifted left by 20 is 41,943,040 bytes. The file is over the source limit but sparse, so
  // the scan skips it for its size alone.
  fs::resize_file(big, 40u << 20);
  f = must(sync(f.id));
  EXPECT_EQ(f.status, "error");
  EXPECT_EQ(f.error_count, 1);
  // A skipped file leaves no source row with an error of its own, so the link reports a general
  // text when skipping is the only trouble.
  EXPECT_EQ(f.last_error, kSkippedOnly);
}

TEST_F(FolderSyncTest, ManualImportTakenOverAndItsCopyRewritten) {
  auto outside = fs::canonical(home.tmp()) / "elsewhere.md";
  testing::write_text(outside, "Imported words.");
  auto imported = must(rag::import_one_document(*db, *engine, project, outside.string()));
  // The content is the same as that of the import, and this match by hash makes the link adopt the
  // existing document instead of adding a second one.
  auto file = put("mine.md", "Imported words.");
  auto f = link(root);
  auto d = doc_named("mine.md");
  EXPECT_EQ(d.id, imported.id);
  // The document keeps its private copy as the source path, while the original path now points at
  // the file in the linked folder. The flag below stays 0, which marks it as still a manual
  // import.
  EXPECT_EQ(d.source_path, imported.source_path);
  EXPECT_EQ(d.original_source_path, file.string());
  EXPECT_EQ(count("SELECT folder_managed FROM rag_documents"), 0);

  testing::write_text(file, "Imported words, revised.");
  f = must(sync(f.id));
  EXPECT_EQ(counter->calls, 1);
  // The edit in the linked folder reaches the import's own copy, so the document and its copy
  // agree when the link is later removed.
  EXPECT_EQ(testing::read_text(imported.source_path), "Imported words, revised.");
  EXPECT_EQ(doc_named("mine.md").status, "indexed");

  // The file goes: the import becomes unavailable; unlinking gives it back.
  fs::remove(file);
  f = must(sync(f.id));
  EXPECT_EQ(doc_named("mine.md").status, "unavailable");
  // Unlinking does not delete an adopted import. Its copy still holds the text, so the document
  // returns to indexed even though the linked file is gone.
  must(unlink_folder(FolderStore::over(*db), f.id, *engine));
  EXPECT_EQ(doc_named("mine.md").status, "indexed");
  EXPECT_EQ(docs().size(), 1u);
}

TEST_F(FolderSyncTest, ApplyFailureChangesNothing) {
  auto a = put("a.md", "Before.");
  auto f = link(root);
  auto before = docs();
  const int64_t chunks = count("SELECT count(*) FROM rag_chunks");
  // The trigger aborts any update that sets error_count on a link. The sync writes that column
  // along with its results, so the failure strikes while the changes are being applied.
  must(db->with_conn([](sql::Connection& c) {
    return c.exec(
        "CREATE TRIGGER boom BEFORE UPDATE OF error_count ON rag_linked_folders BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }));
  testing::write_text(a, "After, longer.");
  put("b.md", "New.");
  // The trigger's text reaches the caller unchanged. By then one edited and one new file are
  // pending, so both kinds of change must be rolled back.
  EXPECT_EQ(error_of(sync(f.id)), "boom");
  auto after = docs();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].content_hash, before[0].content_hash);
  EXPECT_EQ(after[0].updated_at, before[0].updated_at);
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks"), chunks);
  // Only the row from the first link is there; the row for b.md went with the rolled-back
  // transaction.
  EXPECT_EQ(count("SELECT count(*) FROM rag_linked_folder_documents"), 1);
  auto now = must(db->with_conn([&](sql::Connection& c) { return get_folder(c, f.id); }));
  // This status was written outside the failed transaction, so it survives the rollback and shows
  // a sync that began but did not finish.
  EXPECT_EQ(now.status, "indexing");
}

TEST_F(FolderSyncTest, VanishedRootAndItsReturn) {
  put("a.md", "Here.");
  auto f = link(root);
  auto aside = root.parent_path() / "aside";
  fs::rename(root, aside);
  f = must(sync(f.id));
  EXPECT_EQ(f.status, "unavailable");
  // The missing root counts as one error, whatever the number of files it held. All its documents
  // become unavailable but are kept.
  EXPECT_EQ(f.error_count, 1);
  EXPECT_EQ(f.document_count, 0);
  EXPECT_EQ(f.last_error, "No such file or directory");
  EXPECT_EQ(doc_named("a.md").status, "unavailable");

  // Replaced by a link: unavailable with the link text.
  fs::create_symlink(aside, root);
  EXPECT_EQ(must(sync(f.id)).last_error, kRootReplaced);
  // This removes the link and not the folder it points at. It has to go first, since a directory
  // can't be renamed onto a link.
  fs::remove(root);

  fs::rename(aside, root);
  f = must(sync(f.id));
  EXPECT_EQ(f.status, "watching");
  EXPECT_EQ(f.document_count, 1);
  // The rename kept the files' sizes and times, so the sources are recognised from their stored
  // details and come back without a read or an embedding.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(counter->calls, 0);
  EXPECT_EQ(doc_named("a.md").status, "indexed");
}

TEST_F(FolderSyncTest, FileSwappedForALinkBeforeItIsRead) {
  auto secret = fs::canonical(home.tmp()) / "secret.md";
  testing::write_text(secret, "Secret words.");
  auto a = put("a.md", "Plain.");
  // The swap happens after the scan has listed a regular file and before that file is opened. The
  // check made while scanning is therefore not enough, and the read must check again.
  before_read = [&](const fs::path& p) {
    fs::remove(p);
    fs::create_symlink(secret, p);
  };
  // The link row is inserted by hand because link_folder would run the first sync without this
  // hook, and a.md would already be indexed.
  auto f = must(db->with_conn([&](sql::Connection& c) -> Result<std::string> {
    SONVALE_TRY(c.execute(
        "INSERT INTO rag_linked_folders (id, project_id, path, status, created_at, updated_at)"
        " VALUES ('L', ?1, ?2, 'indexing', 'x', 'x')",
        project, root.string()));
    return std::string("L");
  }));
  auto synced = must(sync(f));
  EXPECT_EQ(synced.last_error, kNotRegular);
  EXPECT_TRUE(docs().empty());
  EXPECT_EQ(counter->calls, 0);
}

TEST_F(FolderSyncTest, LinkChecks) {
  put("a.md", "A.");
  put("sub/b.md", "B.");
  auto f = link(root);
  // The same folder by another spelling: the same link, synced again.
  auto via = fs::canonical(home.tmp()) / "via";
  fs::create_symlink(fs::canonical(home.tmp()), via);
  // The path passes through a linked parent and back up from a subfolder, but it resolves to the
  // folder already linked. A link among the parents is accepted and resolved away.
  EXPECT_EQ(link(via / "notes" / "sub" / "..").id, f.id);
  EXPECT_EQ(count("SELECT count(*) FROM rag_linked_folders"), 1);

  auto attempt = [&](const fs::path& p, const std::string& pid) {
    return error_of(link_folder(FolderStore::over(*db), pid, p.string(), *engine));
  };
  // Overlap is refused both ways within a project: a folder below an existing link and a folder
  // above it.
  EXPECT_EQ(attempt(root / "sub", project), kOverlap);
  EXPECT_EQ(attempt(root.parent_path(), project), kOverlap);
  // Here the last component is itself a link, which is refused. It also points at the parent
  // folder, yet the error is not the overlap one, so this check comes first.
  EXPECT_EQ(attempt(via, project), kRootIsLink);
  EXPECT_EQ(attempt(root / "a.md", project), kNotDirectory);
  EXPECT_EQ(attempt(root / "missing", project), "No such file or directory");
  EXPECT_EQ(attempt(root, "no-such-project"), rag::kProjectNotFound);

  // Another project may link the subfolder; the shared content stays one
  // document per project.
  const std::string other = make_project("Q");
  // Overlap is judged per project, so the subfolder that was refused above can be linked from this
  // one.
  auto g = link(root / "sub", other);
  EXPECT_EQ(g.document_count, 1);
  EXPECT_EQ(g.path, (root / "sub").string());
}

TEST_F(FolderSyncTest, UnlinkSettlesDocuments) {
  fs::path second = root.parent_path() / "second";
  put("only.md", "Only here.");
  put("shared.md", "Shared words.");
  testing::write_text(second / "shared.md", "Shared words.");
  auto f = link(root);
  auto g = link(second);
  // Removes only.md's document, which no other link uses, and keeps the shared one, because the
  // second link still has a file with that content.
  must(unlink_folder(FolderStore::over(*db), f.id, *engine));
  auto left = docs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].content_hash, rag::hash_bytes("Shared words."));
  // No chunk may outlive its document, or a search could return text from a folder that is no
  // longer linked.
  EXPECT_EQ(count("SELECT count(*) FROM rag_chunks WHERE document_id NOT IN (SELECT id FROM rag_documents)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM rag_linked_folders"), 1);
  // An unknown id changes nothing.
  must(unlink_folder(FolderStore::over(*db), "nope", *engine));
  EXPECT_EQ(docs().size(), 1u);
  (void)g;
}

TEST_F(FolderSyncTest, RevisionAndListing) {
  EXPECT_EQ(revision(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto a = put("a.md", "Words.");
  auto f = link(root);
  const std::string hash = rag::hash_bytes("Words.");
  // Spells out the text behind the revision: a word for the kind of row, then each field after a
  // NUL byte, with line breaks between the rows. The link gives id, path, status, error and error
  // count; the source gives path, active flag, error, content hash and document status. The NUL
  // keeps neighbouring fields from running together.
  std::string expected = "folder";
  for (std::string v : {f.id, root.string(), std::string("watching"), std::string(), std::string("0")})
    expected += std::string(1, '\0') + v;
  expected += "\nsource";
  for (std::string v : {a.string(), std::string("1"), std::string(), hash, std::string("indexed")})
    expected += std::string(1, '\0') + v;
  expected += "\n";
  EXPECT_EQ(revision(), rag::hash_bytes(expected));

  must(db->with_conn([&](sql::Connection& c) {
    // The time of the last sync and the document count are not part of the revision, so a sync
    // that finds nothing new leaves it as it was.
    return c.execute("UPDATE rag_linked_folders SET last_synced_at = 'later', document_count = 9");
  }));
  EXPECT_EQ(revision(), rag::hash_bytes(expected));
  // The active flag is part of it: the source's "1" becomes "0", and the hash changes.
  must(db->with_conn([&](sql::Connection& c) { return c.execute("UPDATE rag_linked_folder_documents SET active = 0"); }));
  EXPECT_NE(revision(), rag::hash_bytes(expected));

  auto listed = must(list_folders(FolderStore::over(*db), project));
  ASSERT_EQ(listed.size(), 1u);
  Json j = to_json(listed[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The order is compared too, and it is not alphabetical, so Json has to keep its keys in the
  // order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "projectId", "path", "status", "lastSyncedAt", "lastError",
                                            "documentCount", "errorCount"}));
  // The field is present with a null value when there is no error, not left out.
  EXPECT_TRUE(j["lastError"].is_null());
  EXPECT_TRUE(must(list_folders(FolderStore::over(*db), "nope")).empty());
  // Looking up one unknown link is an error, whereas listing the links of an unknown project just
  // gives an empty list.
  EXPECT_EQ(error_of(db->with_conn([](sql::Connection& c) { return get_folder(c, "nope"); })), kNoRows);
}

}  // namespace
}  // namespace sonvale
