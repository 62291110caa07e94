/*
 * Turns text into the token ids of a Unigram model described by a tokenizer.json. from_json builds
 * everything once: the scored vocabulary, the normalizer and pre-tokenizer steps in file order,
 * the added tokens, the ids that surround a sequence and the padding id; step and model types it
 * does not know are refused there, not ignored. encode then just reads that state. It picks added
 * tokens out of the raw text, sends the stretches between them through normalizers, pre-tokenizers
 * and the best-path search over pieces, and finally cuts the ids to length and puts the
 * surrounding ones on.
 */
#include "rag/tokenizer.h"

#include <openssl/evp.h>
// ICU has a UChar of its own.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "core/json.h"
#include "settings/paths.h"

namespace sonvale::rag {

namespace {

// Backtracking steps one regex match may take: a hostile pattern in a
// downloaded file gives up instead of hanging the embedding.
constexpr unsigned long kRegexRetryLimit = 1000000;
// Subtracted from the lowest score in the vocabulary to price an unknown character below any
// listed piece: with a lowest score of -12 it gets -22.
constexpr double kUnkPenalty = 10.0;

Error bad(std::string_view what) { return Error("invalid tokenizer.json: " + std::string(what)); }

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Bytes of the character at `i`, which must lie before the end of `s`. The result is at least 1
// even on ill-formed input, so loops that step by it move on.
size_t char_len(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t j = static_cast<int32_t>(i);
  U8_FWD_1(p, j, static_cast<int32_t>(s.size()));
  return static_cast<size_t>(j) - i;
}

Result<std::string> base64_decode(std::string_view in) {
  std::string clean;
  for (char c : in)
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  if (clean.size() % 4 != 0) return bad("precompiled_charsmap is not base64");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return bad("precompiled_charsmap is not base64");
  // EVP_DecodeBlock counts padding as zero bytes. Four characters ending in "==" give n = 3, and
  // taking off pad = 2 leaves the one real byte.
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// ---- normalizers ----

struct Regex {
  OnigRegex re = nullptr;
  ~Regex() {
    if (re) onig_free(re);
  }
};

struct ReplaceStep {
  std::string literal;                 // when not a regex
  // Shared because Regex frees a raw pointer: copies of a step must refer to one Regex, as a
  // member-wise copy of it would free the pattern twice.
  std::shared_ptr<Regex> regex;        // when a regex
  std::string content;
};
struct StripStep {
  bool left = true, right = true;
};
struct NfkcStep {};
using NormStep = std::variant<CharsMap, ReplaceStep, StripStep, NfkcStep>;

std::string apply_replace(const ReplaceStep& r, std::string_view s) {
  std::string out;
  if (!r.regex) {
    // An empty literal is found at every position without moving `pos`, so the loop below would
    // not end.
    if (r.literal.empty()) return std::string(s);
    size_t pos = 0;
    for (;;) {
      size_t hit = s.find(r.literal, pos);
      if (hit == std::string_view::npos) break;
      out.append(s.substr(pos, hit - pos));
      out += r.content;
      // Goes on behind the match and does not rescan the content put in: "aa" replaced by "a"
      // turns "aaaa" into "aa".
      pos = hit + r.literal.size();
    }
    out.append(s.substr(pos));
    return out;
  }
  const auto* begin = reinterpret_cast<const OnigUChar*>(s.data());
  const auto* end = begin + s.size();
  OnigRegion* region = onig_region_new();
  OnigMatchParam* mp = onig_new_match_param();
  onig_initialize_match_param(mp);
  onig_set_retry_limit_in_match_of_match_param(mp, kRegexRetryLimit);
  onig_set_retry_limit_in_search_of_match_param(mp, kRegexRetryLimit);
  size_t pos = 0;
  while (pos <= s.size()) {
    // The search starts at `pos` but is given the whole string, so anchors and look-behind see the
    // text before it. Offsets in `region` count from `begin`.
    int at = onig_search_with_param(r.regex->re, begin, end, begin + pos, end, region, ONIG_OPTION_NONE, mp);
    if (at < 0) break;  // no match, or the limit struck: the rest stays as it is
    const size_t mstart = static_cast<size_t>(region->beg[0]);
    const size_t mend = static_cast<size_t>(region->end[0]);
    out.append(s.substr(pos, mstart - pos));
    out += r.content;
    // After an empty match the next character is copied through and stepped over, or the same
    // place would match for ever. Pattern "x*" with content "-" turns "ab" into "-a-b-".
    if (mend == mstart) {
      if (mstart >= s.size()) {
        pos = s.size() + 1;
        break;
      }
      const size_t n = char_len(s, mstart);
      out.append(s.substr(mstart, n));
      pos = mstart + n;
    } else {
      pos = mend;
    }
  }
  if (pos <= s.size()) out.append(s.substr(pos));
  onig_free_match_param(mp);
  onig_region_free(region, 1);
  return out;
}

std::string apply_strip(const StripStep& st, std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0, end = len;
  if (st.left) {
    while (start < len) {
      int32_t next = start;
      UChar32 c;
      U8_NEXT(p, next, len, c);
      if (!is_white(c)) break;
      start = next;
    }
  }
  if (st.right) {
    while (end > start) {
      int32_t prev = end;
      UChar32 c;
      U8_PREV(p, start, prev, c);
      if (!is_white(c)) break;
      end = prev;
    }
  }
  return std::string(s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

// Compatibility composition, for example the ligature U+FB01 to "fi". It goes through UTF-16,
// where ill-formed bytes become U+FFFD; if ICU reports a failure the text comes back unchanged.
std::string apply_nfkc(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return std::string(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  icu::UnicodeString out = n->normalize(u, err);
  if (U_FAILURE(err)) return std::string(s);
  std::string r;
  out.toUTF8String(r);
  return r;
}

// ---- pre-tokenizers ----

enum class Prepend { Always, First, Never };
struct MetaspaceStep {
  std::string replacement = "\xE2\x96\x81";
  Prepend prepend = Prepend::Always;
  bool split = true;
};
struct WhitespaceSplitStep {};
using PreStep = std::variant<MetaspaceStep, WhitespaceSplitStep>;

// The flag travels with the text through the steps, so that a later Metaspace step with
// Prepend::First still knows which piece opened the input.
struct Piece {
  std::string text;
  bool first;  // begins at the start of the whole input
};

// Replaces the list with what one step makes of it; the next step works on those pieces. With "_"
// as the replacement and Prepend::Always, "a b" becomes "_a_b" and then the pieces "_a" and "_b".
void apply_pre(const PreStep& step, std::vector<Piece>& pieces) {
  std::vector<Piece> out;
  if (const auto* m = std::get_if<MetaspaceStep>(&step)) {
    for (auto& p : pieces) {
      std::string s;
      for (char c : p.text) {
        if (c == ' ') s += m->replacement;
        else s += c;
      }
      // A text that already opens with the mark gets no second one: with "_" as the mark, " a"
      // gives "_a", not "__a".
      const bool starts = s.starts_with(m->replacement);
      if (!starts && (m->prepend == Prepend::Always || (m->prepend == Prepend::First && p.first)))
        s = m->replacement + s;
      // An empty replacement would be found at every offset, so it is not used for splitting.
      if (!m->split || m->replacement.empty()) {
        if (!s.empty()) out.push_back({std::move(s), p.first});
        continue;
      }
      // Split before each replacement character, which stays with what
      // follows it.
      size_t start = 0;
      bool first = p.first;
      // Searching from offset 1 leaves a mark at the very start to open the first piece, not to
      // end an empty one before it.
      for (size_t at = s.find(m->replacement, 1); at != std::string::npos; at = s.find(m->replacement, at + 1)) {
        if (at > start) {
          out.push_back({s.substr(start, at - start), first});
          first = false;
        }
        start = at;
      }
      if (start < s.size()) out.push_back({s.substr(start), first});
    }
  } else {
    for (auto& p : pieces) {
      const auto* b = reinterpret_cast<const uint8_t*>(p.text.data());
      const int32_t len = static_cast<int32_t>(p.text.size());
      int32_t i = 0, start = -1;
      bool first = p.first;
      while (i < len) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(b, i, len, c);
        // Whitespace is dropped. The flag survives only for a word at offset 0, so in " a b"
        // neither word counts as first.
        if (is_white(c)) {
          if (start >= 0) {
            out.push_back({p.text.substr(start, at - start), first && start == 0});
          }
          start = -1;
        } else if (start < 0) {
          start = at;
        }
      }
      if (start >= 0) out.push_back({p.text.substr(start), first && start == 0});
    }
  }
  pieces = std::move(out);
}

// Text matched as a whole before normalization. lstrip and rstrip say whether whitespace beside it
// is swallowed.
struct AddedToken {
  std::string content;
  int64_t id = 0;
  bool lstrip = false, rstrip = false;
};

// Missing or null gives the default; a value of another type is an error, so that a mistyped
// option does not pass as its default.
Result<bool> opt_bool(const Json& obj, const char* key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return def;
  if (!it->is_boolean()) return bad(std::string(key) + " is not a boolean");
  return it->get<bool>();
}

Result<std::string> req_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return bad(std::string(key) + " is missing or not a string");
  return it->get<std::string>();
}

Result<int64_t> req_id(const Json& v) {
  if (!v.is_number_integer() && !v.is_number_unsigned()) return bad("an id is not an integer");
  // Converted to int64_t, a larger value would turn negative. Negative ids pass here; the callers
  // check the lower bound.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return bad("an id is out of range");
  return v.get<int64_t>();
}

}  // namespace

// ---- the precompiled character map ----

Result<CharsMap> CharsMap::parse(std::string_view blob) {
  // The blob holds the trie's size in bytes as a little-endian 32-bit number, the trie as
  // little-endian 32-bit units, and then the replacement strings. Reading byte by byte gives the
  // same numbers on any machine: 08 00 00 00 is 8 bytes, so two units.
  if (blob.size() < 4) return bad("precompiled_charsmap is too short");
  uint32_t trie_size = 0;
  for (int i = 3; i >= 0; --i) trie_size = (trie_size << 8) | static_cast<unsigned char>(blob[i]);
  if (trie_size % 4 != 0 || trie_size > blob.size() - 4) return bad("precompiled_charsmap sizes do not fit");
  CharsMap m;
  m.units_.resize(trie_size / 4);
  for (size_t i = 0; i < m.units_.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data() + 4 + i * 4);
    m.units_[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  m.normalized_ = std::string(blob.substr(4 + trie_size));
  return m;
}

std::string CharsMap::normalize(std::string_view text) const {
  // Bits 10 and up hold the offset, shifted left by another 8 when bit 9 is set: 3 in the upper
  // bits means 3, or 768 with bit 9.
  auto offset = [](uint32_t u) -> uint32_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
  // Bit 31 is kept in the label, so a unit that has it set cannot equal a text byte and ends the
  // walk.
  auto label = [](uint32_t u) -> uint32_t { return u & ((1u << 31) | 0xFF); };
  auto has_leaf = [](uint32_t u) -> bool { return ((u >> 8) & 1) != 0; };
  auto value = [](uint32_t u) -> uint32_t { return u & ((1u << 31) - 1); };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Longest entry of the trie that `text` continues with at `i`.
    size_t best_len = 0;
    uint32_t best_value = 0;
    if (!units_.empty()) {
      size_t node = offset(units_[0]);
      for (size_t k = i; k < text.size(); ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        node ^= byte;
        // Node indices are computed from the file's data, so they are checked before the table is
        // read, here and at the leaf below.
        if (node >= units_.size()) break;
        const uint32_t unit = units_[node];
        if (label(unit) != byte) break;
        node ^= offset(unit);
        if (has_leaf(unit)) {
          if (node >= units_.size()) break;
          // The walk goes on after a hit, and a longer entry overwrites a shorter one.
          best_len = k + 1 - i;
          best_value = value(units_[node]);
        }
      }
    }
    // `best_value` is an offset into `normalized_`, where strings end at a zero byte; strnlen
    // stops at the buffer's end if the last one has none. An empty string there deletes the
    // matched text. Without a usable entry one whole character is copied.
    if (best_len > 0 && best_value < normalized_.size()) {
      const char* s = normalized_.data() + best_value;
      out.append(s, strnlen(s, normalized_.size() - best_value));
      i += best_len;
    } else {
      const size_t n = char_len(text, i);
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- the tokenizer ----

struct Tokenizer::Impl {
  std::vector<NormStep> normalizers;
  std::vector<PreStep> pre;
  std::vector<AddedToken> added;  // longest content first
  // The model.
  std::vector<std::pair<std::string, double>> vocab;
  // The keys are views into the strings of `vocab`, which must not change or grow once this is
  // filled.
  std::unordered_map<std::string_view, int64_t> ids;
  // Limits how far unigram looks ahead from one position.
  size_t max_piece_bytes = 0;
  std::optional<int64_t> unk_id;
  double min_score = 0;
  // The template of one sequence.
  std::vector<int64_t> before, after;
  int64_t pad = 0;

  Status parse_normalizer(const Json& n);
  Status parse_pre(const Json& p);
  Status parse_post(const Json& p);

  std::string normalize(std::string_view s) const {
    std::string cur(s);
    for (const auto& step : normalizers) {
      if (const auto* m = std::get_if<CharsMap>(&step)) cur = m->normalize(cur);
      else if (const auto* r = std::get_if<ReplaceStep>(&step)) cur = apply_replace(*r, cur);
      else if (const auto* st = std::get_if<StripStep>(&step)) cur = apply_strip(*st, cur);
      else cur = apply_nfkc(cur);
    }
    return cur;
  }

  void unigram(std::string_view s, std::vector<int64_t>& out) const;
  // `first` says that `text` starts the whole input. Ids are appended to `out`, so that successive
  // calls build one list.
  void encode_plain(std::string_view text, bool first, std::vector<int64_t>& out) const {
    std::vector<Piece> pieces{{normalize(text), first}};
    for (const auto& step : pre) apply_pre(step, pieces);
    for (const auto& p : pieces)
      if (!p.text.empty()) unigram(p.text, out);
  }
};

// Appends to `normalizers`, calling itself for a Sequence, so nested lists end up flat and in file
// order. A null normalizer adds no step.
Status Tokenizer::Impl::parse_normalizer(const Json& n) {
  if (n.is_null()) return {};
  if (!n.is_object()) return bad("normalizer is not an object");
  auto type = req_string(n, "type");
  if (!type) return type.error();
  if (*type == "Sequence") {
    auto it = n.find("normalizers");
    if (it == n.end() || !it->is_array()) return bad("Sequence normalizer without normalizers");
    for (const auto& sub : *it) SONVALE_TRY(parse_normalizer(sub));
  } else if (*type == "Precompiled") {
    auto it = n.find("precompiled_charsmap");
    if (it == n.end() || it->is_null()) return {};  // no map: nothing to do
    if (!it->is_string()) return bad("precompiled_charsmap is not a string");
    auto blob = base64_decode(it->get<std::string>());
    if (!blob) return blob.error();
    auto map = CharsMap::parse(*blob);
    if (!map) return map.error();
    normalizers.emplace_back(std::move(*map));
  } else if (*type == "Replace") {
    auto pat = n.find("pattern");
    if (pat == n.end() || !pat->is_object()) return bad("Replace without pattern");
    auto content = req_string(n, "content");
    if (!content) return content.error();
    ReplaceStep step;
    step.content = *content;
    if (auto s = pat->find("String"); s != pat->end() && s->is_string()) {
      step.literal = s->get<std::string>();
    } else if (auto r = pat->find("Regex"); r != pat->end() && r->is_string()) {
      const std::string src = r->get<std::string>();
      // Compiled at load, so that a bad pattern is reported there and encode just has to match.
      auto re = std::make_shared<Regex>();
      OnigErrorInfo info;
      int rc = onig_new(&re->re, reinterpret_cast<const OnigUChar*>(src.data()),
                        reinterpret_cast<const OnigUChar*>(src.data() + src.size()), ONIG_OPTION_NONE,
                        ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
      if (rc != ONIG_NORMAL) {
        OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(msg, rc, &info);
        return bad("Replace regex: " + std::string(reinterpret_cast<char*>(msg)));
      }
      step.regex = std::move(re);
    } else {
      return bad("Replace pattern is neither String nor Regex");
    }
    normalizers.emplace_back(std::move(step));
  } else if (*type == "Strip") {
    StripStep st;
    auto l = opt_bool(n, "strip_left", true);
    auto r = opt_bool(n, "strip_right", true);
    if (!l) return l.error();
    if (!r) return r.error();
    st.left = *l;
    st.right = *r;
    normalizers.emplace_back(st);
  } else if (*type == "NFKC") {
    normalizers.emplace_back(NfkcStep{});
  } else {
    return bad("unsupported normalizer type " + *type);
  }
  return {};
}

Status Tokenizer::Impl::parse_pre(const Json& p) {
  if (p.is_null()) return {};
  if (!p.is_object()) return bad("pre_tokenizer is not an object");
  auto type = req_string(p, "type");
  if (!type) return type.error();
  if (*type == "Sequence") {
    auto it = p.find("pretokenizers");
    if (it == p.end() || !it->is_array()) return bad("Sequence pre_tokenizer without pretokenizers");
    for (const auto& sub : *it) SONVALE_TRY(parse_pre(sub));
  } else if (*type == "Metaspace") {
    MetaspaceStep m;
    if (auto it = p.find("replacement"); it != p.end() && !it->is_null()) {
      if (!it->is_string()) return bad("Metaspace replacement is not a string");
      m.replacement = it->get<std::string>();
    }
    if (auto it = p.find("prepend_scheme"); it != p.end() && !it->is_null()) {
      const std::string s = it->is_string() ? it->get<std::string>() : std::string();
      if (s == "always") m.prepend = Prepend::Always;
      else if (s == "first") m.prepend = Prepend::First;
      else if (s == "never") m.prepend = Prepend::Never;
      else return bad("unsupported Metaspace prepend_scheme " + s);
    } else {
      // Without prepend_scheme the boolean decides: true, also the default, means Always and false
      // means Never.
      auto add = opt_bool(p, "add_prefix_space", true);
      if (!add) return add.error();
      m.prepend = *add ? Prepend::Always : Prepend::Never;
    }
    auto split = opt_bool(p, "split", true);
    if (!split) return split.error();
    m.split = *split;
    pre.emplace_back(std::move(m));
  } else if (*type == "WhitespaceSplit") {
    pre.emplace_back(WhitespaceSplitStep{});
  } else {
    return bad("unsupported pre_tokenizer type " + *type);
  }
  return {};
}

Status Tokenizer::Impl::parse_post(const Json& p) {
  if (p.is_null()) return {};
  if (!p.is_object()) return bad("post_processor is not an object");
  auto type = req_string(p, "type");
  if (!type) return type.error();
  if (*type == "TemplateProcessing") {
    auto single = p.find("single");
    auto specials = p.find("special_tokens");
    if (single == p.end() || !single->is_array()) return bad("TemplateProcessing without single");
    // Ids met before the Sequence item go in front of the text and later ones behind it. A
    // template of id 0, Sequence, id 2 gives before = {0} and after = {2}.
    bool seen_sequence = false;
    for (const auto& item : *single) {
      if (auto seq = item.find("Sequence"); seq != item.end()) {
        seen_sequence = true;
        continue;
      }
      auto sp = item.find("SpecialToken");
      if (sp == item.end() || !sp->is_object()) return bad("TemplateProcessing item of unknown kind");
      auto id = req_string(*sp, "id");
      if (!id) return id.error();
      if (specials == p.end() || !specials->is_object() || !specials->contains(*id))
        return bad("TemplateProcessing special token " + *id + " is not defined");
      const auto& def = (*specials)[*id];
      auto ids = def.find("ids");
      if (ids == def.end() || !ids->is_array()) return bad("TemplateProcessing special token without ids");
      for (const auto& v : *ids) {
        auto n = req_id(v);
        if (!n) return n.error();
        (seen_sequence ? after : before).push_back(*n);
      }
    }
  } else if (*type == "RobertaProcessing") {
    auto pair_id = [&](const char* key) -> Result<int64_t> {
      auto it = p.find(key);
      if (it == p.end() || !it->is_array() || it->size() != 2) return bad(std::string("RobertaProcessing ") + key);
      return req_id((*it)[1]);
    };
    auto cls = pair_id("cls");
    if (!cls) return cls.error();
    auto sep = pair_id("sep");
    if (!sep) return sep.error();
    before = {*cls};
    after = {*sep};
  } else {
    return bad("unsupported post_processor type " + *type);
  }
  return {};
}

// Finds the split of `s` with the highest total score. best[i] holds the best way found to cover
// the first i bytes: its score, its last piece and where that piece starts. With "a" at -2, "b" at
// -3 and "ab" at -4, best[2] is set to "ab" from offset 0, and "a" followed by "b", at -5, does
// not displace it.
void Tokenizer::Impl::unigram(std::string_view s, std::vector<int64_t>& out) const {
  struct Node {
    int64_t id = -1;
    double score = 0;
    size_t start = 0;
    bool set = false;
  };
  const size_t n = s.size();
  std::vector<Node> best(n + 1);
  best[0].set = true;
  const double unk_score = min_score - kUnkPenalty;
  size_t pos = 0;
  while (pos < n) {
    const size_t mblen = char_len(s, pos);
    if (!best[pos].set) {
      pos += mblen;
      continue;
    }
    const double here = best[pos].score;
    bool single = false;
    const size_t limit = std::min(n - pos, max_piece_bytes);
    for (size_t len = 1; len <= limit; ++len) {
      auto it = ids.find(s.substr(pos, len));
      if (it == ids.end()) continue;
      Node& target = best[pos + len];
      const double cand = vocab[static_cast<size_t>(it->second)].second + here;
      // On equal scores the earlier entry stays, which is the one with the longer last piece.
      if (!target.set || cand > target.score) target = {it->second, cand, pos, true};
      if (len == mblen) single = true;
    }
    // A character without a piece of its own gets an unknown one, so each character boundary, and
    // with it the end, can be reached.
    if (!single) {
      Node& target = best[pos + mblen];
      const double cand = unk_score + here;
      if (!target.set || cand > target.score) target = {unk_id.value_or(-1), cand, pos, true};
    }
    pos += mblen;
  }
  // Walk back from the end; neighbouring unknown pieces become one.
  std::vector<int64_t> rev;
  bool last_unk = false;
  size_t end = n;
  // Each piece starts before it ends, so `end` falls until it reaches 0. Ids come out last first
  // and are reversed when appended.
  while (end > 0) {
    const Node& node = best[end];
    const bool is_unk = !unk_id || node.id == *unk_id || node.id < 0;
    if (is_unk) {
      if (!last_unk && unk_id) rev.push_back(*unk_id);
    } else {
      rev.push_back(node.id);
    }
    last_unk = is_unk;
    end = node.start;
  }
  out.insert(out.end(), rev.rbegin(), rev.rend());
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::unique_ptr<Tokenizer>> Tokenizer::load(const std::filesystem::path& path) {
  auto text = paths::read_file(path);
  if (!text) return text.error();
  return from_json(*text);
}

// The vocabulary is read first, as its size bounds the later ids; added tokens may raise that
// bound, and the template and padding ids are tested against the result.
Result<std::unique_ptr<Tokenizer>> Tokenizer::from_json(std::string_view text) {
  static std::once_flag onig_ready;
  // Oniguruma has to be initialised before its first pattern is compiled; call_once lets several
  // threads load tokenizers.
  std::call_once(onig_ready, [] {
    OnigEncoding enc[] = {ONIG_ENCODING_UTF8};
    onig_initialize(enc, 1);
  });
  auto parsed = try_parse_json(text);
  if (!parsed || !parsed->is_object()) return bad("not a JSON object");
  const Json& doc = *parsed;
  auto impl = std::make_unique<Impl>();

  const Json& model = doc.contains("model") ? doc["model"] : Json();
  if (!model.is_object()) return bad("no model");
  auto mtype = req_string(model, "type");
  if (!mtype) return mtype.error();
  if (*mtype != "Unigram") return bad("unsupported model type " + *mtype);
  // Refused, because unigram has no way to spell a character as bytes.
  if (auto fb = opt_bool(model, "byte_fallback", false); !fb || *fb)
    return bad("unsupported Unigram option byte_fallback");
  auto vocab = model.find("vocab");
  if (vocab == model.end() || !vocab->is_array() || vocab->empty()) return bad("Unigram without vocab");
  impl->vocab.reserve(vocab->size());
  double min_score = std::numeric_limits<double>::infinity();
  for (const auto& e : *vocab) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) return bad("a vocab entry");
    impl->vocab.emplace_back(e[0].get<std::string>(), e[1].get<double>());
    min_score = std::min(min_score, e[1].get<double>());
  }
  impl->min_score = min_score;
  // A second loop, because `ids` refers to strings in `vocab` and those must stay in place. Empty
  // pieces keep their index but are not matched, and of two equal pieces the later index wins.
  for (size_t i = 0; i < impl->vocab.size(); ++i) {
    const std::string& piece = impl->vocab[i].first;
    if (piece.empty()) continue;
    impl->ids[piece] = static_cast<int64_t>(i);
    impl->max_piece_bytes = std::max(impl->max_piece_bytes, piece.size());
  }
  size_t size = impl->vocab.size();
  if (auto u = model.find("unk_id"); u != model.end() && !u->is_null()) {
    auto id = req_id(*u);
    if (!id) return id.error();
    if (*id < 0 || static_cast<size_t>(*id) >= impl->vocab.size()) return bad("unk_id outside the vocabulary");
    impl->unk_id = *id;
  }

  std::unordered_map<std::string, int64_t> token_ids;
  if (auto added = doc.find("added_tokens"); added != doc.end() && !added->is_null()) {
    if (!added->is_array()) return bad("added_tokens is not a list");
    for (const auto& t : *added) {
      if (!t.is_object()) return bad("an added token is not an object");
      AddedToken a;
      auto content = req_string(t, "content");
      if (!content) return content.error();
      auto id = req_id(t.contains("id") ? t["id"] : Json());
      if (!id) return id.error();
      if (*id < 0) return bad("an added token id is negative");
      a.content = *content;
      a.id = *id;
      auto l = opt_bool(t, "lstrip", false);
      auto r = opt_bool(t, "rstrip", false);
      if (!l || !r) return bad("an added token flag");
      a.lstrip = *l;
      a.rstrip = *r;
      // `size` is one above the highest id known: 100 pieces and an added token with id 105 make
      // it 106.
      size = std::max(size, static_cast<size_t>(*id) + 1);
      // Recorded before `a` is moved from. An added token with empty content stays out of
      // `impl->added`, since encode would match it everywhere without moving on.
      token_ids[a.content] = a.id;
      if (!a.content.empty()) impl->added.push_back(std::move(a));
    }
    // encode takes the first token that fits, so longer ones come first: "<a>" must not hide
    // "<a>b".
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
  }

  if (auto n = doc.find("normalizer"); n != doc.end()) SONVALE_TRY(impl->parse_normalizer(*n));
  if (auto p = doc.find("pre_tokenizer"); p != doc.end()) SONVALE_TRY(impl->parse_pre(*p));
  if (auto p = doc.find("post_processor"); p != doc.end()) SONVALE_TRY(impl->parse_post(*p));

  auto in_table = [&](int64_t id) { return id >= 0 && static_cast<size_t>(id) < size; };
  for (int64_t id : impl->before)
    if (!in_table(id)) return bad("a special token id is outside the vocabulary");
  for (int64_t id : impl->after)
    if (!in_table(id)) return bad("a special token id is outside the vocabulary");

  // A pad_id in the padding section decides first, then an added "<pad>", then a "<pad>" piece in
  // the vocabulary; otherwise it is 0.
  std::optional<int64_t> pad;
  if (auto p = doc.find("padding"); p != doc.end() && p->is_object() && p->contains("pad_id")) {
    auto id = req_id((*p)["pad_id"]);
    if (!id) return id.error();
    pad = *id;
  } else if (auto it = token_ids.find("<pad>"); it != token_ids.end()) {
    pad = it->second;
  } else if (auto v = impl->ids.find("<pad>"); v != impl->ids.end()) {
    pad = v->second;
  }
  impl->pad = pad.value_or(0);
  if (!in_table(impl->pad)) return bad("pad id outside the vocabulary");
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

std::vector<int64_t> Tokenizer::encode(std::string_view text) const {
  const Impl& im = *impl_;
  std::vector<int64_t> body;
  // Added tokens are found in the raw text first; the text between them goes
  // through the pipeline.
  size_t pos = 0, plain_start = 0;
  auto flush = [&](size_t end) {
    // Only the stretch at offset 0 counts as the start of the input; one behind an added token
    // does not.
    if (end > plain_start) im.encode_plain(text.substr(plain_start, end - plain_start), plain_start == 0, body);
  };
  while (pos < text.size() && !im.added.empty()) {
    const AddedToken* hit = nullptr;
    for (const auto& a : im.added)
      if (text.compare(pos, a.content.size(), a.content) == 0) {
        hit = &a;
        break;
      }
    if (!hit) {
      pos += char_len(text, pos);
      continue;
    }
    // With both flags set on "<m>", "a <m> b" gives the stretch "a", the token and the stretch
    // "b". The walk back stops at `plain_start`, since the text before it is already used.
    size_t before_end = pos;
    if (hit->lstrip)
      while (before_end > plain_start && (text[before_end - 1] == ' ' || text[before_end - 1] == '\t' ||
                                          text[before_end - 1] == '\n' || text[before_end - 1] == '\r'))
        --before_end;
    flush(before_end);
    body.push_back(hit->id);
    pos += hit->content.size();
    if (hit->rstrip)
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
    plain_start = pos;
  }
  flush(text.size());

  // Only the text's ids are cut, so the surrounding ones survive: with two of them the body keeps
  // at most kMaxIds - 2. The comparison keeps the unsigned subtraction from wrapping.
  const size_t specials = im.before.size() + im.after.size();
  const size_t room = kMaxIds > specials ? kMaxIds - specials : 0;
  if (body.size() > room) body.resize(room);
  std::vector<int64_t> out;
  out.reserve(body.size() + specials);
  out.insert(out.end(), im.before.begin(), im.before.end());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), im.after.begin(), im.after.end());
  return out;
}

int64_t Tokenizer::pad_id() const { return impl_->pad; }

}  // namespace sonvale::rag
