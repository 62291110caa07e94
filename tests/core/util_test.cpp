// Time texts, identifiers and text helpers shared by the store.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/text_util.h"
#include "core/time_util.h"
#include "core/uuid.h"

namespace sonvale {
namespace {

// The fraction is left out when it is zero and otherwise takes three, six or nine digits, the
// shortest that loses nothing: 123400 microseconds need six and are written .123400, with the
// zeros kept.
TEST(TimeText, FractionOnlyWhenNonZero) {
  using namespace std::chrono;
  const time_util::Clock::time_point base{seconds(1741356309)};  // 2025-03-07T14:05:09Z
  struct Case {
    nanoseconds extra;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2025-03-07T14:05:09+00:00"},
      {milliseconds(120), "2025-03-07T14:05:09.120+00:00"},
      {microseconds(1), "2025-03-07T14:05:09.000001+00:00"},
      {microseconds(123400), "2025-03-07T14:05:09.123400+00:00"},
      {nanoseconds(5), "2025-03-07T14:05:09.000000005+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_util::rfc3339(base + duration_cast<time_util::Clock::duration>(c.extra)), c.text);
  EXPECT_EQ(time_util::format_utc(base, "%Y-%m-%d %H:%M"), "2025-03-07 14:05");
  // One millisecond before the epoch must round down to second -1 with a fraction of .999.
  // Rounding towards zero would give second 0 and a negative fraction.
  EXPECT_EQ(time_util::rfc3339(time_util::Clock::time_point{} - milliseconds(1)), "1969-12-31T23:59:59.999+00:00");
}

TEST(Uuid, VersionFourLowerCase) {
  // The third group starts with 4, the version, and the fourth with 8, 9, a or b, whose top two
  // bits are 10, the variant.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid::v4();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Text, Utf8AndTrimming) {
  EXPECT_TRUE(text::is_valid_utf8("añ€😀"));
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // The literal is split after \xFF because b is a hex digit and would be read as part of the
  // escape. The cut sequence E2 82 becomes one replacement character, not two.
  EXPECT_EQ(text::utf8_lossy("a\xFF" "b\xE2\x82"), "a\uFFFDb\uFFFD");
  EXPECT_EQ(text::utf8_lossy("\xF0\x9F\x98"), "\uFFFD");  // one maximal subpart
  // The ideographic space and the no-break space are trimmed like ASCII blanks, while the space
  // between x and y stays.
  EXPECT_EQ(text::trim("\u3000\t x y \u00a0\n"), "x y");
  EXPECT_EQ(text::trim(" \t"), "");
  // Characters are counted, not bytes: ñ takes two bytes, so the first three bytes would be only
  // "ña".
  EXPECT_EQ(text::take_chars("ñandú", 3), "ñan");
  EXPECT_EQ(text::to_lower("WAV"), "wav");
  EXPECT_EQ(text::to_lower("ÑAND"), "ñand");
}

}  // namespace
}  // namespace sonvale
