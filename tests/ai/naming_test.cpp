#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/copilot/naming.h"

namespace sonvale::ai::naming {
namespace {

TEST(Naming, FoldingAndSnakeCase) {
  EXPECT_EQ(strip_accents("ÀÁÂÃÄ ÈÉÊË ÌÍÎÏ Ñ ÒÓÔÕÖ ÙÚÛÜ àáâãä ç èéêë ìíîï ñ òóôõö ùúûü"),
            "AAAAA EEEE IIII N OOOOO UUUU aaaaa c eeee iiii n ooooo uuuu");
  // Outside the map: kept as they are.
  EXPECT_EQ(strip_accents("Ç Å å Ý ý ÿ ß Ł"), "Ç Å å Ý ý ÿ ß Ł");

  EXPECT_EQ(to_snake_case("¿Qué tal? Reunión—Q3 / Plan"), "que_tal_reunion_q3_plan");
  // Full lower-casing (İ becomes i + combining dot, which is not
  // alphanumeric), letters of other scripts and numbers of every kind.
  EXPECT_EQ(to_snake_case("İstanbul ΣΟΦΙΑ 日本 Ⅻ ½"), "i_stanbul_σοφια_日本_ⅻ_½");
  EXPECT_EQ(to_snake_case("  --  "), "");
}

TEST(Naming, Tokenize) {
  EXPECT_EQ(tokenize("el dijo: ¡si, vamos!"), (std::vector<std::string>{"dijo", "vamos"}));
  // Length counts characters, not bytes; stop words go whatever their length.
  EXPECT_EQ(tokenize("año ñu también tambien the meeting"), (std::vector<std::string>{"año", "también", "meeting"}));
}

TEST(Naming, SuggestTitle) {
  struct Case {
    const char* text;
    size_t words;
    const char* title;
  };
  const Case cases[] = {
      {"Plan plan plan de marketing", 4, "plan_marketing"},
      // Generic words are not filtered here: the pair outscores both words.
      {"Reunión: presupuesto", 4, "reunion_presupuesto"},
      {"y el de la", 4, ""},
      {"", 4, ""},
      {"presupuesto presupuesto", 4, "presupuesto"},
      // A limit of 0 still takes one word.
      {"presupuesto anual marketing", 0, "presupuesto"},
      // Every pair scores 1.8: the first pair scored comes first, and the
      // walk stops at the limit in the middle of a key.
      {"alpha beta gamma delta", 3, "alpha_beta_gamma"},
      {"alpha beta gamma delta", 1, "alpha"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(suggest_title(c.text, c.words), c.title);
  }
}

TEST(Naming, CleanModelAnswer) {
  struct Case {
    const char* answer;
    const char* cleaned;
  };
  const Case cases[] = {
      {"Título: Plan de lanzamiento.", "plan de lanzamiento"},
      {"Mira, el título es: Cierre trimestral", "cierre trimestral"},
      {"  Here is \"acme_renewal\"  ", "acme_renewal"},
      {"Here's **Q3 budget review**.", "q3 budget review"},
      {"Bueno pues, o sea, presupuesto anual", "presupuesto anual"},
      {"acme_contract_renewal\nThis title summarises the call.", "acme_contract_renewal"},
      {"Título:\nacme_renewal", ""},
      {"  \"'` ", ""},
      {"title", ""},
      // Only one label goes.
      {"Title: summary: roadmap", "summary: roadmap"},
      // Lead-in phrases and labels end where a word ends...
      {"Mirador del puerto", "mirador del puerto"},
      {"Temas pendientes del sprint", "temas pendientes del sprint"},
      {"Answered support tickets", "answered support tickets"},
      {"Veraso contrato", "veraso contrato"},
      // ...unless the phrase ends in a comma or colon, or nothing follows.
      {"mira,mirador", "mirador"},
      {"tema:roadmap", "roadmap"},
      {"Mira", ""},
      // A title made only of quotes around a word keeps the word.
      {"'acme'", "acme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(clean_llm_title(c.answer), c.cleaned);
  }
}

TEST(Naming, ModelSlugAndUsefulness) {
  EXPECT_EQ(normalize_llm_slug("Revisión del presupuesto anual de marketing Q3", 5),
            "revision_presupuesto_anual_marketing_q3");
  EXPECT_EQ(normalize_llm_slug("Resumen de la reunión", 5), "");
  EXPECT_EQ(normalize_llm_slug("a b c presupuesto x y z", 3), "b_c_presupuesto");
  EXPECT_EQ(normalize_llm_slug("presupuesto anual", 0), "");

  struct Case {
    const char* slug;
    bool useful;
  };
  const Case cases[] = {
      {"ab", false},
      {"presupuesto", false},
      {"reunion_llamada", false},
      {"presupuesto_q3", true},
      {"resumen_presupuesto_q3", true},
      {"__presupuesto__", false},
      {"el_la", true},  // stop words play no part here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(slug_is_useful_title(c.slug), c.useful);
  }
}

}  // namespace
}  // namespace sonvale::ai::naming
