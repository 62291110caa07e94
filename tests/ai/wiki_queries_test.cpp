// The find queries and grep patterns derived from meeting text.
#include <gtest/gtest.h>

#include "ai/wiki/wiki_queries.h"

namespace sonvale::ai::wiki_navigator {
namespace {

using List = std::vector<std::string>;

// Joins numbered words with single spaces, both ends included: words(4, 6) gives "w4 w5 w6". The
// numbers show at a glance which part of a long text a window was cut from.
std::string words(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? " w" : "w") + std::to_string(i);
  return out;
}

TEST(WikiQueries, FindQueries) {
  // Kept in a variable because it is both the input and the first expected query.
  const std::string doubts = "no sabemos si el cliente firmó el contrato y si pagó la factura";
  struct Case {
    std::string text;
    List expected;
  };
  // A text that is not blank comes first as a whole, with its whitespace collapsed, and no case
  // expects more than two queries after it. U+3000, the ideographic space, counts as blank. From
  // 21 words the windows are w4 to w10 and w14 to w20, seven words each; from 30 they are w7 to
  // w13 and w20 to w26. Windows keep their punctuation, while questions lose their marks.
  const Case cases[] = {
      {"", {}},
      {" \t\n\u3000 ", {}},
      {"  hola   qué tal ", {"hola qué tal"}},
      {"uno dos tres cuatro cinco seis", {"uno dos tres cuatro cinco seis", "dos tres cuatro cinco seis"}},
      {"uno dos tres cuatro cinco seis siete",
       {"uno dos tres cuatro cinco seis siete", "tres cuatro cinco seis siete", "dos tres cuatro cinco seis siete"}},
      {words(0, 20), {words(0, 20), words(4, 10), words(14, 20)}},
      {words(0, 29), {words(0, 29), words(7, 13), words(20, 26)}},
      // The clause is the whole text, so only the window is added.
      {"no sabemos si el cliente firmó", {"no sabemos si el cliente firmó", "sabemos si el cliente firmó"}},
      {doubts, {doubts, "no sabemos si el cliente firmó el contrato", "y si pagó la factura"}},
      // The more specific question first, reduced to its identifier.
      {"Hablamos del cliente. ¿Quién firmó el contrato? ¿Cuál es el precio del planPremium?",
       {"Hablamos del cliente. ¿Quién firmó el contrato? ¿Cuál es el precio del planPremium?", "planPremium",
        "Quién firmó el contrato"}},
      // Two questions with one identifier: one query, and a window fills in.
      {"¿Dónde está el SalesForce de ventas? ¿Quién paga el SalesForce anual?",
       {"¿Dónde está el SalesForce de ventas? ¿Quién paga el SalesForce anual?", "SalesForce",
        "¿Quién paga el SalesForce anual?"}},
      // Equal but for ASCII case: dropped, and the third question does not
      // take its place.
      {"¿Cual es el precio? ¿CUAL ES EL PRECIO? ¿Quien firma el papel?",
       {"¿Cual es el precio? ¿CUAL ES EL PRECIO? ¿Quien firma el papel?", "CUAL ES EL PRECIO",
        "PRECIO? ¿Quien firma el papel?"}},
      // Only ASCII letters are folded: these two are different queries.
      {"¿cuál es el precio? ¿CUÁL ES EL PRECIO?",
       {"¿cuál es el precio? ¿CUÁL ES EL PRECIO?", "CUÁL ES EL PRECIO", "cuál es el precio"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_find_queries(c.text), c.expected) << c.text;

  // Questions win over doubts.
  auto q = build_find_queries("no sabemos si el cliente firmó el contrato ¿Cuál es el precio total?");
  // Guards the access to q[1]. The question stands after the doubt in the text and still takes the
  // first place behind the whole text.
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[1], "Cuál es el precio total");
}

TEST(WikiQueries, ExplicitQuestions) {
  struct Case {
    const char* text;
    List expected;
  };
  // Three words are enough and two are not: "Y el precio" stays, "Precio final" goes. A question
  // needs its opening "¿", but without a closing "?" it runs to the end of the text. After a
  // second "¿" only the later part is returned. Stray punctuation is trimmed from both ends, and
  // the questions keep the order of the text.
  const Case cases[] = {
      {"¿Cuál es el precio?", {"Cuál es el precio"}},
      {"¿Y el precio?", {"Y el precio"}},
      {"¿Precio final?", {}},
      {"What is the price?", {}},
      {"¿Cuál es ¿el precio del plan?", {"el precio del plan"}},
      {"dime ¿cuál es el precio", {"cuál es el precio"}},
      {"¿ , ¡cuál es el precio ;? y ¿quién lo paga hoy?", {"cuál es el precio", "quién lo paga hoy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(explicit_questions(c.text), c.expected) << c.text;
}

TEST(WikiQueries, SpokenDoubtClauses) {
  struct Case {
    const char* text;
    List expected;
  };
  // Five words are the least that is kept: "no sabemos si pagó" has four and is dropped, and
  // "ayer" makes it five. The same limit drops "tampoco sabemos si paga" after the comma. "y si"
  // opens a clause of its own and stays part of it. Upper case matches too, but "cuándo" with its
  // accent is not "cuando".
  const Case cases[] = {
      {"no sabemos si pagó", {}},
      {"no sabemos si pagó ayer", {"no sabemos si pagó ayer"}},
      {"no sabemos si el cliente firmó el contrato y si pagó la factura",
       {"no sabemos si el cliente firmó el contrato", "y si pagó la factura"}},
      // Doubts after a lookup marker are not used.
      {"no sabemos si el cliente firmó, necesitamos consultar cuando llega el pedido grande",
       {"no sabemos si el cliente firmó"}},
      {"Cuando llega el pedido grande, tampoco sabemos si paga.", {"Cuando llega el pedido grande"}},
      {"TAMPOCO SABEMOS SI el banco paga", {"TAMPOCO SABEMOS SI el banco paga"}},
      // Whole words only.
      {"cuando, llega el pedido mañana temprano", {}},
      {"cuándo llega el pedido mañana temprano", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(spoken_doubt_clauses(c.text), c.expected) << c.text;
}

TEST(WikiQueries, SpecificityAndIdentifiers) {
  struct Case {
    const char* text;
    uint32_t score;
  };
  // Scores add up over the words: "CRM y 2024" gives 8 + 0 + 128 = 136. A capital at the start
  // alone adds nothing, so "Presupuesto" scores 4 like "presupuesto".
  const Case scores[] = {
      {"presupuesto", 4}, {"Presupuesto", 4}, {"CRM", 8},          {"2024", 128}, {"Q3", 128},
      {"iPhone", 100},    {"McDonald", 51},   {"planPremium", 104}, {"a", 0},      {"CRM y 2024", 136},
  };
  for (const auto& c : scores) EXPECT_EQ(question_specificity(c.text), c.score) << c.text;

  struct Id {
    const char* text;
    std::optional<std::string> id;
  };
  // The longest candidate wins, so PostgreSQL with ten letters beats iPhone with six. An initial
  // capital or an all-capitals word such as CRM does not make an identifier. Having none is
  // nullopt, which is not equal to an empty string.
  const Id ids[] = {
      {"usamos PostgreSQL y un iPhone", "PostgreSQL"},
      {"el iPhone nuevo", "iPhone"},
      {"Presupuesto del CRM y presupuesto", std::nullopt},
      {"iPhone o iMac12", "iMac12"},  // equal length: the last one
      {"iPad", std::nullopt},         // too short
  };
  for (const auto& c : ids) EXPECT_EQ(specific_identifier(c.text), c.id) << c.text;
}

TEST(WikiQueries, GrepPatterns) {
  struct Case {
    const char* text;
    List expected;
  };
  // The order is not that of the text: Q3 follows SalesForce there but precedes it in the list, as
  // words with digits come before mixed-case ones. Words that differ only in case give one
  // pattern, in the first spelling. Capitals and digits beyond ASCII count, so "ÉXITO" and the
  // Arabic-Indic digits are kept, while "Ñandú", with just an initial capital, is not. Hyphen and
  // underscore stay inside a word.
  const Case cases[] = {
      {"el plan Premium2024 de Lumen CRM usa SalesForce y la API Q3", {"Premium2024", "Q3", "SalesForce"}},
      {"CRM iPhone 2024 McDonald", {"2024", "iPhone", "McDonald"}},
      {"salesForce SalesForce", {"salesForce"}},
      {"Presupuesto presupuesto a B", {}},
      {"¡Hola! x-Ray_9", {"x-Ray_9"}},
      {"ÉXITO Ñandú", {"ÉXITO"}},
      {"pedido \u0663\u0664", {"\u0663\u0664"}},
      {"", {}},
  };
  // Comparing whole lists checks the order and the absence of extra patterns too.
  for (const auto& c : cases) EXPECT_EQ(build_grep_patterns(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace sonvale::ai::wiki_navigator
