/*
 * Turns the JSON replies of the wiki tools into `FindMatch` records and picks the pages worth
 * reading. The two parsers share one template and tag each hit with the index of its search.
 * `choose_coverage_matches` relies on that tag: it takes one page per search in a fixed order,
 * then fills the free places from one list sorted by score. A `Chooser` carries the picks and
 * their ids through these passes, so no page is picked twice.
 */
#include "ai/wiki/wiki_matches.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>

namespace sonvale::ai::wiki_navigator {

namespace {

std::optional<std::string> text_member(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Elements of "matches" that are objects with a text `id_key`.
template <class Make>
std::vector<FindMatch> parse(const SortedJson& result, const char* id_key, Make make) {
  std::vector<FindMatch> out;
  if (!result.is_object()) return out;
  auto matches = result.find("matches");
  if (matches == result.end() || !matches->is_array()) return out;
  for (const auto& el : *matches) {
    if (!el.is_object()) continue;
    auto id = text_member(el, id_key);
    if (!id) continue;
    FindMatch m;
    m.page_id = std::move(*id);
    m.section = text_member(el, "section");
    m.snippet = text_member(el, "snippet");
    make(el, m);
    out.push_back(std::move(m));
  }
  return out;
}

// The order of f64 total comparison: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
int64_t total_order_key(double d) {
  // The arithmetic shift gives all ones for a negative number, so the xor flips every bit but the
  // sign and reverses the order of negatives. -0.0 becomes -1 and +0.0 stays 0, so -0.0 sorts just
  // below.
  auto bits = std::bit_cast<int64_t>(d);
  return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// `choose` checks neither the limit nor duplicates; callers ask `full` and `has` first.
class Chooser {
 public:
  bool full() const { return chosen_.size() >= kMaxChosenPages; }
  bool has(const std::string& id) const { return ids_.count(id) != 0; }
  void choose(const FindMatch& m) {
    ids_.insert(m.page_id);
    chosen_.push_back(m);
  }
  std::vector<FindMatch> take() { return std::move(chosen_); }
  const std::vector<FindMatch>& chosen() const { return chosen_; }

 private:
  std::vector<FindMatch> chosen_;
  std::set<std::string> ids_;
};

// The best hit of search `s` whose page is not chosen yet.
void offer(Chooser& chooser, const std::vector<FindMatch>& hits, size_t s) {
  std::vector<FindMatch> of_source;
  for (const auto& h : hits)
    if (h.source_index == s) of_source.push_back(h);
  // A search whose hits are all taken already contributes nothing, and its place stays free.
  sort_matches(of_source);
  for (const auto& h : of_source)
    if (!chooser.has(h.page_id)) {
      chooser.choose(h);
      return;
    }
}

}  // namespace

std::vector<FindMatch> parse_find_matches(const SortedJson& result, size_t source_index) {
  return parse(result, "id", [&](const SortedJson& el, FindMatch& m) {
    m.title = text_member(el, "title");
    m.domain = text_member(el, "domain");
    auto score = el.find("score");
    // A hit without a numeric score is kept and ranks as 0.0.
    m.score = score != el.end() && score->is_number() ? score->get<double>() : 0.0;
    m.source_index = source_index;
  });
}

std::vector<FindMatch> parse_grep_matches(const SortedJson& result, size_t source_index) {
  return parse(result, "page_id", [&](const SortedJson&, FindMatch& m) {
    m.score = 0.5;
    m.source_index = source_index;
  });
}

void sort_matches(std::vector<FindMatch>& matches) {
  std::stable_sort(matches.begin(), matches.end(), [](const FindMatch& a, const FindMatch& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
}

std::vector<FindMatch> choose_coverage_matches(std::vector<FindMatch> hits, size_t k, size_t total) {
  Chooser chooser;
  // With k = 2 and total = 4 the searches are served in the order 1, 0, 2, 3.
  for (size_t s = 1; s < k; ++s) {
    if (chooser.full()) return chooser.take();
    offer(chooser, hits, s);
  }
  if (!chooser.full()) offer(chooser, hits, 0);
  for (size_t s = k; s < total; ++s) {
    if (chooser.full()) return chooser.take();
    offer(chooser, hits, s);
  }

  // Equal scores keep the order in which the hits were collected.
  sort_matches(hits);
  std::set<std::string> covered;
  for (const auto& m : chooser.chosen())
    if (m.domain) covered.insert(*m.domain);
  for (const auto& h : hits) {
    if (chooser.full()) break;
    if (chooser.has(h.page_id) || !h.domain) continue;
    // `insert` reports true only for a new domain, so this pass adds at most one page per domain.
    if (covered.insert(*h.domain).second) chooser.choose(h);
  }
  for (const auto& h : hits) {
    if (chooser.full()) break;
    if (!chooser.has(h.page_id)) chooser.choose(h);
  }
  return chooser.take();
}

}  // namespace sonvale::ai::wiki_navigator
