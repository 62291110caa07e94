// JSON written straight as text must be byte for byte what the tree writer
// gives for the same value, ill-formed UTF-8 and number forms included.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace sonvale {
namespace {

std::string written(std::string_view s) {
  std::string out;
  json_text::append_string(out, s);
  return out;
}

// Texts the writer must treat exactly as the tree writer does; long ones
// cross the eight-byte steps of the fast scan at every offset.
std::vector<std::string> odd_texts() {
  std::vector<std::string> t = {
      "",
      "plain ascii text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 inside", 12),
      "\x01\x1f\x7f del stays",
      "acentos: canción, niño, über, 日本語, emoji \xF0\x9F\x98\x80",
      "\xC3\xA9\"\\\n mixed at the start",
      // Ill-formed UTF-8: lone continuation, cut sequences, overlong
      // forms, encoded surrogates, bytes above U+10FFFF.
      "lone \x80 continuation",
      "cut at the end \xE2\x82",
      "\xF0\x9F\x98",
      "cut in the middle \xE2\x82x and \xF0\x9Fy",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "surrogate \xED\xA0\x80 here",
      "too high \xF4\x90\x80\x80 and \xF5\x80\x80\x80",
      "\xFF\xFE",
      "valid then invalid: \xC3\xA9\xC3 end",
  };
  std::string longer;
  for (int i = 0; i < 40; ++i) longer += std::string(static_cast<size_t>(i % 9), 'a') + (i % 2 ? "\xC3\xB1" : "\"\x05");
  t.push_back(longer);
  t.push_back(longer + "\xC3");
  return t;
}

TEST(JsonText, StringsAreWrittenAsTheTreeWriterWritesThem) {
  for (const auto& s : odd_texts()) {
    SCOPED_TRACE(::testing::PrintToString(s));
    EXPECT_EQ(written(s), json_text::dump(Json(s)));
  }
}

TEST(JsonText, NumbersAreWrittenAsTheTreeWriterWritesThem) {
  const double doubles[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            2.5,
                            1800.5,
                            1e20,
                            1e21,
                            1e-7,
                            123456.789e-12,
                            1.0 / 3.0,
                            9007199254740993.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::denorm_min(),
                            static_cast<double>(0.1f),
                            std::nan(""),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double d : doubles) {
    SCOPED_TRACE(d);
    std::string out;
    json_text::append_double(out, d);
    EXPECT_EQ(out, json_text::dump(Json(d)));
  }
  for (uint64_t v : {uint64_t{0}, uint64_t{44}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    std::string out;
    json_text::append_uint(out, v);
    EXPECT_EQ(out, json_text::dump(Json(v)));
  }
}

TEST(JsonText, CanonicalStringTokens) {
  // Whatever the writer writes from well-formed text is its own form, with
  // what follows the token left alone.
  for (const auto& s : odd_texts()) {
    const std::string token = written(s);
    SCOPED_TRACE(token);
    EXPECT_EQ(json_text::canonical_string_length(token + ",\"next\":1"), token.size());
  }
  // Tokens that read as a text the writer would write differently.
  const char* other_forms[] = {
      R"("\/")",       R"("\u0041")",  R"("\u001F")",  R"("\u0008")", R"("\u00e9")",
      R"("\ud83d\ude00")", "\"raw\ttab\"", "\"unterminated", R"("bad \x escape")", "\"\\",
      "\"ill-formed \xC3\"", "not a string", "",
  };
  for (const char* t : other_forms) {
    SCOPED_TRACE(t);
    EXPECT_EQ(json_text::canonical_string_length(t), 0u);
  }
  EXPECT_EQ(json_text::canonical_string_length(R"("\u001f\u0000")"), 14u);
}

}  // namespace
}  // namespace sonvale
