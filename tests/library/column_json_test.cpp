// The fast column readers must read every text exactly as the general JSON
// reader does, or hand it over to it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "library/column_json.h"
#include "library/recording_types.h"

namespace sonvale {
namespace {

// What the general reader makes of a column: the value, or none.
template <class T>
std::optional<T> general(std::string_view text) {
  // Parsing and decoding can each throw, and both failures collapse to none, so malformed JSON and
  // well-formed JSON of the wrong shape look alike to the tests.
  try {
    return decode<T>(parse_json_strict(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Compares bytes because == on floats calls 0.0 and -0.0 equal, and a reader that dropped the sign
// of "-0.0" would slip through. The size check comes first, so memcmp stays within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // (memcmp of two empty vectors would get null pointers.)
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Order matters here: utterances are compared pairwise by index, which is why unequal sizes must
// return before the loop reads b[i].
bool same(const std::vector<Utterance>& a, const std::vector<Utterance>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].speaker != b[i].speaker || !same_bits(a[i].start, b[i].start) || !same_bits(a[i].end, b[i].end) ||
        a[i].text != b[i].text)
      return false;
  return true;
}

TEST(ColumnJson, NumberListsAgreeWithTheGeneralReader) {
  // Mixes valid lists with texts at the edges: signed zeros, values too small or too large for a
  // float, integers beyond 64 bits, and malformed numbers such as "01", "1." and "+1".
  const char* texts[] = {
      "[]", " [ ] ", "[0.1,0.2]", "[1,-0,-0.0,0e0,-0e-0]", "[1.5e10,2E-3,1e+2]", "[0.333333343]",
      "[123456789012345678901234567890]", "[1e-45,3.4028235e38,1e39]", "[0.1000000000000000055511151231257827]",
      "[01]", "[1.]", "[.5]", "[+1]", "[1,]", "[1 2]", "[NaN]", "[null]", "[\"1\"]", "{}", "[1]x", "[1e]", "[-]",
      "[4.9406564584124654e-324]", "[9007199254740993]", "[18446744073709551616]"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    std::vector<float> fast;
    bool took = column_json::read_number_list(t, fast);
    auto slow = general<std::vector<float>>(t);
    // The check runs one way. Refusing a text is allowed, since the general reader then takes
    // over, but once the fast reader accepts, the general one must accept too and give the same
    // bits.
    if (took) {
      ASSERT_TRUE(slow);
      EXPECT_TRUE(same_bits(fast, *slow));
    }
  }
  // Random floats written the way the program writes them read back
  // bit-exactly on the fast path.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> values;
  // The factor cycles through powers of ten from 1e-4 (i % 9 == 0) to 1e4 (i % 9 == 8), so the
  // written numbers vary widely in magnitude. The fixed seed makes a failure repeatable.
  for (int i = 0; i < 5000; ++i) values.push_back(dist(rng) * std::pow(10.0f, static_cast<float>(i % 9) - 4));
  std::string text = json_f32_list(values).dump();
  std::vector<float> back;
  ASSERT_TRUE(column_json::read_number_list(text, back));
  EXPECT_TRUE(same_bits(back, values));
  EXPECT_TRUE(same_bits(back, *general<std::vector<float>>(text)));
}

TEST(ColumnJson, UtterancesAgreeWithTheGeneralReader) {
  // Covers reordered and duplicate keys, missing fields, unknown nested ones, escapes, a lone
  // surrogate, a raw tab, and speaker values on both sides of the unsigned 32-bit limit,
  // 4294967295 and 4294967296.
  const char* texts[] = {
      R"([])",
      R"([{"speaker":1,"start":0.0,"end":1.5,"text":"hola"}])",
      R"([{"start":3,"end":4,"text":"x","speaker":null}, {"text":"y","end":2,"start":1}])",
      R"([{"start":0,"end":1,"text":"esc \" \\ \/ \b\f\n\r\t \u00e9 \ud83d\ude00"}])",
      R"([{"start":0,"end":1,"text":"lone \ud800"}])",
      R"([{"start":0,"end":1,"text":"raw	tab"}])",
      R"([{"start":0,"end":1,"text":"ñandú"}])",
      R"([{"start":0,"end":1}])",
      R"([{"start":0,"end":1,"text":"a","text":"b"}])",
      R"([{"start":0,"end":1,"text":"a","speaker":-1}])",
      R"([{"start":0,"end":1,"text":"a","speaker":4294967295}])",
      R"([{"start":0,"end":1,"text":"a","speaker":4294967296}])",
      R"([{"start":0,"end":1,"text":"a","speaker":1.0}])",
      R"([{"start":0,"end":1,"text":"a","other":[1,{"x":2}]}])",
      R"([{"start":-0,"end":-0.0,"text":"zero"}])",
      R"([{"start":"0","end":1,"text":"a"}])",
      R"([{}])",
      R"([1])",
      R"({"start":0,"end":1,"text":"a"})",
      R"([{"start":0,"end":1,"text":"a"},])",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    std::vector<Utterance> fast;
    bool took = column_json::read_utterances(t, fast);
    auto slow = general<std::vector<Utterance>>(t);
    if (took) {
      ASSERT_TRUE(slow);
      EXPECT_TRUE(same(fast, *slow));
    }
  }
  // What the program writes always takes the fast path.
  std::vector<Utterance> written = {{std::nullopt, 0.25, 1.0 / 3, "plain"},
                                    {7, 1e-7, 12345.678, "quote \" and \\ and \n and é"}};
  std::vector<Utterance> back;
  // Refusal is a failure here, unlike in the loop above. 1.0 / 3 and 1e-7 test that enough digits
  // are written for the doubles to come back bit for bit, and the texts test the escapes.
  ASSERT_TRUE(column_json::read_utterances(to_json(written).dump(), back));
  EXPECT_TRUE(same(back, written));
}

}  // namespace
}  // namespace sonvale
