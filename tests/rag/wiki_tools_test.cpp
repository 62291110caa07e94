// The copilot's document tools: reading calls, running them, rendering.
#include <gtest/gtest.h>

#include "rag/store.h"
#include "rag/wiki_tools.h"
#include "rag_fixtures.h"

namespace sonvale {
namespace {

using namespace rag_test;

// One column holds either the call written back as JSON or the error text, so each reply is
// checked with a single comparison.
TEST(WikiTools, ParseToolCall) {
  struct Case {
    const char* reply;
    const char* serialized;  // or the error
  };
  // Extra members are dropped, "tool" is written first, and read_document gets startChunk 0 and
  // count 4 when they are left out. A count of 50 passes here; it is cut only when the tool runs.
  // Numbers must be whole and not negative, so "4", -1, 1.0 and null are refused, as are repeated
  // members and two objects in one reply. The other error is for replies with no opening brace
  // followed by a closing one.
  const Case cases[] = {
      {"Let me look.\n```json\n{\"tool\":\"list_documents\"}\n```", R"({"tool":"list_documents"})"},
      {R"({"query":"x","tool":"list_documents"})", R"({"tool":"list_documents"})"},
      {R"({"tool":"search_wiki","query":"precio Pro"})", R"({"tool":"search_wiki","query":"precio Pro"})"},
      {R"({"documentId":"D","tool":"read_document"})", R"({"tool":"read_document","documentId":"D","startChunk":0,"count":4})"},
      {R"({"tool":"read_document","documentId":"D","startChunk":3,"count":50})",
       R"({"tool":"read_document","documentId":"D","startChunk":3,"count":50})"},
      {R"({"tool":"List_Documents"})", "unknown tool or invalid arguments"},
      {R"({"answer":"final"})", "unknown tool or invalid arguments"},
      {R"({"tool":"read_document","documentId":"D","count":"4"})", "unknown tool or invalid arguments"},
      {R"({"tool":"read_document","documentId":"D","count":-1})", "unknown tool or invalid arguments"},
      {R"({"tool":"read_document","documentId":"D","count":1.0})", "unknown tool or invalid arguments"},
      {R"({"tool":"read_document","documentId":"D","count":null})", "unknown tool or invalid arguments"},
      {R"({"tool":"read_document","documentId":"D","documentId":"E"})", "unknown tool or invalid arguments"},
      {R"({"tool":"list_documents","tool":"list_documents"})", "unknown tool or invalid arguments"},
      {R"({"tool":"list_documents"} {"tool":"list_documents"})", "unknown tool or invalid arguments"},
      {R"({"tool":"search_wiki"})", "unknown tool or invalid arguments"},
      {"no json here", "respuesta de herramienta no es JSON"},
      {"{ never closed", "respuesta de herramienta no es JSON"},
      {"} before {", "respuesta de herramienta no es JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    auto r = wiki_tools::parse_tool_call(tc.reply);
    EXPECT_EQ(r ? r->serialize() : r.error().text(), tc.serialized);
  }
}

TEST(WikiTools, RenderAndAppend) {
  EXPECT_EQ(wiki_tools::render_tool_result(std::vector<rag::RagDocument>{}, 100), "[]");
  rag::RagSearchResult hit;
  hit.chunk_id = "c";
  hit.document_name = "Café";
  hit.text = "t";
  // 0.3 has no exact float form; widened to double, it prints as the long number expected below.
  hit.score = 0.3f;
  EXPECT_EQ(wiki_tools::render_tool_result(std::vector<rag::RagSearchResult>{hit}, 1000),
            R"([{"chunkIndex":null,"documentId":null,"documentName":"Café","score":0.30000001192092896,"sourcePath":null,"text":"t"}])");
  // A limit of 0 gives an empty text, not an empty list.
  EXPECT_EQ(wiki_tools::render_tool_result(std::vector<rag::RagSearchResult>{hit}, 0), "");
  // The limit counts characters, not bytes: the expected text has 60 characters but 61 bytes,
  // since "é" takes two. The cut may fall anywhere, so a bounded result need not be valid JSON.
  EXPECT_EQ(wiki_tools::render_tool_result(std::vector<rag::RagSearchResult>{hit}, 60),
            R"([{"chunkIndex":null,"documentId":null,"documentName":"Café",)");
  rag::RagDocument d;
  d.id = "D";
  d.name = "n";
  d.status = "indexed";
  d.chunk_count = 2;
  EXPECT_EQ(wiki_tools::render_tool_result(std::vector<rag::RagDocument>{d}, 1000),
            R"([{"chunks":2,"documentId":"D","name":"n","status":"indexed"}])");
  // The limit is for the joined text: three characters are there already, so two more fit.
  EXPECT_EQ(wiki_tools::append_bounded("abc", "12345", 5), "abc12");
  // A first text that is already over the limit is kept whole and nothing is added.
  EXPECT_EQ(wiki_tools::append_bounded("abc", "12345", 2), "abc");
  // Characters are counted here too: the three that remain take six bytes.
  EXPECT_EQ(wiki_tools::append_bounded("é", "ñño", 3), "éññ");
  wiki_tools::WikiToolStep step{"list_documents", "{}", "[]"};
  // A step keeps the order tool, input, resultSummary, unlike the rendered results above, whose
  // members come out sorted.
  EXPECT_EQ(to_json(step).dump(), R"({"tool":"list_documents","input":"{}","resultSummary":"[]"})");
}

class WikiToolsDb : public RagTest {};

TEST_F(WikiToolsDb, Execute) {
  // A reply that does not parse stops at must(), so an error that comes back from run() is from
  // the connection or the tool itself.
  auto run = [&](const std::string& project, const std::string& reply) {
    return db->with_conn([&](sql::Connection& c) {
      return wiki_tools::execute_tool(c, project, must(wiki_tools::parse_tool_call(reply)));
    });
  };
  auto p = must(db->with_conn([](sql::Connection& c) { return rag::create_project(c, "P", std::nullopt, std::nullopt); }));
  auto doc = must(db->with_conn([&](sql::Connection& c) {
    return rag::upsert_document_record(c, p.id, "a.md", "/a", std::nullopt, "h");
  }));
  std::vector<std::string> texts;
  std::vector<rag::Vector> vecs;
  // Twelve chunks are more than one read may return, so the sizes below show the limits and not
  // the end of the document. The vectors are there because each chunk is stored with one; no check
  // here searches by them.
  for (int i = 0; i < 12; ++i) {
    texts.push_back("chunk " + std::to_string(i));
    vecs.push_back({1.0f});
  }
  must(db->with_conn([&](sql::Connection& c) { return rag::store_document_chunks(c, doc, texts, vecs); }));

  auto docs = must(run(p.id, R"({"tool":"list_documents"})"));
  EXPECT_EQ(std::get<0>(docs).size(), 1u);
  // The call is well formed, yet execute_tool refuses it, because it is given no vector to search
  // with.
  EXPECT_EQ(error_of(run(p.id, R"({"tool":"search_wiki","query":"x"})")), "search requires a prepared query vector");

  auto read = [&](const std::string& project, const std::string& args) {
    // args is raw JSON text placed right after the id, so it must be empty or begin with a comma.
    auto r = must(run(project, R"({"tool":"read_document","documentId":")" + doc.id + "\"" + args + "}"));
    return std::get<std::vector<wiki_tools::WikiChunk>>(r);
  };
  // The count is 4 by default, a 0 is raised to 1, and 50 is cut to 8.
  EXPECT_EQ(read(p.id, "").size(), 4u);
  EXPECT_EQ(read(p.id, R"(,"count":0)").size(), 1u);
  EXPECT_EQ(read(p.id, R"(,"count":50)").size(), 8u);
  // Only chunks 10 and 11 are left from there, so a count of 5 gives two.
  auto tail = read(p.id, R"(,"startChunk":10,"count":5)");
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].chunk_index, 10u);
  EXPECT_EQ(to_json(tail[0]).dump().substr(0, 12), R"({"chunkId":")");
  // The largest unsigned 64-bit number must count as past the end; turned into a signed index or
  // added to the count, it could wrap round to a real chunk.
  EXPECT_TRUE(read(p.id, R"(,"startChunk":18446744073709551615)").empty());
  // A document's id alone is not enough: read through another project, it gives no chunks.
  EXPECT_TRUE(read("other", "").empty());
  // This comes last because it changes the document for later reads: once marked with an error, it
  // gives no chunks.
  must(db->with_conn([&](sql::Connection& c) { return rag::mark_document_error(c, doc.id, "x"); }));
  EXPECT_TRUE(read(p.id, "").empty());
}

}  // namespace
}  // namespace sonvale
