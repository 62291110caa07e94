/*
 * Checks how pages found by a wiki navigation are matched to indexed documents and turned into
 * bounded evidence text for a prompt. Pages first become a map from path to document id, search
 * hits are then filtered by that map, and a semantic search may add fragments from documents not
 * yet used. The fixture lays out a small project on disk because matching depends on real files
 * and links. The last test runs the candidate query against a real database. Much of the checking
 * concerns limits: documents, fragments per document, total fragments and characters.
 */
#include "ai/copilot/quillnest_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coach_fakes.h"
#include "library/db.h"
#include "rag/schema.h"
#include "support/temp_home.h"

namespace sonvale::ai::coach {
namespace {

namespace fs = std::filesystem;
using coach::testing::candidate;
using coach::testing::document;
using coach::testing::FakeKnowledge;
using sonvale::testing::write_text;
using wiki_navigator::WikiNavigation;
using wiki_navigator::WikiPageEvidence;

// A Quillnest project under a scratch folder: markers, launcher, pages.
class QuillnestDirs : public ::testing::Test {
 protected:
  // Both the JSON marker and the launcher script must exist for the folder to count as a project.
  // The pages lie inside and outside "domains/", a difference the semantic supplement depends on.
  QuillnestDirs() {
    write_text(root() / ".quillnest.json", "{}");
    write_text(root() / "scripts/quillnest/launch-plugin.mjs", "");
    for (const char* p : {"domains/sales/pricing.md", "domains/sales/team.md", "domains/ops/oncall.md",
                          "guides/intro.md", "notes/a.md"})
      write_text(wiki() / p, std::string("# ") + p);
  }
  fs::path root() const { return home.root() / "proj"; }
  fs::path wiki() const { return root() / "wiki"; }
  // Gives the full path, the form in which the test documents record their source, while
  // navigations name pages relative to the wiki.
  std::string page(const std::string& rel) const { return (wiki() / rel).string(); }

  static WikiNavigation navigation(const std::vector<std::string>& paths) {
    WikiNavigation n;
    // Matching is driven by the path alone, so the other page fields stay empty.
    for (const auto& p : paths) n.pages.push_back(WikiPageEvidence{p, {}, {}, {}, {}, "", false});
    n.elapsed_ms = 42;
    return n;
  }

  sonvale::testing::TempHome home;
};

TEST_F(QuillnestDirs, Markers) {
  EXPECT_TRUE(has_quillnest_markers(root()));
  // A folder deep in the wiki passes too, so the markers are also looked for above the folder
  // given.
  EXPECT_TRUE(has_quillnest_markers(wiki() / "domains/sales"));
  EXPECT_FALSE(has_quillnest_markers(home.root() / "missing"));
  // The JSON marker is still there; losing the launcher alone is enough to fail.
  fs::remove(root() / "scripts/quillnest/launch-plugin.mjs");
  EXPECT_FALSE(has_quillnest_markers(wiki()));
}

TEST_F(QuillnestDirs, PagesToDocuments) {
  // A link into the wiki stands for the page itself; one out of the wiki never
  // matches, whatever the document says.
  fs::create_directory_symlink(wiki() / "domains", home.root() / "alias");
  write_text(home.root() / "outside.md", "x");
  fs::create_symlink(home.root() / "outside.md", wiki() / "notes/escape.md");
  // Three documents claim the pricing page. d-other is in another project and d-pending is not
  // indexed yet, which leaves d-price, whose path reaches the page through the link. d-none has no
  // source path at all and must simply be skipped.
  const std::vector<rag::RagDocument> docs = {
      document("d-other", "p2", page("domains/sales/pricing.md")),
      document("d-pending", "p1", page("domains/sales/pricing.md"), "indexing"),
      document("d-price", "p1", (home.root() / "alias/sales/pricing.md").string()),
      document("d-team", "p1", page("domains/sales/team.md")),
      document("d-intro", "p1", page("guides/intro.md")),
      document("d-escape", "p1", (home.root() / "outside.md").string()),
      document("d-none", "p1", std::nullopt),
  };
  // Refused are a leading "./", an absolute path, any "..", a link that leaves the wiki, a missing
  // file and an empty path. Doubled slashes and a "." in the middle are accepted.
  const auto nav = navigation({"domains/sales/pricing.md", "./guides/intro.md", "/etc/passwd",
                               "domains/../guides/intro.md", "domains//sales/./team.md", "notes/escape.md",
                               "missing.md", ""});
  // Keys keep the spelling used by the navigation, so "domains//sales/./team.md" is not tidied up.
  // Callers can look a page up by its own path.
  const PageDocumentMap want = {{"domains//sales/./team.md", "d-team"}, {"domains/sales/pricing.md", "d-price"}};
  EXPECT_EQ(linked_quillnest_document_ids(nav, docs, "p1", wiki()), want);

  // A folder below the wiki limits the pages to itself; one at the project
  // root yields nothing although it has every marker.
  EXPECT_EQ(linked_quillnest_document_ids(nav, docs, "p1", wiki() / "domains/sales"), want);
  // The only file in this folder is named by the navigation as "./guides/intro.md" and
  // "domains/../guides/intro.md", both refused, so nothing is left.
  EXPECT_EQ(linked_quillnest_document_ids(nav, docs, "p1", wiki() / "guides"), PageDocumentMap{});
  EXPECT_EQ(linked_quillnest_document_ids(nav, docs, "p1", root()), PageDocumentMap{});
}

rag::RagSearchResult hit(std::string chunk, std::string doc, uint64_t index, std::string text = "t") {
  rag::RagSearchResult h;
  h.chunk_id = std::move(chunk);
  // The name must be built before doc is moved from in the next statement. It is a plain "d0.md"
  // style name, so a later change to the page path can be seen.
  h.document_name = doc + ".md";
  h.document_id = std::move(doc);
  h.chunk_index = index;
  h.text = std::move(text);
  return h;
}

TEST_F(QuillnestDirs, EvidenceLimits) {
  std::vector<rag::RagDocument> docs;
  std::vector<std::string> pages;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = "notes/p" + std::to_string(i) + ".md";
    write_text(wiki() / rel, "x");
    docs.push_back(document("d" + std::to_string(i), "p1", page(rel)));
    pages.push_back(rel);
  }
  // A page without document does not take one of the four places, and a
  // page seen twice counts once.
  pages.insert(pages.begin() + 1, "guides/intro.md");
  // The list now reads p0, intro, p0, p1, p2, p3, p4, p5. Skipping intro and the repeat, the four
  // documents chosen are d0 to d3.
  pages.insert(pages.begin() + 2, "notes/p0.md");
  auto nav = navigation(pages);
  // The two numbers are milliseconds and result count, in that order: 7 and 3 come out as "3
  // results, 7 ms".
  nav.tool_steps = {{"wiki_find", "the whole text", 7, 3}, {"wiki_read", "P0", 2, 1}};

  std::vector<rag::RagSearchResult> hits;
  // Four hits of d0 (three taken), one without index, none of d2.
  for (int k = 0; k < 4; ++k) hits.push_back(hit("a" + std::to_string(k), "d0", k, std::string(1500, 'x')));
  hits.push_back(hit("noindex", "d1", 0));
  // Fragment labels have the form path#index. This hit has no index and is expected to be left
  // out, although its document is selected.
  hits.back().chunk_index.reset();
  hits.push_back(hit("b0", "d1", 5));
  hits.push_back(hit("c0", "d3", 1));
  hits.push_back(hit("e0", "d4", 1));  // the fifth document: never selected

  auto ev = build_linked_quillnest_evidence(nav, hits, docs, "p1", wiki());
  ASSERT_TRUE(ev);
  std::vector<std::string> chunk_ids;
  for (const auto& h : ev->hits) chunk_ids.push_back(h.chunk_id);
  // a3 exceeds three fragments per document, noindex has no index, and e0 belongs to d4, outside
  // the first four documents.
  EXPECT_EQ(chunk_ids, (std::vector<std::string>{"a0", "a1", "a2", "b0", "c0"}));
  // The hit came in as "d0.md"; its name is replaced by the page path, which the labels use.
  EXPECT_EQ(ev->hits[0].document_name, "notes/p0.md");
  std::vector<std::string> kept;
  for (const auto& p : ev->pages) kept.push_back(p.path);
  // p2 was selected but has no hits, so its page is dropped afterwards. Its place does not pass on
  // to p4.
  EXPECT_EQ(kept, (std::vector<std::string>{"notes/p0.md", "notes/p1.md", "notes/p3.md"}));
  // The 1,500 characters of the hit are cut to 1,000 in the evidence text.
  const std::string block0 = "\n## Fragmento RAG [notes/p0.md#0]\n" + std::string(1000, 'x') + "\n";
  const std::string page_blocks =
      "\n## Documentos Quillnest seleccionados\n- notes/p0.md\n"
      "\n## Documentos Quillnest seleccionados\n- notes/p1.md\n"
      "\n## Documentos Quillnest seleccionados\n- notes/p3.md\n";
  // A find from the end limited to position 0 is a test for the beginning of the text: all page
  // blocks come before the first fragment.
  EXPECT_EQ(ev->evidence.rfind(page_blocks + "\n## Fragmento RAG [notes/p0.md#0]\n", 0), 0u);
  EXPECT_NE(ev->evidence.find(block0), std::string::npos);
  EXPECT_NE(ev->evidence.find("\n## Fragmento RAG [notes/p3.md#1]\nt\n"), std::string::npos);
  ASSERT_EQ(ev->steps.size(), 2u);
  EXPECT_EQ(wiki_tools::to_json(ev->steps[0]).dump(),
            R"({"tool":"wiki_find","input":"the whole text","resultSummary":"3 results, 7 ms"})");

  // At most twelve fragments, whatever the pages.
  std::vector<rag::RagSearchResult> many;
  // Twenty hits, five for each of four documents, come down to 12, which is three for each.
  for (int d : {0, 1, 2, 3})
    for (int k = 0; k < 5; ++k) many.push_back(hit("m" + std::to_string(d) + std::to_string(k), "d" + std::to_string(d), k));
  auto full = build_linked_quillnest_evidence(nav, many, docs, "p1", wiki());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->hits.size(), 12u);
  EXPECT_EQ(full->pages.size(), 4u);

  // With no usable hit, or no page that has a document, the result is empty rather than an
  // evidence object without content.
  EXPECT_FALSE(build_linked_quillnest_evidence(nav, {hit("z", "d9", 0)}, docs, "p1", wiki()));
  EXPECT_FALSE(build_linked_quillnest_evidence(navigation({"guides/intro.md"}), hits, docs, "p1", wiki()));
}

TEST(QuillnestText, ContextHeading) {
  // The flag chooses English or Spanish wording, and the instructions are trimmed before they are
  // placed.
  EXPECT_EQ(linked_evidence_context("  be exact  ", "EV", true),
            "## PROJECT RAG CONTEXT\nProject instructions: be exact\n"
            "Use only the evidence provided and cite its exact labels.\nEV");
  // Empty instructions do not remove their line; the label stays with nothing after it.
  EXPECT_EQ(linked_evidence_context("", "EV", false),
            "## CONTEXTO RAG DEL PROYECTO\nInstrucciones del proyecto: \n"
            "Usa solo la evidencia proporcionada y cita sus etiquetas exactas.\nEV");
  const std::string bounded = linked_evidence_context("", std::string(30000, 'e'), true);
  // The limit covers heading and evidence together, and it is counted in characters, not bytes.
  EXPECT_EQ(char_count(bounded), kEvidenceChars);
}

TEST(QuillnestText, FollowUpQueriesAndFocus) {
  using Step = wiki_navigator::WikiToolStep;
  auto steps = [](std::vector<std::pair<std::string, std::string>> s) {
    std::vector<Step> out;
    for (auto& [tool, input] : s) out.push_back(Step{tool, input, 0, 0});
    return out;
  };
  // The first wiki_find holds the whole question and is skipped, other tools are ignored, and at
  // most two later searches are taken, trimmed. q3 is therefore left out.
  EXPECT_EQ(next_wiki_find_queries(steps({{"wiki_find", "all"}, {"wiki_grep", "g"}, {"wiki_find", " q1 "},
                                          {"wiki_read", "r"}, {"wiki_find", "q2"}, {"wiki_find", "q3"}})),
            (std::vector<std::string>{"q1", "q2"}));
  // The blank search uses up one of the two places before it is dropped, so q3 is still not
  // reached.
  EXPECT_EQ(next_wiki_find_queries(steps({{"wiki_find", "all"}, {"wiki_find", "  "}, {"wiki_find", "q2"},
                                          {"wiki_find", "q3"}})),
            (std::vector<std::string>{"q2"}));
  EXPECT_TRUE(next_wiki_find_queries(steps({{"wiki_find", "all"}})).empty());

  // Seven words come back whole, only trimmed. From eight words on the line below, just the last
  // four remain.
  EXPECT_EQ(semantic_query_focus("  one two three four five six seven \n"), "one two three four five six seven");
  EXPECT_EQ(semantic_query_focus("one two\tthree four  five six seven eight"), "five six seven eight");
}

TEST_F(QuillnestDirs, DomainPathsAndSupplement) {
  const std::vector<rag::RagDocument> docs = {
      document("d-price", "p1", page("domains/sales/pricing.md")),
      document("d-team", "p1", page("domains/sales/team.md")),
      document("d-oncall", "p1", page("domains/ops/oncall.md")),
      document("d-intro", "p1", page("guides/intro.md")),
  };
  EXPECT_EQ(wiki_domain_relative_path(docs[0], wiki()), "domains/sales/pricing.md");
  // The guide is inside the wiki but not under "domains/", so it has no domain path. On the next
  // line a page under "domains/" fails because it lies outside the folder given.
  EXPECT_EQ(wiki_domain_relative_path(docs[3], wiki()), std::nullopt);
  EXPECT_EQ(wiki_domain_relative_path(docs[2], wiki() / "domains/sales"), std::nullopt);

  FakeKnowledge k;
  // The guide ranks best but lies outside "domains/"; the price page is
  // already in the evidence.
  const std::vector<rag::RagSearchCandidate> cands = {
      candidate("g", "intro.md", "d-intro", 0, "guide", "[1,0]"),
      candidate("p", "pricing.md", "d-price", 0, "price", "[1,0]"),
      candidate("t0", "team.md", "d-team", 0, "team zero", "[0.9,0.1]"),
      candidate("t1", "team.md", "d-team", 1, "team one", "[0.8,0.2]"),
      candidate("o", "oncall.md", "d-oncall", 0, "oncall", "[0.5,0.5]"),
  };
  // The last argument names documents the evidence already holds. Of the three queries only the
  // first two are run, as the two steps below show.
  auto sup = build_quillnest_semantic_supplement(k, cands, {"who is on the team", "who is on call", "third"}, docs,
                                                 "p1", wiki(), {"d-price"});
  std::vector<std::string> ids, names;
  for (const auto& h : sup.hits) {
    ids.push_back(h.chunk_id);
    names.push_back(h.document_name);
  }
  // The first query brings in the team document with both chunks. That document then counts as
  // known, so the second query moves on to oncall.
  EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t1", "o"}));
  EXPECT_EQ(names[0], "domains/sales/team.md");
  ASSERT_EQ(sup.steps.size(), 2u);
  EXPECT_EQ(sup.steps[0].tool, "semantic_search");
  EXPECT_EQ(sup.steps[0].input, "who is on the team");
  // Only the beginning is compared, which leaves the text after the last comma open.
  EXPECT_EQ(sup.steps[0].result_summary.rfind("1 documento nuevo (domains/sales/team.md), 2 fragmentos, ", 0), 0u);
  EXPECT_EQ(sup.steps[1].result_summary.rfind("1 documento nuevo (domains/ops/oncall.md), 1 fragmentos, ", 0), 0u);

  // A failing embedding call is not passed on to the caller. It yields no hits, yet the attempt is
  // still recorded as a step with zero counts.
  k.embed_failure = "model missing";
  auto failed = build_quillnest_semantic_supplement(k, cands, {"q"}, docs, "p1", wiki(), {});
  EXPECT_TRUE(failed.hits.empty());
  ASSERT_EQ(failed.steps.size(), 1u);
  EXPECT_EQ(failed.steps[0].result_summary.rfind("0 documentos nuevos, 0 fragmentos, ", 0), 0u);
}

TEST(QuillnestText, SemanticEvidenceBounds) {
  std::vector<rag::RagSearchResult> hits;
  // Six different documents fill the document limit, so from here on only fragments of these six
  // can be added.
  for (int d = 0; d < 6; ++d) hits.push_back(hit("h" + std::to_string(d), "d" + std::to_string(d), 0));
  std::string context = "CTX";
  append_semantic_evidence(hits, context,
                           {hit("h0", "d0", 0), hit("n1", "d7", 1), hit("n2", "d2", 2, std::string(1500, 's'))});
  // A repeated chunk and a seventh document are refused; the rest is cut to
  // 1,000 characters.
  ASSERT_EQ(hits.size(), 7u);
  // n2 gets in because d2 is already among the six documents and its chunk id is new.
  EXPECT_EQ(hits.back().chunk_id, "n2");
  EXPECT_EQ(context, "CTX\n## Fragmento semántico [d2.md#2]\n" + std::string(1000, 's') + "\n");

  // A block that does not fit is dropped whole.
  std::string full(kEvidenceChars - 10, 'c');
  std::vector<rag::RagSearchResult> few;
  // Ten characters of room cannot hold the heading of a block. The hit is left out of the list as
  // well, so list and text keep describing the same fragments.
  append_semantic_evidence(few, full, {hit("x", "d1", 0)});
  EXPECT_TRUE(few.empty());
  EXPECT_EQ(full.size(), kEvidenceChars - 10);

  std::vector<rag::RagSearchResult> eighteen;
  for (int i = 0; i < 18; ++i) eighteen.push_back(hit("e" + std::to_string(i), "d0", 0));
  std::string ctx;
  // The chunk is new, its document is known and the text has room, so only the limit of 18
  // fragments can refuse it.
  append_semantic_evidence(eighteen, ctx, {hit("new", "d0", 1)});
  EXPECT_EQ(eighteen.size(), 18u);
  EXPECT_TRUE(ctx.empty());
}

TEST(QuillnestStore, SelectedCandidates) {
  sonvale::testing::TempHome home;
  auto conn = sql::Connection::open((home.root() / "lib.db").string());
  ASSERT_TRUE(conn);
  sql::Connection& c = **conn;
  ASSERT_TRUE(rag::ensure_schema(c));
  // C is still being indexed and X belongs to p2; A, B and D are usable. A has two chunks, the
  // others one each.
  ASSERT_TRUE(c.exec(R"sql(
INSERT INTO rag_projects VALUES ('p1', 'P', '#fff', '', 't', 't'), ('p2', 'Q', '#fff', '', 't', 't');
INSERT INTO rag_documents (id, project_id, name, source_path, content_hash, status, created_at, updated_at) VALUES
  ('A', 'p1', 'a.md', '/a', 'ha', 'indexed', 't', 't'),
  ('B', 'p1', 'b.md', '/b', 'hb', 'indexed', 't', 't'),
  ('C', 'p1', 'c.md', '/c', 'hc', 'indexing', 't', 't'),
  ('D', 'p1', 'd.md', '/d', 'hd', 'indexed', 't', 't'),
  ('X', 'p2', 'x.md', '/x', 'hx', 'indexed', 't', 't');
INSERT INTO rag_chunks VALUES
  ('a0', 'p1', 'A', 0, 'alpha', '[1,0]', 't'), ('a1', 'p1', 'A', 1, 'alpha 2', '[1,0]', 't'),
  ('b0', 'p1', 'B', 0, 'beta', '[0,1]', 't'), ('c0', 'p1', 'C', 0, 'gamma', '[0,1]', 't'),
  ('d0', 'p1', 'D', 0, 'delta', '[0,1]', 't'), ('x0', 'p2', 'X', 0, 'other', '[0,1]', 't');
)sql"));
  // Only the first four ids count (a repeat among them is skipped), and only
  // indexed documents of the project.
  auto got = load_selected_candidates(c, "p1", {"A", "A", "X", "C", "D", "B"});
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> ids;
  for (const auto& cand : *got) ids.push_back(cand.chunk_id);
  // Sorting keeps the check independent of the order in which rows are returned.
  std::sort(ids.begin(), ids.end());
  // The first four ids are A, A, X and C. The repeat, the other project and the unfinished
  // document fall away, leaving the two chunks of A, while D and B come too late.
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1"}));
  ASSERT_FALSE(got->empty());
  // Both chunks of A share these three values, so it does not matter which one is first.
  const auto& first = (*got)[0];
  EXPECT_EQ(first.document_name, "a.md");
  EXPECT_EQ(first.source_path, "/a");
  EXPECT_EQ(first.embedding_json, "[1,0]");

  // B and D load when they stand at the front, so above it was only their position that kept them
  // out.
  auto more = load_selected_candidates(c, "p1", {"B", "D"});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->size(), 2u);
}

}  // namespace
}  // namespace sonvale::ai::coach
