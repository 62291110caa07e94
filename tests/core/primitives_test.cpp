// The shared primitives: guarded state and the blocking call.
#include <gtest/gtest.h>

#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/runtime.h"
#include "core/text_util.h"

namespace sonvale {
namespace {

// The kind of answer follows the function's return type: a void function gives a Status, a size_t
// gives a Result holding it. The push through with() must be visible to the later read(), so two
// starting elements plus one make 3.
TEST(Guarded, ReturnsWhatTheFunctionReturns) {
  Guarded<std::vector<int>> g("state poisoned", std::vector<int>{1, 2});
  Status pushed = g.with([](std::vector<int>& v) { v.push_back(3); });
  ASSERT_TRUE(pushed);
  Result<size_t> size = g.read([](const std::vector<int>& v) { return v.size(); });
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 3u);
  // A function that answers a Result is not wrapped twice.
  Result<int> err = g.with([](std::vector<int>&) -> Result<int> { return Error("no"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "no");
  EXPECT_FALSE(g.poisoned());  // an error answer is not a failure inside the lock
}

TEST(Guarded, AnExceptionInsideTheLockPoisonsForGood) {
  Guarded<int, std::shared_mutex> g("mirror poisoned", 7);
  // The exception still reaches the caller of with(), and it also marks the state as poisoned.
  // From then on get() and with() both answer the text given at construction instead of touching
  // the value.
  EXPECT_THROW(g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  auto read = g.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "mirror poisoned");
  Status write = g.with([](int& v) { v = 1; });
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().text(), "mirror poisoned");
}

TEST(RunBlocking, ValuesErrorsAndFailures) {
  Runtime rt;
  int seen = 0;
  // The lambda writes to a local by reference and the test reads it on the next lines, so
  // run_blocking must not return before the function has finished.
  Status done = rt.run_blocking([&seen] { seen = 5; });
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, 5);

  Result<std::string> value = rt.run_blocking([] { return std::string("ok"); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "ok");

  Result<int> passed = rt.run_blocking([]() -> Result<int> { return Error("its own"); });
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().text(), "its own");

  struct Case {
    const char* name;
    bool std_exception;
    std::string_view failure_text;
    const char* want;
  };
  // An empty failure text lets the exception's own words through, so the first row gives "disk
  // gone". A named text replaces them in the second row. The thrown 42 carries no text, so the
  // third row gets the general one.
  for (const Case& c : {Case{"exception text", true, {}, "disk gone"},
                        Case{"named failure", true, "the chunking task failed", "the chunking task failed"},
                        Case{"not a std::exception", false, {}, "background task failed"}}) {
    SCOPED_TRACE(c.name);
    Result<int> r = rt.run_blocking(
        [&c]() -> int {
          if (c.std_exception) throw std::runtime_error("disk gone");
          throw 42;
        },
        c.failure_text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(text::ascii_lower("Content-TYPE"), "content-type");
  // É is the two bytes C3 89. ascii_lower changes only the T between them, while to_lower also
  // turns each É into é, C3 A9.
  EXPECT_EQ(text::ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays É
  EXPECT_EQ(text::to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace sonvale
