// The depth-checked JSON reading that every outside text goes through.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace sonvale {
namespace {

std::string nested(size_t depth, char open = '[', char close = ']', std::string inner = "") {
  return std::string(depth, open) + inner + std::string(depth, close);
}

std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonDepth, UpToTheLimitIsRead) {
  EXPECT_EQ(parse_json(nested(kMaxJsonDepth)).dump(), nested(kMaxJsonDepth));
  EXPECT_TRUE(try_parse_json(nested_objects(kMaxJsonDepth)));
  EXPECT_TRUE(try_parse_sorted_json(nested(kMaxJsonDepth)));
  EXPECT_EQ(parse_json("42"), Json(42));
}

TEST(JsonDepth, DeeperIsRefusedWithAClearText) {
  for (const std::string& text : {nested(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1),
                                  nested(53000), nested_objects(53000), nested(200000),
                                  // Not closed: refused for its depth before the end is seen.
                                  std::string(1 << 20, '[')}) {
    SCOPED_TRACE(text.size());
    std::string error;
    EXPECT_FALSE(try_parse_json(text, &error));
    EXPECT_EQ(error, "JSON nested deeper than 256 levels");
    EXPECT_FALSE(try_parse_sorted_json(text, &error));
    EXPECT_EQ(error, kJsonTooDeep);
    EXPECT_THROW(parse_json(text), JsonTooDeep);
    EXPECT_THROW(parse_sorted_json(text), JsonTooDeep);
  }
  // Mixed arrays and objects count alike.
  std::string mixed;
  for (size_t i = 0; i < 200; ++i) mixed += "[{\"a\":";
  EXPECT_THROW(parse_json(mixed), JsonTooDeep);
}

TEST(JsonDepth, WideIsNotDeep) {
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += "[],";
  wide += "[]]";
  auto v = try_parse_json(wide);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 100001u);
}

TEST(JsonParse, DuplicateKeysWhenAsked) {
  const std::string text = R"({"a":{"b":1,"b":2}})";
  EXPECT_EQ(parse_json(text)["a"]["b"], 2);  // the last one wins
  std::string error;
  EXPECT_FALSE(try_parse_json(text, &error, {.refuse_duplicate_keys = true}));
  EXPECT_EQ(error, "duplicate field `b`");
  try {
    parse_json(text, {.refuse_duplicate_keys = true});
    ADD_FAILURE() << "no exception";
  } catch (const JsonDuplicateKey& e) {
    EXPECT_EQ(e.key(), "b");
  }
  // The same key in sibling or nested objects is no repeat.
  EXPECT_TRUE(try_parse_json(R"({"a":{"a":1},"b":{"a":[{"a":2},{"a":3}]}})", nullptr, {.refuse_duplicate_keys = true}));
}

TEST(JsonParse, SyntaxErrorsKeepTheLibraryTextWithoutItsTag) {
  std::string error;
  EXPECT_FALSE(try_parse_json("{oops", &error));
  EXPECT_EQ(error.find("[json.exception"), std::string::npos);
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  EXPECT_THROW(parse_json("[1,"), nlohmann::json::parse_error);
  EXPECT_FALSE(try_parse_json(""));
  EXPECT_FALSE(try_parse_json("[1] [2]"));
}

}  // namespace
}  // namespace sonvale
