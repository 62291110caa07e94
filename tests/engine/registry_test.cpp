// The online registry: HTML fixtures, pull counts, the caches (fresh, stale,
// from the future) with each fallback, and the ranking's worked example.
#include <fmt/format.h>

#include "ai/engine/registry.h"
#include "engine_fixture.h"

namespace sonvale::testing {
namespace {

namespace reg = ai::registry;
namespace fs = std::filesystem;

// Builds one card of the library page. The values go in unescaped, so a caller can pass entities
// or broken markup, and the sizes get a space on each side to show that they are trimmed.
std::string card(const std::string& title, const std::string& summary, const std::vector<std::string>& caps,
                 const std::vector<std::string>& sizes, const std::string& pulls) {
  std::string s = "<li x-test-model><a><div x-test-model-title title=\"" + title + "\"><h2>" + title + "</h2>";
  s += "<p class=\"max-w-lg break-words text-neutral-800 text-md\">" + summary + "</p>";
  for (const auto& c : caps) s += "<span x-test-capability class=\"badge\">" + c + "</span>";
  for (const auto& z : sizes) s += "<span x-test-size class=\"badge\"> " + z + " </span>";
  s += "<span x-test-pull-count>" + pulls + "</span> Pulls</div></a></li>\n";
  return s;
}

TEST(RegistryParse, CardsAndMarkers) {
  std::string page = "<html><ul>";
  // The summary's &amp;lt;3 ends as <3, because the &lt; left by the first replacement is decoded
  // too. The capabilities hold a duplicate, a text of 32 characters and an empty one, which all
  // drop out. Of the sizes, only the repeat directly after its equal goes; the later "7b" and the
  // differently written "7B" stay.
  page += card("llama&amp;co", "Fast &amp; small &amp;lt;3 &#39;q&#39; &quot;x&quot;", {"tools", "b", "a", "b", std::string(32, 'x'), ""},
               {"7b", "7b", "14b", "7b", "7B", "e2b", "latest", "1.5b", "8x7b"}, " 1.2M ");
  // The broken card must be skipped without taking the next one with it, hence the two entries
  // expected below.
  page += "<li x-test-model><div x-test-model-title title=\"broken><span x-test-pull-count>5</span>";  // no closing quote
  page += card("after", "", {}, {}, "");
  page += "</ul></html>";
  auto entries = reg::extract_entries(page);
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[0];
  EXPECT_EQ(e.name, "llama&amp;co");  // titles keep their entities
  EXPECT_EQ(e.summary, "Fast & small <3 'q' \"x\"");
  EXPECT_EQ(e.capabilities, (std::vector<std::string>{"a", "b", "tools"}));
  std::vector<std::string> sizes;
  for (const auto& t : e.tags) sizes.push_back(t.size);
  EXPECT_EQ(sizes, (std::vector<std::string>{"7b", "14b", "7b", "7B", "e2b", "latest", "1.5b", "8x7b"}));
  // The unit is read in either case, so "7B" is 7. "e2b", "latest" and "8x7b" are not a plain
  // number followed by the unit and have no parameter count.
  EXPECT_EQ(e.tags[3].params_b, 7.0f);
  EXPECT_EQ(e.tags[4].params_b, std::nullopt);
  EXPECT_EQ(e.tags[5].params_b, std::nullopt);
  EXPECT_EQ(e.tags[6].params_b, 1.5f);
  EXPECT_EQ(e.tags[7].params_b, std::nullopt);
  EXPECT_EQ(e.pull_count_display, "1.2M");
  EXPECT_EQ(e.pull_count, 1200000u);
  EXPECT_EQ(entries[1].name, "after");
  EXPECT_EQ(entries[1].pull_count, 0u);

  // A title outside a model marker is no entry, and below, a longer attribute that merely begins
  // like the marker does not count as one.
  EXPECT_TRUE(reg::extract_entries("<div x-test-model-title title=\"a\"></div>").empty());
  EXPECT_EQ(reg::extract_entries("<p x-test-model_x></p>").size(), 0u);
}

TEST(RegistryParse, PullCounts) {
  // K, M, B and G scale the number, B and G both by 1000 million, and lower case works too. A
  // space, a comma, a minus sign or missing digits give 0, and a value too large for 64 bits stops
  // at the maximum.
  const std::pair<const char*, uint64_t> cases[] = {
      {"1.2M", 1200000},    {"850K", 850000}, {"3B", 3000000000}, {"1.1G", 1100000000},
      {"999", 999},         {"1.2 M", 0},     {"1,234", 0},       {"", 0},
      {"12k", 12000},       {"-5K", 0},       {"abc", 0},         {"1e30B", UINT64_MAX},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(reg::parse_pull_count(text), count) << text;
}

TEST(RegistryParse, TheHundredMostPulledInPageOrder) {
  std::string page;
  // Odd cards all get 5K, even ones their own index from 0 to 148. After the 75 odd cards there is
  // room for 25 even ones, the highest first: m148 down to m100.
  for (int i = 0; i < 150; ++i) page += card(fmt::format("m{}", i), "", {}, {"1b"}, i % 2 ? "5K" : fmt::format("{}", i));
  auto entries = reg::extract_entries(page);
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[0].name, "m1");  // the 75 at 5K first, in page order
  EXPECT_EQ(entries[74].name, "m149");
  EXPECT_EQ(entries[75].name, "m148");
}

TEST(RegistryCache, FileRoundTrip) {
  // The second tag has no parameter count, so the text must carry null for it and reading must
  // bring the empty value back.
  reg::CacheFile c{1700000000, {{"qwen2.5", "s", {"tools"}, {{"7b", 7.0f}, {"latest", std::nullopt}}, "1.2M", 1200000}}};
  const std::string text = reg::cache_text(c);
  EXPECT_EQ(text,
            R"({"fetched_at":1700000000,"entries":[{"name":"qwen2.5","summary":"s","capabilities":["tools"],)"
            R"("tags":[{"paramsB":7.0,"size":"7b"},{"paramsB":null,"size":"latest"}],"pullCountDisplay":"1.2M","pullCount":1200000}]})");
  auto back = reg::parse_cache(text);
  ASSERT_TRUE(back);
  // Comparing the texts covers every field without needing an equality operator on the entries.
  EXPECT_EQ(reg::cache_text(*back), text);
  // One entry with missing fields makes the whole file unusable, just as a file cut off in the
  // middle does.
  EXPECT_FALSE(reg::parse_cache(R"({"fetched_at":1,"entries":[{"name":"x"}]})"));
  EXPECT_FALSE(reg::parse_cache(R"({"fetched_at":1,"entr)"));
  // A day has 86400 seconds and the limit is exclusive: an age of 86399 is fresh, 86400 is not.
  EXPECT_TRUE(reg::is_fresh(1000, 1000 + 86399));
  EXPECT_FALSE(reg::is_fresh(1000, 1000 + 86400));
  EXPECT_FALSE(reg::is_fresh(2000, 1000));  // from the future
}

class RegistryFetch : public ::testing::Test {
 protected:
  // Each call gives a new object with an empty memory cache, so only the file carries over from
  // one to the next.
  reg::Registry registry() { return reg::Registry({server.url(), std::chrono::milliseconds(15000)}); }
  void write_cache(uint64_t fetched_at, const std::string& name) {
    reg::Registry::persist({fetched_at, {{name, "", {}, {}, "", 1}}});
  }
  // Wall-clock seconds since the epoch, the unit in which the cache file keeps its time.
  static uint64_t now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  // Folds the error, the empty list and the first name into one string, so that a single
  // comparison covers every outcome.
  static std::string first_name(const Result<std::vector<reg::RegistryEntry>>& r) {
    if (!r) return "error: " + r.error().text();
    return r->empty() ? "" : r->front().name;
  }

  TempHome home;
  FakeHttpServer server;
};

TEST_F(RegistryFetch, FreshCachesAnswerWithoutARequest) {
  server.set_handler([](const RecordedRequest&) { return FakeResponse::text(200, card("site", "", {}, {}, "1")); });
  write_cache(now() - 100, "from-file");
  auto r = registry();
  EXPECT_EQ(first_name(r.fetch_registry(false)), "from-file");
  EXPECT_TRUE(server.requests().empty());
  // Forced: the site, written back to the file and to memory.
  EXPECT_EQ(first_name(r.fetch_registry(true)), "site");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/library");
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "Mozilla/5.0 sonvale-registry/1.0");
  EXPECT_EQ(reg::Registry::load_from_disk()->entries.front().name, "site");
  // The file now disagrees with memory, which shows which of the two is asked first.
  write_cache(now() - 100, "changed-file");
  EXPECT_EQ(first_name(r.fetch_registry(false)), "site");  // memory first
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RegistryFetch, StaleAndFutureCachesAreFetchedAgain) {
  server.set_handler([](const RecordedRequest&) { return FakeResponse::text(200, card("site", "", {}, {}, "1")); });
  // 90000 s is 25 hours, one more than the limit; the other time is an hour ahead. Each pass needs
  // a new registry, or the second would be answered from memory without a request.
  for (uint64_t at : {now() - 90000, now() + 3600}) {
    write_cache(at, "old");
    EXPECT_EQ(first_name(registry().fetch_registry(false)), "site");
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(RegistryFetch, Fallbacks) {
  // The result is compared as a prefix, since the text after "read body: " depends on how the
  // transfer failed.
  struct Case {
    const char* name;
    FakeResponse reply;
    bool with_file;
    std::string result;
  };
  // A stale file stands in when the site answers with a bad status or a page without models. When
  // the body breaks off, the error is returned even though the file is there. The redirect is not
  // followed and counts as a bad status.
  const std::vector<Case> cases = {
      {"bad status, old file", FakeResponse::text(500, ""), true, "old"},
      {"bad status, no file", FakeResponse::text(503, ""), false, "error: library http 503 Service Unavailable"},
      {"redirect, no file", FakeResponse::text(301, "").with_header("Location", "http://example.invalid/library"), false,
       "error: library http 301 Moved Permanently"},
      {"no models, old file", FakeResponse::text(200, "<html>changed</html>"), true, "old"},
      {"no models, no file", FakeResponse::text(200, "<html>changed</html>"), false, "error: no models extracted"},
      {"cut body", FakeResponse::stream({"<li x-test-model"}).then(FakeResponse::Ending::Close), true, "error: read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the file of an earlier case would serve the cases meant to have none. Removing
    // a file that does not exist is no error.
    fs::remove(*reg::Registry::cache_path());
    if (c.with_file) write_cache(now() - 90000, "old");
    server.set_handler([&](const RecordedRequest&) { return c.reply; });
    auto got = first_name(registry().fetch_registry(true));
    EXPECT_EQ(got.substr(0, c.result.size()), c.result);
  }
  // Nothing answers: no fallback.
  write_cache(now() - 90000, "old");
  reg::Registry closed({"http://127.0.0.1:" + std::to_string(closed_port()), std::chrono::milliseconds(15000)});
  EXPECT_EQ(first_name(closed.fetch_registry(true)).rfind("error: fetch: ", 0), 0u);
}

// The worked example: 16384 MB of RAM, 8192 MB of graphics memory.
TEST(RegistryRank, WorkedExample) {
  using T = reg::RegistryTag;
  std::vector<reg::RegistryEntry> entries = {
      {"no-tags", "", {}, {}, "", 0},
      {"nomic-embed-text", "", {}, {T{"latest", std::nullopt}}, "500K", 500000},
      {"deepseek-r1", "", {"thinking"}, {T{"1.5b", 1.5f}, T{"7b", 7.0f}}, "2M", 2000000},
      {"qwen2.5", "", {}, {T{"0.5b", 0.5f}, T{"7b", 7.0f}, T{"14b", 14.0f}, T{"32b", 32.0f}}, "1.2M", 1200000},
  };
  // No figure for free graphics memory is given, so the fit counts the whole 8192 MB as free, as
  // the note checked at the end says.
  auto ranked = reg::rank_registry_entries(entries, 16384, 8192, std::nullopt);
  ASSERT_EQ(ranked.size(), 4u);
  std::vector<std::string> names, labels;
  std::vector<int32_t> scores;
  for (const auto& r : ranked) {
    names.push_back(r.entry.name);
    labels.push_back(r.recommendation_label);
    scores.push_back(r.sort_score);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"qwen2.5", "deepseek-r1", "nomic-embed-text", "no-tags"}));
  // "no-tags" shows the bare penalty of -4000, as its name and pull count add nothing.
  // "recommended" goes to the first entry alone; the next two are also GPU fits and only "likely
  // GPU".
  EXPECT_EQ(scores, (std::vector<int32_t>{4899, 3589, 2806, -4000}));
  EXPECT_EQ(labels, (std::vector<std::string>{"recommended", "likely GPU", "likely GPU", "not recommended"}));

  const auto& q = ranked[0];
  std::vector<std::string> order;
  std::vector<int32_t> tag_scores;
  for (const auto& t : q.tags_with_fit) {
    order.push_back(t.tag.size);
    tag_scores.push_back(reg::tag_score(t));
  }
  // Tags are ordered by score and not by size: 7b comes before 0.5b although both fit on the GPU.
  EXPECT_EQ(order, (std::vector<std::string>{"7b", "0.5b", "14b", "32b"}));
  EXPECT_EQ(tag_scores, (std::vector<int32_t>{3466, 2744, 1182, -8884}));
  // The needs grow by 620 MB per billion parameters, from 2500 MB of RAM and 1200 MB of graphics
  // memory. For 0.5b that is 310 more, hence 2810 and 1510; for 7b it is 4340 more, hence the 6840
  // and 5540 below.
  EXPECT_EQ(q.tags_with_fit[1].min_ram_mb, 2810u);
  EXPECT_EQ(q.tags_with_fit[1].min_vram_mb, 1510u);
  EXPECT_EQ(q.best_tag, "7b");
  EXPECT_EQ(q.recommendation_reason, "7b is the best viable tag: it should load on the GPU and keep latency low.");
  EXPECT_EQ(ranked[3].best_tag, std::nullopt);
  EXPECT_EQ(ranked[3].recommendation_reason, "No clear installable tags; use it only if you already know the model.");
  EXPECT_EQ(ranked[3].to_json().dump(),
            R"({"name":"no-tags","summary":"","capabilities":[],"tags":[],"pullCountDisplay":"","pullCount":0,)"
            R"("tagsWithFit":[],"bestTag":null,"recommendationLabel":"not recommended","recommendationReason":)"
            R"("No clear installable tags; use it only if you already know the model.","sortScore":-4000})");
  EXPECT_EQ(q.tags_with_fit[0].to_json().dump(),
            R"({"paramsB":7.0,"size":"7b","minRamMb":6840,"minVramMb":5540,"fit":{"verdict":"gpu","note":"Fits on the GPU (5 GB of 8 GB free VRAM)."}})");
}

TEST(RegistryRank, TiesFamiliesAndOverrides) {
  using T = reg::RegistryTag;
  // Same score and pulls: byte order of the names.
  auto ranked = reg::rank_registry_entries({{"beta", "", {}, {}, "", 10},
                                            {"alpha", "", {}, {}, "", 10},
                                            {"qwen", "", {}, {}, "", 10},
                                            {"Qwen", "", {}, {}, "", 10},
                                            {"Zeta", "", {}, {}, "", 10},
                                            {"omega", "", {}, {}, "", 11}},
                                           16384, 8192, std::nullopt);
  std::vector<std::string> names;
  for (const auto& r : ranked) names.push_back(r.entry.name);
  // Both spellings of "qwen" earn the family points and come first. Then omega leads with 11 pulls
  // against 10. The rest tie and follow byte order, where capitals precede small letters: Q before
  // q, and Zeta before alpha.
  EXPECT_EQ(names, (std::vector<std::string>{"Qwen", "qwen", "omega", "Zeta", "alpha", "beta"}));

  // One family alone is recommended whatever its tag.
  auto alone = reg::rank_registry_entries({{"huge", "", {}, {T{"900b", 900.0f}}, "", 1}}, 16384, 8192, std::nullopt);
  EXPECT_EQ(alone[0].recommendation_label, "recommended");
  // The label follows the entry's place among the families and the reason follows its tag, so the
  // two may disagree.
  EXPECT_EQ(alone[0].tags_with_fit[0].fit.verdict, ai::catalog::FitVerdict::TooBig);
  EXPECT_EQ(alone[0].recommendation_reason, "900b exceeds the resources detected on this machine.");

  struct Case {
    const char* name;
    int32_t family_and_keywords;
  };
  // The first term is the family's, the others come from words in the name. For "qwen3-coder" they
  // give 420 + 220 - 450 = 190; with 360 for the version the score is -4000 + 360 + 190 = -3450.
  const Case cases[] = {
      {"qwen3.5-x", 800 + 220},     {"qwen3-coder", 420 + 220 - 450}, {"gemma2-vision", 360 + 120 - 450},
      {"phi-embed", 120 - 450},     {"Llama3.2", 620 + 220},          {"plain", 0},
  };
  for (const auto& c : cases) {
    reg::RegistryEntry e{c.name, "", {}, {}, "", 0};
    // Without tags: -4000, plus the version term, which these names share
    // with their family prefix only where they carry digits.
    int32_t version = 0;
    // Copied into a string because == on two C strings would compare their addresses.
    std::string n = c.name;
    // The major number counts 120 and the minor one 40, so 3.5 gives 360 + 200 = 560.
    if (n == "qwen3.5-x") version = 3 * 120 + 5 * 40;
    if (n == "qwen3-coder") version = 3 * 120;
    if (n == "gemma2-vision") version = 2 * 120;
    if (n == "Llama3.2") version = 3 * 120 + 2 * 40;
    EXPECT_EQ(reg::entry_score(e, nullptr), -4000 + version + c.family_and_keywords) << c.name;
  }

  // No graphics memory: no tag can be a GPU fit.
  auto cpu = reg::rank_registry_entries({{"qwen2.5", "", {}, {T{"0.5b", 0.5f}}, "", 1}}, 16384, 8192, 0u);
  // A free amount of 0 outweighs the 8192 MB in all. The tag needs 1510 MB of graphics memory, so
  // it falls back to RAM, where its 2810 MB fit easily.
  EXPECT_EQ(cpu[0].tags_with_fit[0].fit.verdict, ai::catalog::FitVerdict::Cpu);
}

}  // namespace
}  // namespace sonvale::testing
