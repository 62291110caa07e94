/*
 * Checks the splitter that turns streamed chunks of bytes into lines for server-sent events, and
 * the text helpers for trimming and UTF-8 repair. Chunks are pushed in order into one LineBuffer,
 * which returns the lines completed so far, and finish() then hands over what is still waiting. A
 * table covers the edge cases, and a random test compares many ways of cutting the same body.
 */
#include <gtest/gtest.h>

#include <random>

#include "ai/sse.h"
#include "core/text_util.h"

namespace sonvale::ai {
namespace {

using Lines = std::vector<std::string>;

// Pushes the chunks in order; returns every line, then what finish() gives.
std::pair<Lines, Lines> feed(const std::vector<std::string>& chunks) {
  sse::LineBuffer b;
  Lines out;
  for (const auto& c : chunks)
    for (auto& l : b.push(c)) out.push_back(std::move(l));
  // finish() must come after the last push, since it empties the buffer. Its result is kept apart
  // to show which text had no line end.
  return {out, b.finish()};
}

TEST(LineBuffer, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    Lines rest;
  };
  // A line ends at a line feed, loses one carriage return before it and is dropped if nothing is
  // left. Bytes are repaired only once the line is whole, so C3 and A9 in separate chunks still
  // give one character.
  const Case cases[] = {
      {"empty line dropped, third line waits", {"data: a\n\ndata: b"}, {"data: a"}, {"data: b"}},
      {"crlf", {"data: a\r\n"}, {"data: a"}, {}},
      {"two carriage returns keep one", {"x\r\r\n"}, {"x\r"}, {}},
      {"lone crlf gives nothing", {"\r\n"}, {}, {}},
      {"carriage return inside a line stays", {"a\rb\n"}, {"a\rb"}, {}},
      {"split inside data:", {"da", "ta: x\n"}, {"data: x"}, {}},
      {"split between cr and lf", {"data: x\r", "\ndata: y\r", "\n"}, {"data: x", "data: y"}, {}},
      {"blank-only line is kept", {"   \n"}, {"   "}, {}},
      {"finish strips one carriage return", {"abc\r"}, {}, {"abc"}},
      {"finish of a lone carriage return", {"\r"}, {}, {}},
      {"many lines in one chunk", {"a\nb\nc\n"}, {"a", "b", "c"}, {}},
      {"character split between chunks comes back whole", {"\xC3", "\xA9\n"}, {"\xC3\xA9"}, {}},
      {"invalid bytes become U+FFFD", {"a\xFF" "b\n"}, {"a\xEF\xBF\xBD" "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [lines, rest] = feed(c.chunks);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(LineBuffer, FinishEmptiesTheBuffer) {
  sse::LineBuffer b;
  EXPECT_TRUE(b.finish().empty());
  EXPECT_TRUE(b.push("abc").empty());
  EXPECT_EQ(b.finish(), Lines{"abc"});
  EXPECT_TRUE(b.finish().empty());
}

// Whatever the chunk boundaries, the same lines come out.
TEST(LineBuffer, AnySplitGivesTheSameLines) {
  const std::string body =
      "event: content_block_delta\r\ndata: {\"a\":\"\xC3\xA9t\xC3\xA9\"}\r\n\r\n: comment\n"
      "data:[DONE]\n\n\r\nlast";
  auto [expected, expected_rest] = feed({body});
  // The four are the event line, the JSON data line, the comment and "data:[DONE]". Empty lines
  // vanish, and "last" has no line end, so it is left for finish().
  ASSERT_EQ(expected.size(), 4u);
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> chunks;
    size_t pos = 0;
    while (pos < body.size()) {
      // Pieces of one to six bytes can fall between a carriage return and its line feed or inside
      // a two-byte character.
      size_t n = std::uniform_int_distribution<size_t>(1, 6)(rng);
      chunks.push_back(body.substr(pos, n));
      pos += n;
    }
    auto [lines, rest] = feed(chunks);
    ASSERT_EQ(lines, expected) << "round " << round;
    ASSERT_EQ(rest, expected_rest);
  }
}

TEST(Text, TrimAndLossy) {
  EXPECT_EQ(text::trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(text::trim("\xE2\x80\x83[DONE]\xC2\xA0"), "[DONE]");  // em space, no-break space
  EXPECT_EQ(text::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");   // zero-width space is no white space
  EXPECT_EQ(text::trim("   "), "");
  // Trimming leaves invalid bytes as they are; repair is the task of utf8_lossy.
  EXPECT_EQ(text::trim("a\xFF "), "a\xFF");
  EXPECT_EQ(text::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");            // one maximal subpart
  EXPECT_EQ(text::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two
  EXPECT_EQ(text::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(text::is_valid_utf8("\xF0\x9F\x98\x80"));
  // These bytes would encode U+110000, one past the last code point.
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));
}

}  // namespace
}  // namespace sonvale::ai
