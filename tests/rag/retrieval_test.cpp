// Queries from transcripts, ranking (plain and cached) and the prompt context.
#include <gtest/gtest.h>

#include <random>

#include "rag/retrieval.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag_fixtures.h"

namespace sonvale {
namespace {

using namespace rag_test;

// Checks the retrieval steps with hand-made input: cutting a transcript down to a query, scoring
// candidates against a query vector, and laying the results out as prompt text. Candidates carry
// their vectors as JSON, so plain ranking starts from text just as it does for stored chunks. The
// last ranking test builds the cached form once from the same candidates and holds it to the plain
// results. No database or model is opened here.
TEST(RagRetrieval, Queries) {
  EXPECT_EQ(rag::build_rag_query(""), "");
  EXPECT_EQ(rag::build_rag_query("Uno? Dos. Tres? Cuatro? Cinco? Fin."), "Tres? Cuatro? Cinco?");
  // With no question among the sentences, the last three stand in as the query; the line above
  // keeps the last three questions instead.
  EXPECT_EQ(rag::build_rag_query("Uno. Dos. Tres. Cuatro."), "Dos. Tres. Cuatro.");
  EXPECT_EQ(rag::build_rag_query("Hola. Qué precio tiene. Vale."), "Hola. Qué precio tiene. Vale.");  // no question
  // An unaccented question word at the start is enough without a question mark, and the plain
  // sentences around it are then left out.
  EXPECT_EQ(rag::build_rag_query("Hola. que precio tiene. Vale."), "que precio tiene.");
  EXPECT_EQ(rag::build_rag_query("Hola. ¿Y el plan Pro. Bien."), "¿Y el plan Pro.");
  EXPECT_EQ(rag::build_focused_rag_query("Uno.", std::string("  ")), "Uno.");
  EXPECT_EQ(rag::build_focused_rag_query("", std::string(" foco ")), "foco");
  EXPECT_EQ(rag::build_focused_rag_query("Uno?", std::string("foco")), "foco\nUno?");
  EXPECT_EQ(rag::build_focused_rag_query("Uno?", std::nullopt), "Uno?");
  // Terms are lower-cased and split at underscores, commas and hyphens. Length counts characters,
  // not bytes: ÉL takes three bytes but is two characters long and is dropped, while año with
  // three characters stays.
  EXPECT_EQ(rag::lexical_terms("El Precio_final, año-2024 ÉL x1"),
            (std::vector<std::string>{"precio", "final", "año", "2024"}));
}

rag::RagSearchCandidate cand(std::string id, std::string text, const std::vector<float>& v, int64_t index = 0) {
  rag::RagSearchCandidate c;
  c.chunk_id = std::move(id);
  c.document_name = "doc";
  c.document_id = "d";
  c.chunk_index = index;
  c.source_path = "/s";
  c.text = std::move(text);
  c.embedding_json = rag::embedding_json(v);
  return c;
}

TEST(RagRetrieval, Ranking) {
  const std::vector<float> q = {1.0f, 0.0f};
  std::vector<rag::RagSearchCandidate> cs = {
      cand("far", "nada", {0.0f, 1.0f}),
      cand("tie1", "nada", {0.6f, 0.8f}),
      cand("tie2", "nada", {0.6f, 0.8f}, -1),
      cand("lex", "El Precio del plan", {0.0f, 1.0f}),
      cand("bad", "x", {1.0f}),
  };
  // The copy differs from the first candidate only in its id and its JSON, which holds a string
  // where a number belongs, so its absence from the result is due to the JSON alone.
  cs.push_back(cs[0]);
  cs.back().chunk_id = "garbage";
  cs.back().embedding_json = "[1, \"a\"]";
  // Scores are distances, lowest first: 1 - 0.6 = 0.4 for the two ties, which keep their input
  // order, 1 - 0.25 = 0.75 for lex, and 1 for far. The candidate bad drops out because it has one
  // number against the query's two.
  auto res = rag::rank_project_candidates(cs, q, "precio precio plan", 20);
  std::vector<std::string> ids;
  for (auto& r : res) ids.push_back(r.chunk_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"tie1", "tie2", "lex", "far"}));
  EXPECT_FLOAT_EQ(res[2].score, 1.0f - 0.25f);  // overlap 3/3
  EXPECT_FALSE(res[1].chunk_index.has_value());
  EXPECT_EQ(rag::to_json(res[1]).dump().find("chunkIndex"), std::string::npos);

  auto partial = rag::rank_project_candidates({cand("p", "Precio", {0.0f, 1.0f})}, q, "precio precio plan", 5);
  // Repeated query words count each time: the text matches both occurrences of precio but not
  // plan, so the overlap is 2/3 and the score about 0.833.
  EXPECT_FLOAT_EQ(partial[0].score, 1.0f + (2.0f / 3.0f) * -0.25f);
  EXPECT_EQ(rag::rank_project_candidates(cs, q, "ab cd", 5)[0].score, 1.0f - 0.6f);  // short words: no overlap

  // A request for 0 still gives one result, and larger requests stop at the four candidates with
  // usable vectors.
  for (auto [requested, expected] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {12, 4}, {20, 4}})
    EXPECT_EQ(rag::rank_project_candidates(cs, q, "", requested).size(), expected) << requested;
  EXPECT_TRUE(rag::rank_project_candidates(cs, {}, "", 5).empty());
}

TEST(RagRetrieval, CachedRankingEqualsPlain) {
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0f, 1.0f);
  const char* words[] = {"precio", "plan", "cliente", "soporte", "factura", "contrato", "api", "datos"};
  std::uniform_int_distribution<int> w(0, 7);
  auto unit = [&](size_t dim) {
    std::vector<float> v(dim);
    for (auto& x : v) x = n(rng);
    float s = 0;
    for (float x : v) s += x * x;
    for (auto& x : v) x /= std::sqrt(s);
    return v;
  };
  std::vector<rag::RagSearchCandidate> cs;
  for (int i = 0; i < 500; ++i) {
    std::string text;
    for (int k = 0; k < 12; ++k) text += std::string(words[w(rng)]) + " ";
    cs.push_back(cand("c" + std::to_string(i), text, unit(48), i));
  }
  cs.push_back(cs[10]);  // an exact duplicate: ties keep load order
  cs.back().chunk_id = "dup";
  // Its 12 numbers against the query's 48 make both rankings meet a vector of the wrong length.
  cs.push_back(cand("short", "precio", unit(12)));
  auto entry = rag::build_cached_project(cs);
  for (int trial = 0; trial < 20; ++trial) {
    auto q = unit(48);
    // The word zzz occurs in no text, so the overlap stays below 1 and fractional bonuses are
    // compared too.
    std::string text = std::string(words[w(rng)]) + " " + words[w(rng)] + " zzz";
    for (size_t limit : {1, 5, 12}) {
      auto plain = rag::rank_project_candidates(cs, q, text, limit);
      auto cached = rag::rank_cached(*entry, q, text, limit);
      ASSERT_EQ(plain.size(), cached.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].chunk_id, cached[i].chunk_id);
        // Comparing bits is stricter than comparing floats, which would accept 0.0 for -0.0; the
        // cached path must do its arithmetic so that even the last bit agrees.
        EXPECT_EQ(std::bit_cast<uint32_t>(plain[i].score), std::bit_cast<uint32_t>(cached[i].score));
      }
    }
  }
}

TEST(RagRetrieval, Context) {
  ai::prompts::PromptLanguage lang;
  EXPECT_EQ(rag::format_rag_context({}, std::string("  "), lang), "");
  EXPECT_EQ(rag::format_rag_context({}, std::string(" Be brief "), lang),
            "\n\n## PROJECT RAG CONTEXT\nProject instructions: Be brief\n(no relevant fragments found)\n");
  lang.set_english(false);
  rag::RagSearchResult r;
  r.chunk_id = "c";
  r.document_name = "a.md";
  r.text = "  hola  ";
  r.score = -0.1234f;
  // A result without a chunk index shows a question mark, the score is rounded to three decimals
  // and the text is trimmed.
  EXPECT_EQ(rag::format_rag_context({r}, std::nullopt, lang),
            "\n\n## CONTEXTO RAG DEL PROYECTO\nUsa estos fragmentos solo si aportan datos concretos. Si no contienen "
            "la respuesta, no inventes.\n\n1. [a.md#?] score -0.123\nhola\n");

  // Budget: 3,000 bytes each; the second is cut to 1,800 characters and no
  // third entry follows. Six results give at most five entries.
  lang.set_english(true);
  std::vector<rag::RagSearchResult> big(3, r);
  for (auto& b : big) b.text = std::string(3000, 'x');
  auto ctx = rag::format_rag_context(big, std::nullopt, lang);
  EXPECT_NE(ctx.find("\n1. "), std::string::npos);
  // The line break after the 1,800 letters fixes the end of the cut; without it a longer entry
  // would match as well.
  EXPECT_NE(ctx.find("\n2. [a.md#?] score -0.123\n" + std::string(1800, 'x') + "\n"), std::string::npos);
  EXPECT_EQ(ctx.find("\n3. "), std::string::npos);
  std::vector<rag::RagSearchResult> six(6, r);
  for (size_t i = 0; i < six.size(); ++i) six[i].chunk_index = i;
  auto ctx6 = rag::format_rag_context(six, std::nullopt, lang);
  EXPECT_NE(ctx6.find("\n5. [a.md#4]"), std::string::npos);
  EXPECT_EQ(ctx6.find("\n6. "), std::string::npos);
}

}  // namespace
}  // namespace sonvale
