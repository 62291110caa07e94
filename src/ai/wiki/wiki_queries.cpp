/*
 * Derives search queries and literal patterns from an utterance by cutting it into words or
 * identifier-like tokens and judging each token by its letter case, digits and length. The ICU
 * helpers walk the UTF-8 text one code point at a time, and the splitters return views into their
 * input, which has to outlive them. build_find_queries normalises first, then picks questions or
 * else doubts, and tops the list up with word windows. build_grep_patterns works on the raw text
 * and ranks single tokens.
 */
#include "ai/wiki/wiki_queries.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>
#include <span>
#include <tuple>

#include "core/text_util.h"

namespace sonvale::ai::wiki_navigator {

namespace {

// The whole text plus at most two focused queries reach this limit exactly, so the word windows
// come in only when fewer focused queries were found or some were duplicates.
constexpr size_t kMaxQueries = 3;
constexpr size_t kMaxPatterns = 3;

// Spanish phrases, matched word by word against the lower-cased text.
constexpr std::string_view kLookupMarkers[] = {"necesitamos consultar", "para responder", "consultar la wiki"};
constexpr std::string_view kDoubtMarkers[] = {"tampoco sabemos si", "no sabemos si", "cuando", "y si"};

// The code point at s[i] (a negative value for an ill-formed byte), and i
// moved past it.
UChar32 next_cp(std::string_view s, size_t& i) {
  // U8_NEXT moves past at least one byte even when the bytes are ill-formed, so loops built on
  // this function come to an end. The caller must make sure that i is below s.size().
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c;
}

UChar32 prev_cp(std::string_view s, size_t& end) {
  int32_t pos = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
  end = static_cast<size_t>(pos);
  return c;
}

bool is_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }
bool is_numeric(UChar32 c) {
  if (c < 0) return false;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_lower(UChar32 c) { return c >= 0 && u_isULowercase(c); }
bool is_upper(UChar32 c) { return c >= 0 && u_isUUppercase(c); }
// Underscore and hyphen count, so snake_case and well-known each stay one token.
bool is_identifier_char(UChar32 c) {
  return c == '_' || c == '-' || (c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) || is_numeric(c);
}

template <class Pred>
std::string_view trim_if(std::string_view s, Pred drop) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!drop(next_cp(s, next))) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    size_t prev = end;
    if (!drop(prev_cp(s.substr(0, end), prev))) break;
    end = prev;
  }
  return s.substr(start, end - start);
}

// Pieces between runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    bool space = is_space(next_cp(s, i));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out.append(words[i]);
  }
  return out;
}

std::string normalise(std::string_view text) {
  auto w = words_of(text);
  return join(w, 0, w.size());
}

// Splits at every separator; with `keep_empty`, two separators in a row make
// an empty piece, otherwise only the maximal runs (the tokens) are kept.
std::vector<std::string_view> split_identifiers(std::string_view s, bool keep_empty) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!is_identifier_char(next_cp(s, i))) {
      if (keep_empty || at > start) out.push_back(s.substr(start, at - start));
      start = i;
    }
  }
  if (keep_empty || s.size() > start) out.push_back(s.substr(start));
  return out;
}

// What the scores look at in a token.
struct Shape {
  size_t chars = 0;
  bool numeric = false;
  bool first_lower = false;
  bool later_upper = false;  // an upper-case letter after the first character
  bool any_lower = false;
  bool ascii_lower = false;  // a to z
};

Shape shape_of(std::string_view token) {
  Shape sh;
  size_t i = 0;
  while (i < token.size()) {
    UChar32 c = next_cp(token, i);
    // A capital in first place is not recorded as later_upper, so a name such as Madrid looks like
    // an ordinary word, while AcmePay does not.
    if (sh.chars == 0) sh.first_lower = is_lower(c);
    else if (is_upper(c)) sh.later_upper = true;
    sh.numeric |= is_numeric(c);
    sh.any_lower |= is_lower(c);
    sh.ascii_lower |= (c >= 'a' && c <= 'z');
    ++sh.chars;
  }
  return sh;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

// Appends `q` unless the list already holds it, ASCII case aside.
void add_unique(std::vector<std::string>& list, std::string q) {
  for (const auto& have : list)
    if (equal_ignoring_ascii_case(have, q)) return;
  list.push_back(std::move(q));
}

// Whether one of `markers` starts at word i.
bool marker_at(const std::vector<std::string>& lower, size_t i, std::span<const std::string_view> markers) {
  for (std::string_view marker : markers) {
    size_t j = i;
    bool match = true;
    for (size_t p = 0; match;) {
      size_t space = marker.find(' ', p);
      std::string_view word = marker.substr(p, space == std::string_view::npos ? std::string_view::npos : space - p);
      // Words keep their punctuation, so `cuando,` is no match for `cuando`. The bound on j
      // rejects a marker that would run past the last word.
      match = j < lower.size() && lower[j] == word;
      ++j;
      if (space == std::string_view::npos) break;
      p = space + 1;
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> explicit_questions(std::string_view normalised) {
  static constexpr std::string_view kOpen = "\xC2\xBF";  // ¿
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t q = normalised.find('?', start);
    std::string_view piece = normalised.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
    // The last opening mark wins, so an earlier one that was never closed does not drag its words
    // in. The text after the final '?' is a piece too, so a question left open at the end still
    // counts.
    size_t open = piece.rfind(kOpen);
    if (open != std::string_view::npos) {
      std::string_view question = text::trim(piece.substr(open + kOpen.size()));
      question = trim_if(question, [](UChar32 c) {
        return c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '.' || c == ':' || c == ';' || c == 0xBF ||
               c == 0xA1;
      });
      if (words_of(question).size() >= 3) out.emplace_back(question);
    }
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
  return out;
}

std::vector<std::string> spoken_doubt_clauses(std::string_view normalised) {
  auto words = words_of(normalised);
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (auto w : words) lower.push_back(text::to_lower(w));

  size_t cut = words.size();
  for (size_t i = 0; i < words.size(); ++i)
    if (marker_at(lower, i, kLookupMarkers)) {
      cut = i;
      break;
    }
  std::vector<size_t> starts;
  for (size_t i = 0; i < cut; ++i)
    if (marker_at(lower, i, kDoubtMarkers)) starts.push_back(i);

  std::vector<std::string> out;
  // `no sabemos si funciona el pago cuando cae la red` has starts 0 and 6: the first clause keeps
  // its six words, while `cuando cae la red` has only four and is dropped.
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : cut;
    std::string clause = join(words, starts[k], end);
    std::string_view trimmed =
        trim_if(clause, [](UChar32 c) { return is_space(c) || c == ',' || c == '.' || c == ';'; });
    if (words_of(trimmed).size() > 4) out.emplace_back(trimmed);
  }
  return out;
}

// Adds up the worth of each token of two or more code points. In `qué es AcmePay` the first two
// give 0, and AcmePay gives 50 for its inner capital plus 1 for seven characters, so 51. HTTP2
// gives 120 for the digit and 8 for having no letter from a to z, so 128.
uint32_t question_specificity(std::string_view text) {
  uint32_t score = 0;
  for (auto token : split_identifiers(text, false)) {
    Shape sh = shape_of(token);
    if (sh.chars < 2) continue;
    uint32_t s = sh.numeric ? 120 : 0;
    if (sh.first_lower && sh.later_upper) s += 100;
    else if (sh.later_upper && sh.any_lower) s += 50;
    else if (!sh.ascii_lower) s += 8;
    if (sh.chars >= 9) s += 4;
    else if (sh.chars >= 7) s += 1;
    score = score > UINT32_MAX - s ? UINT32_MAX : score + s;
  }
  return score;
}

std::optional<std::string> specific_identifier(std::string_view text) {
  std::optional<std::string> best;
  size_t best_chars = 0;
  for (auto token : split_identifiers(text, false)) {
    Shape sh = shape_of(token);
    if (sh.chars < 5 || !sh.any_lower || !sh.later_upper) continue;
    if (!best || sh.chars >= best_chars) {  // the last of the longest
      best = std::string(token);
      best_chars = sh.chars;
    }
  }
  return best;
}

std::vector<std::string> build_find_queries(std::string_view text) {
  std::string norm = normalise(text);
  if (norm.empty()) return {};
  std::vector<std::string> list{norm};

  std::vector<std::string> candidates = explicit_questions(norm);
  if (!candidates.empty()) {
    std::vector<std::pair<uint32_t, std::string>> scored;
    for (auto& c : candidates) scored.emplace_back(question_specificity(c), std::move(c));
    // Equal scores fall back to the byte order of the text, not to the order of speech, which
    // makes the result of the unstable sort repeatable.
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    candidates.clear();
    for (auto& [score, c] : scored) candidates.push_back(std::move(c));
  } else {
    candidates = spoken_doubt_clauses(norm);
  }
  for (size_t i = 0; i < candidates.size() && i < 2; ++i) {
    auto id = specific_identifier(candidates[i]);
    add_unique(list, id ? std::move(*id) : candidates[i]);
  }

  auto words = words_of(norm);
  const size_t n = words.size();
  auto window = [&](size_t start, size_t len) {
    if (list.size() < kMaxQueries) add_unique(list, join(words, start, start + len));
  };
  // Short texts give their last words: with n = 10, words 5 to 9 and then 4 to 9. The tests on n
  // keep the subtraction from wrapping below zero and skip a window equal to the whole text.
  if (n <= 20) {
    if (n >= 6) window(n - 5, 5);
    if (n >= 7) window(n - 6, 6);
  } else {
    // Centres seven words on the word a third of the way in; the second window starts two thirds
    // in. With n = 30 they are words 7 to 13 and 20 to 26. n is at least 21 here, so n / 3 - 3 is
    // at least 4, and the cap n - 7 keeps a window inside the text.
    window(std::min(n - 7, n / 3 - 3), 7);
    window(std::min(n - 7, 2 * n / 3), 7);
  }
  return list;
}

std::vector<std::string> build_grep_patterns(std::string_view text) {
  // (score, piece number, text), best first.
  std::vector<std::tuple<int32_t, size_t, std::string_view>> scored;
  auto pieces = split_identifiers(text, true);
  for (size_t pos = 0; pos < pieces.size(); ++pos) {
    Shape sh = shape_of(pieces[pos]);
    if (sh.chars < 2) continue;
    // Only the first matching class counts, unlike the sums in question_specificity. `usa fooBar
    // con HTTP y v2` gives v2 200, fooBar 150 and HTTP 20, in that order, and leaves the ordinary
    // words out.
    int32_t score;
    if (sh.numeric) score = 200;
    else if (sh.first_lower && sh.later_upper) score = 150;
    else if (sh.later_upper && sh.any_lower) score = 100;
    else if (!sh.ascii_lower) score = 20;
    else continue;
    scored.emplace_back(score, pos, pieces[pos]);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) > std::get<0>(b) : std::get<1>(a) < std::get<1>(b);
  });
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [score, pos, piece] : scored) {
    if (out.size() == kMaxPatterns) break;
    // Repeats that differ only in ASCII case are dropped; since the list is sorted, the spelling
    // that stays is the best scored, then the earliest.
    if (seen.insert(text::ascii_lower(piece)).second) out.emplace_back(piece);
  }
  return out;
}

}  // namespace sonvale::ai::wiki_navigator
