// Linked folders on disk: the path rules, the scan, reading one source,
// turning it into text and rewriting a manual import's copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "core/text_util.h"
#include "rag/folder_scan.h"
#include "rag/folders.h"
#include "rag/text.h"
#include "rag_fixtures.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using namespace rag_folders;
using rag_test::error_of;
using rag_test::must;

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& p, uint64_t size) {
  // An output stream does not create missing parent folders, so the folder comes first. A test may
  // therefore call this before anything else exists below the root.
  fs::create_directories(p.parent_path());
  // resize_file works only on an existing file, so an empty one is made and closed before it is
  // grown. The added bytes read as zeros.
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

class FolderScanTest : public ::testing::Test {
 public:
  // Only the parent is made canonical. The linked folder itself may be missing or, as in
  // RootChecks, a symbolic link, and the returned path must still name that link and not its
  // target.
  fs::path root() const { return fs::canonical(home.tmp()) / "linked"; }
  fs::path put(const std::string& rel, const std::string& text = "x") {
    auto p = root() / rel;
    testing::write_text(p, text);
    return p;
  }
  // Keeps the scan's own order and does not sort, so comparing with a literal list checks the
  // order of the sources as well as the set.
  std::vector<std::string> listed(const FolderScan& s) const {
    std::vector<std::string> out;
    for (const auto& src : s.sources) out.push_back(fs::relative(src.path, root()).string());
    return out;
  }
  testing::TempHome home;
};

// Overlap means equal or nested, in either direction, and is judged by whole path components:
// "/r/notes-old" begins with the text "/r/notes" but is a sibling. Case matters in both functions.
TEST(FolderPaths, Rules) {
  struct Case {
    const char* a;
    const char* b;
    bool equal, overlap;
  } cases[] = {
      {"/r/notes", "/r/notes", true, true},
      {"/r/notes", "/r/notes/sub", false, true},
      {"/r/notes/sub", "/r/notes", false, true},
      {"/r/notes", "/r/notes-old", false, false},
      {"/r/notes", "/r/Notes", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " " << c.b;
  }
  // The key turns each slash into a backslash and replaces the byte 0xFF, which is not valid
  // UTF-8, with the three bytes of U+FFFD.
  EXPECT_EQ(path_key("/a/b\xff"), "\\a\\b\xEF\xBF\xBD");
}

TEST_F(FolderScanTest, SameSourcePathFollowsLinksWhileTheyResolve) {
  auto file = put("a.md");
  auto link = root() / "link.md";
  fs::create_symlink(file, link);
  EXPECT_TRUE(same_source_path(file, link));
  // Once the target is gone the link dangles and can't be resolved, so the two spellings are
  // compared as they stand. They differ here, while the last check shows that a missing path still
  // equals itself.
  fs::remove(file);
  EXPECT_FALSE(same_source_path(file, link));
  EXPECT_TRUE(same_source_path(file, file));
}

// Extensions match in any case, so README.MD counts, but ".md" is a name without an extension.
// Ignored folders match by exact name at any depth: node_modules is left out, while Node_Modules
// and the dotted .obsidian are kept.
TEST_F(FolderScanTest, ListsWhatCanBeIndexed) {
  put("README.MD");
  put("notes.Markdown");
  put("page.mdx");
  put("data.csv");
  put(".md");
  put("a/b.md");
  put("a-b.md");
  put("node_modules/x.md");
  put("deep/.git/x.md");
  put("deep/__pycache__/x.md");
  put("Node_Modules/kept.md");
  put(".obsidian/kept.md");
  put("Build/kept.md");
  // The size limit is inclusive: a file of exactly the limit is listed and one byte more is
  // skipped. The oversized CSV file has an unsupported extension, so its size never matters.
  sparse_file(root() / "exact.txt", kSourceSizeLimit);
  sparse_file(root() / "over.txt", kSourceSizeLimit + 1);
  sparse_file(root() / "big.csv", kSourceSizeLimit + 1);
  // Links inside, to files and folders, inside and outside: never followed.
  auto outside = fs::canonical(home.tmp()) / "outside";
  testing::write_text(outside / "o.md", "o");
  fs::create_symlink(root() / "a/b.md", root() / "to-file.md");
  fs::create_symlink(outside / "o.md", root() / "to-outside.md");
  fs::create_symlink(root() / "a", root() / "to-dir");
  fs::create_symlink(outside, root() / "to-outside-dir");
  // Before 1970.
  auto old = put("old.md");
  // utimes takes the access time and then the modification time. Minus 100 seconds lies before the
  // epoch, and the scan is expected to report it as 0, not as a negative number.
  struct timeval times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(::utimes(old.c_str(), times), 0);

  auto scan = must(scan_sources(root().string()));
  // The order goes by path component, not by the whole string. As plain text "a-b.md" would come
  // before "a/b.md", since '-' is 0x2D and '/' is 0x2F, but the component "a" sorts before
  // "a-b.md". Capitals sort before small letters.
  EXPECT_EQ(listed(scan), (std::vector<std::string>{".obsidian/kept.md", "Build/kept.md", "Node_Modules/kept.md",
                                                    "README.MD", "a/b.md", "a-b.md", "exact.txt", "notes.Markdown",
                                                    "old.md"}));
  // Only over.txt is counted. Links, ignored folders and unsupported extensions are left out
  // without adding to the number.
  EXPECT_EQ(scan.skipped, 1u);
  for (const auto& s : scan.sources) {
    if (s.path.filename() == "old.md") EXPECT_EQ(s.modified_nanos, 0);
    if (s.path.filename() == "exact.txt") EXPECT_EQ(s.size, kSourceSizeLimit);
    if (s.path.filename() == "README.MD") EXPECT_GT(s.modified_nanos, 0);
  }
}

TEST_F(FolderScanTest, UnreadableSubfolderIsCountedRootIsAnError) {
  // The superuser ignores permission bits, so mode 0 would hide nothing and the expectations below
  // could not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put("ok.md");
  put("locked/x.md");
  ::chmod((root() / "locked").c_str(), 0);
  auto scan = must(scan_sources(root().string()));
  // The locked folder counts once as a whole, since its contents can't be listed. The readable
  // file beside it is still returned.
  EXPECT_EQ(scan.skipped, 1u);
  EXPECT_EQ(scan.sources.size(), 1u);
  ::chmod((root() / "locked").c_str(), 0700);
  ::chmod(root().c_str(), 0);
  // The same lack of permission on the root fails the whole scan, because an empty result would
  // look like a folder whose files were all deleted.
  EXPECT_EQ(error_of(scan_sources(root().string())), "Permission denied");
  ::chmod(root().c_str(), 0700);
}

TEST_F(FolderScanTest, RootChecks) {
  put("a.md");
  auto moved = fs::canonical(home.tmp()) / "moved";
  EXPECT_EQ(error_of(scan_sources((root() / "missing").string())), "No such file or directory");
  put("file.md");
  EXPECT_EQ(error_of(scan_sources((root() / "file.md").string())), kNotDirectory);
  // The folder moves away and a link to it takes its old place. The path still leads to the same
  // files, yet the scan refuses it because the root itself must be a real folder.
  fs::rename(root(), moved);
  fs::create_symlink(moved, root());
  EXPECT_EQ(error_of(scan_sources(root().string())), kRootReplaced);
  // A registered path whose parent became a link resolves elsewhere.
  auto parent_link = fs::canonical(home.tmp()) / "via";
  fs::create_symlink(fs::canonical(home.tmp()), parent_link);
  // Here the last component is a real folder and only its parent is a link, so the error is a
  // different one: the path resolves to somewhere other than its own spelling.
  EXPECT_EQ(error_of(scan_sources((parent_link / "moved").string())), kRootMoved);
}

TEST_F(FolderScanTest, ReadSource) {
  auto a = put("a.md", "hello");
  auto r = must(read_source(root().string(), a));
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_EQ(r.hash, rag::hash_bytes("hello"));

  auto outside = fs::canonical(home.tmp()) / "outside.md";
  testing::write_text(outside, "secret");
  fs::create_symlink(outside, root() / "link.md");
  // The link lies inside the root but is not a regular file, so it is refused without looking at
  // its target. The next check passes a path that is itself outside the root and gets a different
  // error.
  EXPECT_EQ(error_of(read_source(root().string(), root() / "link.md")), kNotRegular);
  EXPECT_EQ(error_of(read_source(root().string(), outside)), kEscaped);
  EXPECT_EQ(error_of(read_source(root().string(), root() / "gone.md")), "No such file or directory");
  sparse_file(root() / "big.md", kSourceSizeLimit + 1);
  EXPECT_EQ(error_of(read_source(root().string(), root() / "big.md")), kTooLarge);
  sparse_file(root() / "exact.md", kSourceSizeLimit);
  EXPECT_EQ(must(read_source(root().string(), root() / "exact.md")).bytes.size(), kSourceSizeLimit);
  // Opening a pipe for reading normally waits for a writer. No writer exists here, so this step
  // also shows that the read returns instead of hanging.
  ASSERT_EQ(::mkfifo((root() / "pipe.md").c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_source(root().string(), root() / "pipe.md")), kNotRegular);
}

// The bytes come back unchanged, with the byte order mark and the CRLF kept. A lone 0xE9 is not
// valid UTF-8 and is an error, not a guess at another encoding. An empty file is valid and gives
// empty text.
TEST(FolderSourceText, ByExtension) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text_or_error;
    bool ok;
  } cases[] = {
      {"a.md", "\xEF\xBB\xBFhi\r\n", "\xEF\xBB\xBFhi\r\n", true},
      {"a.TXT", "caf\xE9", kInvalidUtf8, false},
      {"a.markdown", "", "", true},
      {"a.csv", "x", kUnsupported, false},
      {"noext", "x", kUnsupported, false},
  };
  for (const auto& c : cases) {
    auto r = extract_source_text(c.name, c.bytes);
    if (c.ok) EXPECT_EQ(must(std::move(r)), c.text_or_error) << c.name;
    else EXPECT_EQ(error_of(r), c.text_or_error) << c.name;
  }
}

TEST_F(FolderScanTest, NotAPdfFailsWithTheReadersText) {
  auto p = put("fake.pdf", "not a pdf");
  auto r = extract_source_text(p, "not a pdf");
  ASSERT_FALSE(r);
  // The expected text is taken from the document reader itself, run on the same file, so the test
  // holds whatever wording the reader uses.
  EXPECT_EQ(r.error().text(), error_of(rag::extract_document_text(p)));
}

TEST_F(FolderScanTest, ManualSnapshot) {
  auto copy = fs::canonical(home.tmp()) / "Documents" / "copy.md";
  testing::write_text(copy, "old");
  must(update_manual_snapshot(copy, root().string(), "new"));
  EXPECT_EQ(testing::read_text(copy), "new");
  // The copy must be the only entry in its folder, so a rewrite may leave no temporary file beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(copy.parent_path()), fs::directory_iterator()), 1);

  auto inside = put("inside.md", "keep");
  // A copy inside the linked folder would be one of the user's own source files, so the rewrite is
  // refused and the file keeps its text.
  EXPECT_EQ(error_of(update_manual_snapshot(inside, root().string(), "x")), kSnapshotInside);
  EXPECT_EQ(testing::read_text(inside), "keep");

  // A copy swapped for a link is refused, and nothing is written through it.
  auto target = fs::canonical(home.tmp()) / "target.md";
  testing::write_text(target, "target");
  fs::remove(copy);
  fs::create_symlink(target, copy);
  EXPECT_EQ(error_of(update_manual_snapshot(copy, root().string(), "x")), kSnapshotNotRegular);
  EXPECT_EQ(testing::read_text(target), "target");
}

}  // namespace
}  // namespace sonvale
