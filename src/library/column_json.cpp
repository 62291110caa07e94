/*
 * Turns the JSON text of stored columns into values, and tells whether such a text can be copied
 * unchanged. The *_from_text functions for peaks and utterances first try a Cursor that walks the
 * text once without building a tree, and fall back to the general parser when it gives up;
 * summaries go straight to the general parser. The is_canonical_* checks use no Cursor: they match
 * the text byte by byte through lit, so a single space between tokens makes them fail. Both paths
 * share scan_number, which makes them agree on what a number is worth.
 */
#include "library/column_json.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "core/json_text.h"
#include "core/text_util.h"

namespace sonvale::column_json {

namespace {

// 10^0 .. 10^22 are exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Parses the JSON number at s[i..]; advances i past it. `integral` tells
// whether it had neither fraction nor exponent.
bool scan_number(std::string_view s, size_t& i, double& d, bool& integral) {
  const size_t start = i;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  // The digits gather in m as one integer and exp10 records where the point belongs: 12.50 gives m
  // = 1250 and exp10 = -2, hence 1250 / 100 = 12.5.
  uint64_t m = 0;
  int digits = 0;  // significant digits gathered in m
  int exp10 = 0;
  auto take = [&](char c, bool fraction) {
    // Leading zeros use up none of the 19 digits, but after the point they still shift the scale:
    // 0.05 ends with m = 5 and exp10 = -2.
    if (m == 0 && c == '0') {
      if (fraction) --exp10;
      return;
    }
    // Nineteen decimal digits are below 10^19 and so fit in 64 bits; a twentieth could overflow m.
    if (digits < 19) {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
      if (fraction) --exp10;
    } else {
      digits = 99;  // too many for the fast path
    }
  };
  // JSON allows no digit after a leading zero. For 01 the scan stops behind the 0, and the caller
  // then rejects the 1 it finds where a separator or the end should be.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    size_t d0 = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') take(s[i++], false);
    if (i == d0) return false;
  }
  integral = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    integral = false;
    size_t d0 = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') take(s[i++], true);
    if (i == d0) return false;
  }
  int e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    integral = false;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t d0 = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The cap keeps e below 100000 however many digits follow, so it cannot overflow. Such a
      // value is outside the fast range, and from_chars then reads the full exponent from the text
      // itself.
      if (e < 10000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (i == d0) return false;
    if (eneg) e = -e;
  }
  exp10 += e;
  // With m < 2^53 and |exp10| <= 22 both operands are exact, so the one
  // IEEE operation gives the correctly rounded result.
  if (digits <= 19 && m <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    d = exp10 < 0 ? static_cast<double>(m) / kPow10[-exp10] : static_cast<double>(m) * kPow10[exp10];
    if (negative) d = -d;
  } else {
    // The whole token is converted again from its first character, sign included. A value out of
    // range for a double, such as 1e400, makes the scan fail.
    auto r = std::from_chars(s.data() + start, s.data() + i, d);
    if (r.ec != std::errc() || r.ptr != s.data() + i) return false;
  }
  if (integral && d == 0) d = 0.0;  // an integer zero has no sign
  return true;
}

// A forward-only reader over text it does not own; the viewed characters must outlive it. Its
// token methods skip whitespace first. After a false from number or string the position may lie
// inside a token, so callers give up instead of trying another form.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool peek(char c) {
    ws();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // No word boundary is checked: in nullx the word matches, and the caller fails at the x, where
  // it expects a comma or a brace.
  bool eat_word(std::string_view w) {
    ws();
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool at_end() {
    ws();
    return i_ == s_.size();
  }

  // A JSON number. `integral` is set when it has neither fraction nor
  // exponent. An integral zero reads as +0.0, as the general reader gives.
  bool number(double& d, bool& integral) {
    ws();
    return scan_number(s_, i_, d, integral);
  }

  // A JSON string of well-formed UTF-8 (checked by the caller for the
  // whole text); escapes decoded.
  bool string(std::string& out) {
    if (!eat('"')) return false;
    out.clear();
    for (;;) {
      // Runs of ordinary characters are appended in one piece; the loop stops only at a quote, a
      // backslash, a control character or the end. The cast to unsigned keeps UTF-8 bytes from
      // 0x80 up from comparing as negative, and so as control characters.
      size_t j = i_;
      while (j < s_.size() && s_[j] != '"' && s_[j] != '\\' && static_cast<unsigned char>(s_[j]) >= 0x20) ++j;
      out.append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= s_.size()) return false;
      char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes itself.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

 private:
  bool hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Picks the shortest UTF-8 form: U+00E9 becomes the two bytes C3 A9. Surrogates never get here,
  // since the caller has paired or refused them.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Accepts the fields in any order but refuses unknown ones. `key` belongs to the caller so that
// its buffer is reused from one object to the next. On false, `u` may be partly filled.
bool read_utterance(Cursor& c, Utterance& u, std::string& key) {
  if (!c.eat('{')) return false;
  enum : unsigned { kSpeaker = 1, kStart = 2, kEnd = 4, kText = 8 };
  unsigned seen = 0;
  if (c.peek('}')) return false;  // required fields missing
  for (;;) {
    if (!c.string(key) || !c.eat(':')) return false;
    unsigned bit;
    if (key == "speaker") {
      bit = kSpeaker;
      if (c.eat_word("null")) {
        u.speaker.reset();
      } else {
        double d;
        bool integral;
        // Only a plain non-negative integer within range; anything else is
        // the general reader's to judge.
        if (c.peek('-') || !c.number(d, integral) || !integral || d > std::numeric_limits<uint32_t>::max())
          return false;
        u.speaker = static_cast<uint32_t>(d);
      }
    } else if (key == "start" || key == "end") {
      bit = key == "start" ? kStart : kEnd;
      bool integral;
      if (!c.number(key == "start" ? u.start : u.end, integral)) return false;
    } else if (key == "text") {
      bit = kText;
      if (!c.string(u.text)) return false;
    } else {
      return false;
    }
    // A repeated field is left to the general reader, so this path need not decide which of the
    // two values counts.
    if (seen & bit) return false;
    seen |= bit;
    if (c.eat('}')) break;
    if (!c.eat(',')) return false;
  }
  // speaker is missing from the mask because it is optional: absent and null both leave it empty.
  return (seen & (kStart | kEnd | kText)) == (kStart | kEnd | kText);
}

// JSON kept in a column, through the general reader.
template <class T>
std::optional<T> read_general(std::string_view text) {
  // Parse errors and decoding errors both arrive as exceptions and end as nullopt, so a damaged
  // column does not interrupt its caller.
  try {
    return decode<T>(parse_json_strict(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- the writer's own form, checked in place ----

// `word` at s[i], taken.
bool lit(std::string_view s, size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

bool canonical_string(std::string_view s, size_t& i) {
  // A length of zero means no canonical string starts here. It cannot be confused with an empty
  // string, whose two quotes already count as 2.
  const size_t n = json_text::canonical_string_length(s.substr(i));
  i += n;
  return n != 0;
}

// A number token as the writer writes `value(parsed)`: the token's own
// text must be what writing that double gives.
template <class F>
bool canonical_number(std::string_view s, size_t& i, std::string& scratch, F value) {
  const size_t start = i;
  double d;
  bool integral;
  if (!scan_number(s, i, d, integral)) return false;
  // `value` maps the parsed number to the one the writer would emit, or to none when it would not
  // write a float there, which makes the token non-canonical.
  const std::optional<double> written = value(d);
  if (!written) return false;
  scratch.clear();
  json_text::append_double(scratch, *written);
  return s.substr(start, i - start) == scratch;
}

bool canonical_double(std::string_view s, size_t& i, std::string& scratch) {
  return canonical_number(s, i, scratch, [](double d) { return std::optional<double>(d); });
}

// A speaker number: digits without a leading zero, within 32 bits.
bool canonical_u32(std::string_view s, size_t& i) {
  const size_t start = i;
  // Stopping after 11 digits keeps v far from 64-bit overflow, yet is enough to tell: 11 digits
  // without a leading zero already exceed 4294967295.
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 11) v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  const size_t n = i - start;
  if (n == 0 || (n > 1 && s[start] == '0')) return false;
  return v <= std::numeric_limits<uint32_t>::max();
}

}  // namespace

std::optional<std::vector<float>> peaks_from_text(std::string_view text) {
  std::vector<float> v;
  // read_number_list clears the vector but keeps this capacity, so lists of up to 96 values need
  // no reallocation.
  v.reserve(96);
  if (read_number_list(text, v)) return v;
  return read_general<std::vector<float>>(text);
}

std::optional<std::vector<Utterance>> utterances_from_text(std::string_view text) {
  std::vector<Utterance> v;
  // After a failure v may hold the utterances read so far; it is dropped and the general reader
  // starts from the full text.
  if (read_utterances(text, v)) return v;
  return read_general<std::vector<Utterance>>(text);
}

std::optional<MeetingSummary> summary_from_text(std::string_view text) { return read_general<MeetingSummary>(text); }

bool is_canonical_peaks(std::string_view s) {
  // A peak reads as a 32-bit float and is written as that float's own
  // shortest form (`json_f32`).
  auto as_written = [](double d) -> std::optional<double> {
    // Narrowing to float first matters: digits beyond float precision are lost on reading, so a
    // token that carries them does not match its rewritten form.
    const Json j = json_f32(static_cast<float>(d));
    if (!j.is_number_float()) return std::nullopt;
    return j.get<double>();
  };
  std::string scratch;
  size_t i = 0;
  if (!lit(s, i, "[")) return false;
  if (lit(s, i, "]")) return i == s.size();
  for (;;) {
    if (!canonical_number(s, i, scratch, as_written)) return false;
    if (lit(s, i, "]")) return i == s.size();
    if (!lit(s, i, ",")) return false;
  }
}

bool is_canonical_utterances(std::string_view s) {
  std::string scratch;
  size_t i = 0;
  if (!lit(s, i, "[")) return false;
  if (lit(s, i, "]")) return i == s.size();
  for (;;) {
    if (!lit(s, i, "{")) return false;
    // The writer's form omits an absent speaker, so an explicit null fails in canonical_u32 and
    // the column gets rewritten.
    if (lit(s, i, "\"speaker\":") && !(canonical_u32(s, i) && lit(s, i, ","))) return false;
    if (!(lit(s, i, "\"start\":") && canonical_double(s, i, scratch) && lit(s, i, ",\"end\":") &&
          canonical_double(s, i, scratch) && lit(s, i, ",\"text\":") && canonical_string(s, i) && lit(s, i, "}")))
      return false;
    if (lit(s, i, "]")) return i == s.size();
    if (!lit(s, i, ",")) return false;
  }
}

bool is_canonical_summary(std::string_view s) {
  size_t i = 0;
  if (!(lit(s, i, "{\"content\":") && canonical_string(s, i) && lit(s, i, ",\"createdAt\":") &&
        canonical_string(s, i) && lit(s, i, ",\"provider\":") && canonical_string(s, i)))
    return false;
  // model is the only optional field, and it is accepted only in this last position.
  if (lit(s, i, ",\"model\":") && !canonical_string(s, i)) return false;
  return lit(s, i, "}") && i == s.size();
}

bool parse_number(std::string_view text, double& out) {
  size_t i = 0;
  bool integral;
  // No whitespace is skipped, so a leading or trailing space makes the result false. `out` may
  // have been written even then.
  return scan_number(text, i, out, integral) && i == text.size();
}

bool read_number_list(std::string_view text, std::vector<float>& out) {
  Cursor c(text);
  out.clear();
  if (!c.eat('[')) return false;
  if (c.eat(']')) return c.at_end();
  for (;;) {
    double d;
    bool integral;
    if (!c.number(d, integral)) return false;
    out.push_back(static_cast<float>(d));
    // After the closing bracket only whitespace may follow. A trailing comma fails too, because
    // the next round finds no number.
    if (c.eat(']')) return c.at_end();
    if (!c.eat(',')) return false;
  }
}

bool read_utterances(std::string_view text, std::vector<Utterance>& out) {
  // Cursor::string copies raw bytes without checking them, so the whole text is validated once
  // before any string is read.
  if (!text::is_valid_utf8(text)) return false;
  Cursor c(text);
  out.clear();
  if (!c.eat('[')) return false;
  if (c.eat(']')) return c.at_end();
  std::string key;
  for (;;) {
    Utterance u;
    if (!read_utterance(c, u, key)) return false;
    out.push_back(std::move(u));
    if (c.eat(']')) return c.at_end();
    if (!c.eat(',')) return false;
  }
}

}  // namespace sonvale::column_json
