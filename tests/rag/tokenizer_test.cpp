// The tokenizer on the fixture's tokenizer.json, and the load errors of a
// file that is not what it should be.
#include <gtest/gtest.h>

#include "rag/tokenizer.h"
#include "rag_fixtures.h"

namespace sonvale {
namespace {

using namespace rag_test;

// The UTF-8 bytes of U+2581, the mark that stands in for a space, so a word in the text is looked
// up as this mark plus the word.
const std::string kSpace = "\xE2\x96\x81";

std::unique_ptr<rag::Tokenizer> fixture() { return must(rag::Tokenizer::from_json(fixture_tokenizer_json().dump())); }

TEST(RagTokenizer, Ids) {
  auto tok = fixture();
  auto id = [](const std::string& p) { return fixture_id(p); };
  // The ids of the start, end and unknown tokens in the fixture. S and E frame each expected list
  // below, even that of the empty text.
  const int64_t S = 0, E = 2, U = 3;
  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> ids;
  };
  // "helo" is not a word of the vocabulary, so it falls apart into the mark, "he", "l" and "o".
  // The four unknown letters of "xyzq" give one U, not four. An added token in the text becomes
  // its own id, and the word after it starts with a fresh mark.
  const Case cases[] = {
      {"words", "hello world", {S, id(kSpace + "hello"), id(kSpace + "world"), E}},
      {"blank runs fold to one", "hello    world", {S, id(kSpace + "hello"), id(kSpace + "world"), E}},
      {"pieces", "helo", {S, id(kSpace), id("he"), id("l"), id("o"), E}},
      {"unknown run is one id", "xyzq d", {S, id(kSpace), U, id(kSpace), id("d"), E}},
      {"accents", "café", {S, id(kSpace + "café"), E}},
      {"full-width through the map", "\xEF\xBC\xA1\xEF\xBD\x81", {S, id(kSpace), id("A"), id("a"), E}},
      {"longest match of the map", "ab", {S, id(kSpace), id("X"), E}},
      {"ligature", "\xEF\xAC\x81", {S, id(kSpace), id("fi"), E}},
      {"cjk", "中文", {S, id(kSpace), id("中"), U, E}},
      {"added token in the text", "hello</s>world", {S, id(kSpace + "hello"), E, id(kSpace + "world"), E}},
      {"empty", "", {S, E}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tok->encode(tc.text), tc.ids);
  }
  EXPECT_EQ(tok->pad_id(), 1);

  // 2,000 words: cut to 512 ids with the specials at both ends.
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "hello ";
  auto ids = tok->encode(many);
  // A hard stop, because front() and back() on an empty vector would be undefined.
  ASSERT_EQ(ids.size(), rag::Tokenizer::kMaxIds);
  EXPECT_EQ(ids.front(), S);
  EXPECT_EQ(ids.back(), E);
}

TEST(RagTokenizer, LoadErrors) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* expected;  // part of the error
  };
  const Case cases[] = {
      {"unknown normalizer", [](Json& j) { j["normalizer"] = {{"type", "BertNormalizer"}}; }, "BertNormalizer"},
      {"unknown pre-tokenizer", [](Json& j) { j["pre_tokenizer"] = {{"type", "ByteLevel"}}; }, "ByteLevel"},
      {"unknown model", [](Json& j) { j["model"]["type"] = "BPE"; }, "BPE"},
      {"unk id outside", [](Json& j) { j["model"]["unk_id"] = 999; }, "unk_id"},
      {"special id outside",
       [](Json& j) { j["post_processor"]["special_tokens"]["<s>"]["ids"] = Json::array({5000}); }, "special token"},
      {"bad regex", [](Json& j) { j["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(("}}}, {"content", ""}}; },
       "regex"},
      {"bad charsmap", [](Json& j) { j["normalizer"] = {{"type", "Precompiled"}, {"precompiled_charsmap", "AAAA"}}; },
       "charsmap"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case changes a fresh copy of the good document, so the error can come from that one
    // change only.
    Json j = fixture_tokenizer_json();
    tc.change(j);
    auto r = rag::Tokenizer::from_json(j.dump());
    // The next line reads error(), which needs a failed result.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(tc.expected), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(rag::Tokenizer::from_json("{not json"));
  // Null components, NFKC, Strip and RobertaProcessing are accepted.
  Json j = fixture_tokenizer_json();
  j["normalizer"] = {{"type", "Sequence"},
                     {"normalizers", Json::array({{{"type", "NFKC"}}, {{"type", "Strip"}, {"strip_left", true},
                                                                         {"strip_right", true}}})}};
  j["pre_tokenizer"] = {{"type", "Sequence"},
                        {"pretokenizers", Json::array({{{"type", "WhitespaceSplit"}},
                                                       {{"type", "Metaspace"}, {"add_prefix_space", true}}})}};
  // Both entries are [text, id] pairs; their ids 0 and 2 must frame the result below.
  j["post_processor"] = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}}};
  auto tok = must(rag::Tokenizer::from_json(j.dump()));
  // Strip takes the outer blanks, NFKC turns the full-width letter into "A", and the split drops
  // the two blanks in between. Metaspace then marks both words, which leaves the mark, "A" and the
  // marked "hello".
  EXPECT_EQ(tok->encode("  \xEF\xBC\xA1  hello "), (std::vector<int64_t>{0, fixture_id(kSpace), fixture_id("A"),
                                                                         fixture_id(kSpace + "hello"), 2}));
  // The pre-tokenizer of the step before stays in place, so the word still gets its mark, but with
  // no post-processor no start or end id is added.
  j["normalizer"] = nullptr;
  j["post_processor"] = nullptr;
  EXPECT_EQ(must(rag::Tokenizer::from_json(j.dump()))->encode("hello"),
            (std::vector<int64_t>{fixture_id(kSpace + "hello")}));
}

}  // namespace
}  // namespace sonvale
