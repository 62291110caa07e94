// Parsing the search tools' hits, and choosing the pages to read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/wiki/wiki_matches.h"

namespace sonvale::ai::wiki_navigator {
namespace {

// Reduces hits to their page ids, so one comparison checks both the selection and its order.
std::vector<std::string> ids(const std::vector<FindMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.page_id);
  return out;
}

TEST(WikiMatches, ParsesFindHitsAndSkipsMalformedOnes) {
  struct Case {
    const char* json;
    std::vector<std::string> ids;
  };
  // A "matches" that is not an array gives no hits. In the last case 1 and "x" are not objects,
  // one hit has no id and one has a number as id; b stays, since a title of the wrong type costs
  // the hit its title and nothing more.
  const Case cases[] = {
      {R"({})", {}},
      {R"([])", {}},
      {R"({"matches":{"id":"a"}})", {}},
      {R"({"matches":[1,"x",{"page_id":"g"},{"id":7},{"id":"a"},{"id":"b","title":3}]})", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(parse_find_matches(SortedJson::parse(c.json), 0)), c.ids) << c.json;

  // The second argument, 3 here, comes back as source_index and tells later steps which search a
  // hit came from.
  auto ms = parse_find_matches(SortedJson::parse(R"({"matches":[
      {"id":"a","title":"A","domain":"sales","section":"S","snippet":"x","score":2},
      {"id":"b","title":5,"domain":null,"score":"0.9"},
      {"id":"c","score":0.25}]})"),
                               3);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].title, "A");
  EXPECT_EQ(ms[0].domain, "sales");
  EXPECT_EQ(ms[0].section, "S");
  EXPECT_EQ(ms[0].snippet, "x");
  EXPECT_EQ(ms[0].score, 2.0);
  EXPECT_EQ(ms[0].source_index, 3u);
  EXPECT_FALSE(ms[1].title.has_value());
  EXPECT_FALSE(ms[1].domain.has_value());
  EXPECT_EQ(ms[1].score, 0.0);  // a score given as text counts as none
  EXPECT_EQ(ms[2].score, 0.25);
}

// Grep hits are keyed by page_id, so one with just an id is skipped. Their title, domain and score
// are ignored: the 9 below becomes 0.5.
TEST(WikiMatches, GrepHitsAllScoreOneHalf) {
  auto ms = parse_grep_matches(SortedJson::parse(R"({"matches":[
      {"id":"skipped"},
      {"page_id":"a.md","section":"Intro","snippet":"line","title":"T","domain":"d","score":9}]})"),
                               4);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].page_id, "a.md");
  EXPECT_EQ(ms[0].section, "Intro");
  EXPECT_EQ(ms[0].snippet, "line");
  EXPECT_FALSE(ms[0].title.has_value());
  EXPECT_FALSE(ms[0].domain.has_value());
  EXPECT_EQ(ms[0].score, 0.5);
  EXPECT_EQ(ms[0].source_index, 4u);
}

// NaN compares false with everything, so a plain comparison of scores would give the sort no valid
// order. Here NaN ranks above infinity and 0.0 above -0.0, while the equal a1 and a2 keep their
// input order.
TEST(WikiMatches, SortIsStableAndTotal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<FindMatch> ms = {{"neg0", {}, {}, {}, {}, -0.0, 0}, {"a1", {}, {}, {}, {}, 1.0, 0},
                               {"pos0", {}, {}, {}, {}, 0.0, 0},  {"a2", {}, {}, {}, {}, 1.0, 0},
                               {"nan", {}, {}, {}, {}, nan, 0},    {"inf", {}, {}, {}, {}, INFINITY, 0}};
  sort_matches(ms);
  EXPECT_EQ(ids(ms), (std::vector<std::string>{"nan", "inf", "a1", "a2", "pos0", "neg0"}));
}

FindMatch hit(std::string id, size_t source, double score, std::optional<std::string> domain = std::nullopt,
              std::optional<std::string> section = std::nullopt) {
  FindMatch m;
  m.page_id = std::move(id);
  m.source_index = source;
  m.score = score;
  m.domain = std::move(domain);
  m.section = std::move(section);
  return m;
}

TEST(WikiMatches, ChoosesPagesThatCoverEverySearch) {
  struct Case {
    const char* name;
    std::vector<FindMatch> hits;
    // Sources 0 to k-1 are find queries, 0 being the whole text; sources k to total-1 are grep
    // patterns.
    size_t k, total;
    std::vector<std::string> chosen;
  };
  // In the first case a has the best score, c and e bring the new domains d2 and d3, and b (0.8)
  // beats d (0.6) for the fourth and last place. In the second, sources 1 and 2 give x and z; the
  // whole text's best is x again, so it gives y. In the third, f1 and g1 cover the two searches,
  // then f2 (0.7) and g2 (0.5) go ahead of f3 (0.4).
  const Case cases[] = {
      {"whole text only: its best, then new domains, then by score",
       {hit("a", 0, 0.9, "d1"), hit("b", 0, 0.8, "d1"), hit("c", 0, 0.7, "d2"), hit("d", 0, 0.6),
        hit("e", 0, 0.5, "d3")},
       1, 1, {"a", "c", "e", "b"}},
      {"focused queries first; the whole text gives its best page not yet chosen",
       {hit("x", 0, 0.9), hit("y", 0, 0.8), hit("x", 1, 0.7), hit("z", 2, 0.1)}, 3, 3, {"x", "z", "y"}},
      {"grep hits score 0.5: a find hit above that comes first in the score fill",
       {hit("f1", 0, 0.9), hit("f2", 0, 0.7), hit("f3", 0, 0.4), hit("g1", 1, 0.5), hit("g2", 1, 0.5),
        hit("g3", 1, 0.5)},
       1, 2, {"f1", "g1", "f2", "g2"}},
      {"four chosen by the searches: the fills add nothing",
       {hit("a", 1, 0.1), hit("b", 2, 0.1), hit("c", 0, 0.1), hit("d", 3, 0.1), hit("e", 0, 0.05, "new")}, 3, 4,
       {"a", "b", "c", "d"}},
      {"fewer than four pages: each once", {hit("a", 0, 0.9), hit("a", 1, 0.8), hit("b", 1, 0.1)}, 2, 2, {"a", "b"}},
      {"no hits", {}, 2, 4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(choose_coverage_matches(c.hits, c.k, c.total)), c.chosen) << c.name;
}

TEST(WikiMatches, APageReadForTwoSectionsKeepsTheFirstChosen) {
  auto chosen = choose_coverage_matches({hit("p", 0, 0.2, {}, "Low"), hit("p", 1, 0.9, {}, "High")}, 2, 2);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].section, "High");  // the focused query chose it first
}

}  // namespace
}  // namespace sonvale::ai::wiki_navigator
