#include "ai/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace sonvale::ai::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence that starts at s[i], or 0 when the bytes from
// i on are not a valid sequence; `bad` then says how many bytes make up the
// maximal invalid subpart (at least one).
size_t valid_seq(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const uint8_t x = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Decodes the code point ending just before `end`; returns its start, or
// `end - 1` when the bytes there are not valid UTF-8 (cp is then invalid).
size_t decode_back(std::string_view s, size_t end, UChar32& cp) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  size_t bad;
  size_t len = valid_seq(s, start, bad);
  if (len != end - start) {
    cp = -1;
    return end - 1;
  }
  size_t off = start;
  U8_NEXT_UNSAFE(s.data(), off, cp);
  return start;
}

}  // namespace

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    size_t len = valid_seq(s, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (is_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    size_t bad;
    size_t len = valid_seq(s, i, bad);
    if (len == 0) {
      out += kReplacement;
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[b]);
    if (c < 0x80) {
      if (!u_isUWhiteSpace(c)) break;
      ++b;
      continue;
    }
    size_t bad;
    size_t len = valid_seq(s, b, bad);
    if (len == 0) break;
    UChar32 cp;
    size_t off = b;
    U8_NEXT_UNSAFE(s.data(), off, cp);
    if (!u_isUWhiteSpace(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    const uint8_t c = static_cast<uint8_t>(s[e - 1]);
    if (c < 0x80) {
      if (!u_isUWhiteSpace(c)) break;
      --e;
      continue;
    }
    UChar32 cp;
    size_t start = decode_back(s, e, cp);
    if (cp < 0 || start < b || !u_isUWhiteSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace sonvale::ai::text
