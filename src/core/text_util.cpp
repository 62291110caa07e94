/*
 * Checks, repairs, trims, cuts and lower-cases UTF-8 text. Validation, sequence length and repair
 * all rest on sequence_at, so they agree on what is well formed; trimming and cutting step through
 * the bytes with ICU's macros instead. Those two return views into the caller's bytes, which must
 * outlive the result, while the repairing and lower-casing functions return new strings.
 */
#include "core/text_util.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sonvale::text {

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; in
// the latter case `bad` is the length of the maximal ill-formed subpart (>= 1).
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  // Past the end this gives -1, which is below every lower bound used in the loop, so a sequence
  // cut short fails like one with a wrong byte.
  auto byte = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  int b0 = byte(0);
  bad = 1;
  if (b0 < 0x80) return 1;
  int need;
  int lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
  else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
  else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) need = 2;
  else if (b0 == 0xED) { need = 2; hi = 0x9F; }
  else if (b0 == 0xF0) { need = 3; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
  else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  for (int k = 1; k <= need; ++k) {
    int b = byte(static_cast<size_t>(k));
    int l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The k bytes before the mismatch form one bad unit, and the mismatching byte is examined
      // afresh. For E2 82 41 the third byte fails at k = 2, so utf8_lossy writes one U+FFFD, skips
      // two bytes and keeps the "A".
      bad = static_cast<size_t>(k);
      return 0;
    }
  }
  return static_cast<size_t>(need) + 1;
}

}  // namespace

// The index must be below s.size(), because sequence_at does not report a start past the end as
// ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  size_t bad;
  return sequence_at(s, i, bad);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0, bad;
  while (i < s.size()) {
    size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(p, next, len, c);
    // ICU gives a negative c for ill-formed bytes; trimming stops there, so they stay in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = len;
  // Bounded by start, so a text of nothing but white space ends as an empty view.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string_view take_chars(std::string_view s, size_t n) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  // Counts characters but advances in bytes: for "aé" and n = 2, i goes from 0 to 1 to 3.
  for (size_t k = 0; k < n && i < len; ++k) U8_FWD_1(p, i, len);
  return s.substr(0, static_cast<size_t>(i));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale maps "I" to "i" everywhere, where Turkish rules would give a dotless i. The
  // byte length may change.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace sonvale::text
