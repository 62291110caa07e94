#include "core/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/text_util.h"

namespace sonvale::json_text {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

constexpr uint64_t zero_byte_bits(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether any of the 8 bytes needs a look of its own: a control character,
// a quote, a backslash, or a byte of a multi-byte UTF-8 sequence.
constexpr bool needs_care(uint64_t x) {
  return ((x | zero_byte_bits(x & ~kHighs & ~(kOnes * 0x1F)) | zero_byte_bits(x ^ (kOnes * '"')) |
           zero_byte_bits(x ^ (kOnes * '\\'))) &
          kHighs) != 0;
}

// The index of the first byte from `i` that needs a look of its own; plain
// printable ASCII is skipped eight bytes at a time.
size_t skip_plain(std::string_view s, size_t i) {
  while (i + 8 <= s.size()) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (needs_care(x)) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

// The short escape the writer uses for a control character, quote or
// backslash; 0 when it writes \u00XX instead.
char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the writer uses lower case only
}

}  // namespace

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append(std::string& out, const Json& value) { out += dump(value); }

void append_string(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  out.push_back('"');
  size_t run = 0;
  size_t i = 0;
  for (;;) {
    i = skip_plain(s, i);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = text::utf8_sequence_length(s, i);
      if (n == 0) {
        // Ill-formed UTF-8 is rare; the JSON library's own repair is the
        // reference, so it writes the whole text.
        out.resize(mark);
        append(out, Json(std::string(s)));
        return;
      }
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (char e = short_escape(c)) {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The JSON library's own float writer (shortest round-trip digits in its
  // notation: "1.0", "1e+20", "1e-07"), so that both ways agree exactly.
  std::array<char, 64> buf;
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
  out.append(buf.data(), static_cast<size_t>(end - buf.data()));
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

size_t canonical_string_length(std::string_view s) {
  if (s.empty() || s[0] != '"') return 0;
  size_t i = 1;
  for (;;) {
    i = skip_plain(s, i);
    if (i == s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c >= 0x80) {
      const size_t n = text::utf8_sequence_length(s, i);
      if (n == 0) return 0;
      i += n;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) return 0;  // a raw control character, or cut short
    const char e = s[i + 1];
    if (e == 'u') {
      // Only the \u00XX form of a control character without a short escape.
      if (i + 6 > s.size() || s[i + 2] != '0' || s[i + 3] != '0') return 0;
      const int hi = hex_value(s[i + 4]), lo = hex_value(s[i + 5]);
      if (hi < 0 || lo < 0) return 0;
      const auto code = static_cast<unsigned char>(hi * 16 + lo);
      if (code >= 0x20 || short_escape(code) != 0) return 0;
      i += 6;
    } else {
      // A short escape, and only for the character the writer uses it for.
      bool known = false;
      for (unsigned char k : {'\b', '\t', '\n', '\f', '\r', '"', '\\'})
        if (short_escape(k) == e) known = true;
      if (!known) return 0;
      i += 2;
    }
  }
}

}  // namespace sonvale::json_text
