// The folder tree.
#include <gtest/gtest.h>

#include "library/folders.h"
#include "rag/schema.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;
using folders::OptText;

// The helpers send folder calls through the store's connection and read results back by listing,
// so a test compares what was stored as well as what a call returned. Tests that expect a refusal
// call run directly, because create unwraps its result and leaves no error to read.
class FolderTree : public StoreTest {
 public:
  // The return type follows the callable, so one helper serves both the calls that yield a Status
  // and those that yield a Result.
  template <class F>
  auto run(F&& f) {
    return db->with_conn(std::forward<F>(f));
  }
  Folder create(const std::string& name, OptText parent = std::nullopt, OptText color = std::nullopt,
                OptText project = std::nullopt) {
    return must(run([&](sql::Connection& c) { return folders::create_folder(c, name, parent, color, project); }));
  }
  std::vector<Folder> list() {
    return must(run([](sql::Connection& c) { return folders::list_folders(c); }));
  }
  // Looks the folder up in a new listing each time, so a stale project link reads as null here
  // even if the column still holds it. ASSERT macros need a void function, hence ADD_FAILURE: an
  // unknown id fails the test but lets it run on with an empty Folder.
  Folder get(const std::string& id) {
    for (auto& f : list())
      if (f.id == id) return f;
    ADD_FAILURE() << "no folder " << id;
    return {};
  }
  Status move(const std::string& id, OptText parent) {
    return run([&](sql::Connection& c) { return folders::move_folder(c, id, parent); });
  }
  Result<uint64_t> assign(const std::vector<std::string>& ids, OptText folder) {
    return run([&](sql::Connection& c) { return folders::set_recordings_folder(c, ids, folder); });
  }
  // The recording must exist, since the optional is dereferenced directly. "-" stands for a
  // recording in no folder.
  std::string folder_of(const std::string& recording) { return must(db->get(recording))->folder_id.value_or("-"); }
};

// Positions count separately under each parent: A and B take 0 and 1 at the root, while Child
// starts again at 0 inside A.
TEST_F(FolderTree, CreatePositionsAndJson) {
  EXPECT_TRUE(list().empty());
  Folder a = create("A");
  // The empty colour is a value of its own and is stored as "", not turned into null.
  Folder b = create("B", std::nullopt, "", "no-such-project");
  Folder child = create("Child", a.id);
  EXPECT_EQ(a.position, 0);
  EXPECT_EQ(b.position, 1);
  EXPECT_EQ(child.position, 0);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.created_at.substr(a.created_at.size() - 6), "+00:00");
  // The new record carries the link as given; a listing masks a stale one.
  EXPECT_EQ(b.knowledge_project_id, "no-such-project");
  EXPECT_EQ(get(b.id).knowledge_project_id, std::nullopt);
  EXPECT_EQ(get(b.id).color, "");
  // Comparing the dumped text fixes the key order too, and shows that unset fields are written as
  // null rather than left out.
  EXPECT_EQ(to_json(a).dump(), R"({"id":")" + a.id + R"(","name":"A","parentId":null,"color":null,)"
                                   R"("knowledgeProjectId":null,"position":0,"createdAt":")" + a.created_at + R"("})");
}

TEST_F(FolderTree, NamesAreTrimmedAndCut) {
  struct Case {
    std::string given;
    std::string stored;  // "" = refused
  };
  // Trimming comes first, then the cut to 80 characters. In the last row 79 letters plus " tail"
  // make 84 characters, so the cut falls just after the space and the stored name ends in it.
  const Case cases[] = {
      {"  \t ", ""},
      {"\u3000\u00a0", ""},  // Unicode white space only
      {"  Proyecto  ", "Proyecto"},
      {std::string(100, 'y'), std::string(80, 'y')},
      {std::string(79, 'z') + " tail", std::string(79, 'z') + " "},  // the cut is not trimmed again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto f = run([&](sql::Connection& conn) { return folders::create_folder(conn, c.given, {}, {}, {}); });
    if (c.stored.empty()) {
      EXPECT_EQ(error_of(f), "folder name cannot be empty");
    } else {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->name, c.stored);
      // The listing must show the same name that the call returned, so the shortened form is what
      // went into the table.
      EXPECT_EQ(get(f->id).name, c.stored);
    }
  }
  // Characters, not bytes: 100 two-byte letters keep 80 letters.
  std::string ene;
  for (int i = 0; i < 100; ++i) ene += "\u00f1";
  // 80 letters of two bytes each give 160 bytes. A cut by bytes would have kept only 40 letters.
  EXPECT_EQ(create(ene).name.size(), 160u);

  Folder f = create("F");
  EXPECT_EQ(error_of(run([&](sql::Connection& c) { return folders::rename_folder(c, f.id, "  "); })),
            "folder name cannot be empty");
  // The empty name is reported before the missing folder.
  EXPECT_EQ(error_of(run([&](sql::Connection& c) { return folders::rename_folder(c, "nope", ""); })),
            "folder name cannot be empty");
  EXPECT_EQ(error_of(run([&](sql::Connection& c) { return folders::rename_folder(c, "nope", "x"); })),
            "folder not found: nope");
  // Renaming trims in the same way as creating: " G " is stored as "G".
  ASSERT_TRUE(run([&](sql::Connection& c) { return folders::rename_folder(c, f.id, " G "); }));
  EXPECT_EQ(get(f.id).name, "G");
}

TEST_F(FolderTree, MissingParentsAndFolders) {
  EXPECT_EQ(error_of(run([](sql::Connection& c) { return folders::create_folder(c, "x", "ghost", {}, {}); })),
            "folder not found: ghost");
  // An empty parent is looked up as an id and not found. Only nullopt means the root.
  EXPECT_EQ(error_of(run([](sql::Connection& c) { return folders::create_folder(c, "x", "", {}, {}); })),
            "folder not found: ");
  // Both refused creations must leave no row behind.
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(error_of(run([](sql::Connection& c) { return folders::update_folder_meta(c, "ghost", {}, {}); })),
            "folder not found: ghost");
  EXPECT_EQ(error_of(run([](sql::Connection& c) { return folders::delete_folder(c, "ghost"); })),
            "folder not found: ghost");
  Folder a = create("A");
  // Both ids are unknown here, and the error names the folder to be moved: it is checked before
  // the new parent.
  EXPECT_EQ(error_of(move("ghost", "also-ghost")), "folder not found: ghost");
  EXPECT_EQ(error_of(move(a.id, "also-ghost")), "folder not found: also-ghost");
}

// An update replaces colour and project link together. A nullopt clears its column instead of
// leaving the old value, so a caller that changes one must pass the other again.
TEST_F(FolderTree, MetaIsOverwrittenWhole) {
  ASSERT_TRUE(rag::ensure_schema(*db));  // the knowledge projects' table
  exec("INSERT INTO rag_projects(id, name, color, created_at, updated_at) VALUES ('p1', 'P', '#fff', 't', 't')");
  Folder f = create("F", std::nullopt, "#111", "p1");
  EXPECT_EQ(get(f.id).knowledge_project_id, "p1");
  ASSERT_TRUE(run([&](sql::Connection& c) { return folders::update_folder_meta(c, f.id, "#222", std::nullopt); }));
  EXPECT_EQ(get(f.id).color, "#222");
  EXPECT_EQ(get(f.id).knowledge_project_id, std::nullopt);
  ASSERT_TRUE(run([&](sql::Connection& c) { return folders::update_folder_meta(c, f.id, std::nullopt, "p1"); }));
  EXPECT_EQ(get(f.id).color, std::nullopt);
  EXPECT_EQ(get(f.id).knowledge_project_id, "p1");
  // Deleting the project hides the link; the column keeps it.
  exec("DELETE FROM rag_projects");
  EXPECT_EQ(get(f.id).knowledge_project_id, std::nullopt);
  // Reads the column directly, past the masking that the listing applies.
  EXPECT_EQ(rows("SELECT knowledge_project_id FROM folders")[0][0], "p1");
  // Without the project table at all, every link reads as null.
  exec("UPDATE folders SET knowledge_project_id = 'p1'; DROP TABLE rag_linked_folder_documents; "
       "DROP TABLE rag_linked_folders; DROP TABLE rag_chunks; DROP TABLE rag_documents; DROP TABLE rag_projects;");
  EXPECT_EQ(get(f.id).knowledge_project_id, std::nullopt);
}

TEST_F(FolderTree, MovesRefuseCyclesAndGoLast) {
  // The declarators are evaluated from left to right, so a.id and c.id are ready when they are
  // used. The tree is A > C > D, with B beside A.
  Folder a = create("A"), b = create("B"), c = create("C", a.id), d = create("D", c.id);
  // The folder itself, its child and its grandchild: the check has to follow the whole chain of
  // parents, not just one step.
  for (const std::string& target : {a.id, c.id, d.id})
    EXPECT_EQ(error_of(move(a.id, target)), "cannot move a folder into itself or its descendants");
  ASSERT_TRUE(move(c.id, std::nullopt));  // to the root: after A and B
  EXPECT_EQ(get(c.id).position, 2);
  EXPECT_EQ(get(c.id).parent_id, std::nullopt);
  // A move within the same parent is not a no-op: A goes from position 0 to 3, behind C at 2.
  ASSERT_TRUE(move(a.id, std::nullopt));  // to its own parent: last again
  EXPECT_EQ(get(a.id).position, 3);
  // Allowed because B is not among D's ancestors, which are C alone by now. D has no children yet,
  // so B gets position 0.
  ASSERT_TRUE(move(b.id, d.id));
  EXPECT_EQ(get(b.id).parent_id, d.id);
  EXPECT_EQ(get(b.id).position, 0);
}

TEST_F(FolderTree, AncestorWalkGivesUp) {
  // A chain f0 <- f1 <- ... : the new parent's ancestors are walked up to
  // 10000 look-ups.
  auto chain = [&](int n) {
    exec("DELETE FROM folders");
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i)
      sql += "INSERT INTO folders(id, name, parent_id, position, created_at) VALUES ('f" + std::to_string(i) +
             "', 'n', " + (i ? "'f" + std::to_string(i - 1) + "'" : std::string("NULL")) + ", 0, 't');";
    exec(sql + "INSERT INTO folders(id, name, position, created_at) VALUES ('mover', 'm', 0, 't'); COMMIT;");
  };
  // Looking up f9999 and its 9999 ancestors takes 10000 steps, exactly the limit, so the move
  // still succeeds.
  chain(10000);  // the deepest folder has 9999 ancestors
  EXPECT_TRUE(move("mover", "f9999"));
  chain(10001);  // 10000 ancestors
  // One folder more passes the limit. The chain holds no cycle, yet the error is the same as for a
  // real one.
  EXPECT_EQ(error_of(move("mover", "f10000")), "folder tree is corrupt");
  // A stored cycle that does not pass through the moved folder.
  exec("DELETE FROM folders; INSERT INTO folders(id, name, parent_id, position, created_at) VALUES "
       "('x', 'x', 'y', 0, 't'), ('y', 'y', 'x', 0, 't'), ('mover', 'm', NULL, 0, 't');");
  // From x the walk goes to y, back to x and so on without ever meeting the moved folder, so the
  // cycle check cannot end it. Only the step limit does.
  EXPECT_EQ(error_of(move("mover", "x")), "folder tree is corrupt");
}

TEST_F(FolderTree, DeleteReattachesChildrenAndRecordings) {
  // P holds F, F holds c1 and c2, and c1 holds g. Deleting F must touch its direct children only.
  Folder p = create("P"), f = create("F", p.id), c1 = create("c1", f.id), c2 = create("c2", f.id);
  Folder g = create("g", c1.id);
  for (const char* id : {"r1", "r2", "r3"}) {
    Recording r = sample_recording(id);
    r.folder_id = f.id;
    ASSERT_TRUE(db->insert_or_replace(r));
  }
  ASSERT_TRUE(run([&](sql::Connection& c) { return folders::delete_folder(c, f.id); }));
  EXPECT_EQ(get(c1.id).parent_id, p.id);
  EXPECT_EQ(get(c2.id).parent_id, p.id);
  EXPECT_EQ(get(c1.id).position, 0);  // positions kept
  EXPECT_EQ(get(c2.id).position, 1);
  // A grandchild stays where it was, below c1.
  EXPECT_EQ(get(g.id).parent_id, c1.id);
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(folder_of(id), p.id);

  // At the root: children become root folders, recordings leave every folder.
  ASSERT_TRUE(run([&](sql::Connection& c) { return folders::delete_folder(c, p.id); }));
  EXPECT_EQ(get(c1.id).parent_id, std::nullopt);
  for (const char* id : {"r1", "r2", "r3"}) EXPECT_EQ(folder_of(id), "-");
  // c1, c2 and g remain: deleting a folder does not delete what was below it.
  EXPECT_EQ(list().size(), 3u);
}

// Names compare without regard to case, so 'Alpha' and 'alpha' tie and the earlier creation time
// puts 3 before 2. A byte comparison would put 'Alpha' first and give 2 before 3. Folder 4 leads
// by its position alone.
TEST_F(FolderTree, ListingOrderBreaksTiesByNameThenTime) {
  exec("INSERT INTO folders(id, name, position, created_at) VALUES "
       "('1', 'beta', 1, '2025-01-01T00:00:00+00:00'), ('2', 'Alpha', 1, '2025-01-03T00:00:00+00:00'), "
       "('3', 'alpha', 1, '2025-01-02T00:00:00+00:00'), ('4', 'zed', 0, '2025-01-09T00:00:00+00:00')");
  std::vector<std::string> ids;
  for (auto& f : list()) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "3", "2", "1"}));
}

TEST_F(FolderTree, AssigningRecordings) {
  Folder f = create("F");
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r1")));
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r2")));
  // The count adds up per id given, not per distinct recording: r1 counts twice, and the unknown
  // id adds nothing without being an error.
  EXPECT_EQ(must(assign({"r1", "r1", "ghost"}, f.id)), 2u);
  EXPECT_EQ(folder_of("r1"), f.id);
  EXPECT_EQ(error_of(assign({"r2"}, "nope")), "folder not found: nope");
  EXPECT_EQ(error_of(assign({"r2"}, "")), "folder not found: ");
  // The folder is checked before anything is written, so r2 is still unassigned after both
  // refusals.
  EXPECT_EQ(folder_of("r2"), "-");
  EXPECT_EQ(must(assign({}, f.id)), 0u);
  EXPECT_EQ(must(assign({"r1"}, std::nullopt)), 1u);
  EXPECT_EQ(folder_of("r1"), "-");

  // A later upsert without a folder keeps the assignment.
  ASSERT_TRUE(assign({"r2"}, f.id));
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r2")));
  EXPECT_EQ(folder_of("r2"), f.id);
}

TEST_F(FolderTree, FailedBulkAssignmentChangesNothing) {
  Folder f = create("F");
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r1")));
  // The trigger fires only when folder_id of r2 is updated, so inserting r2 below still works and
  // r1 can be assigned normally.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF folder_id ON recordings WHEN NEW.id = 'r2' "
       "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  ASSERT_TRUE(db->insert_or_replace(sample_recording("r2")));
  EXPECT_EQ(error_of(assign({"r1", "r2"}, f.id)), "refused by trigger");
  // RAISE(ABORT) undoes only the failing statement. The earlier update of r1 is undone because the
  // whole batch shares one transaction that is rolled back.
  EXPECT_EQ(folder_of("r1"), "-");
  // The connection is usable again afterwards (the transaction was closed).
  EXPECT_EQ(must(assign({"r1"}, f.id)), 1u);
}

// The path is built from the list passed in, with no database, so the fixture is not needed.
TEST(FolderPath, FromTheListAlone) {
  std::vector<Folder> l = {{"a", "A", {}, {}, {}, 0, "t"}, {"b", "B", "a", {}, {}, 0, "t"}, {"c", "C", "b", {}, {}, 0, "t"},
                           {"orphan", "O", "missing", {}, {}, 0, "t"}};
  EXPECT_EQ(folders::folder_path(l, "c"), "A/B/C");
  EXPECT_EQ(folders::folder_path(l, "a"), "A");
  EXPECT_EQ(folders::folder_path(l, "zzz"), "");
  EXPECT_EQ(folders::folder_path(l, "orphan"), "O");
  std::vector<Folder> without_b = {l[0], l[2]};
  // The walk stops at the first parent missing from the list: without B, A is not reached although
  // it is there.
  EXPECT_EQ(folders::folder_path(without_b, "c"), "C");
  // A cycle stops after 1000 parent steps.
  std::vector<Folder> loop = {{"x", "X", "y", {}, {}, 0, "t"}, {"y", "Y", "x", {}, {}, 0, "t"}};
  std::string p = folders::folder_path(loop, "x");
  // The start plus 1000 parent steps give 1001 names, hence 1000 separators.
  EXPECT_EQ(std::count(p.begin(), p.end(), '/'), 1000);
}

}  // namespace
}  // namespace sonvale
