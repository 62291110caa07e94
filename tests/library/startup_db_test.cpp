// Start-up when the library database cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

TEST(StartupDb, UnopenableDatabaseEndsWith101) {
  testing::TempHome home;
  std::filesystem::create_directories(home.home() / "Sonvale" / "sonvale.db");
  // Standard error joins standard output, which the child helper reads.
  testing::Child app({"/bin/sh", "-c", "exec \"$0\" --headless 2>&1", SONVALE_BIN}, home.env());
  auto line = app.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("open DB: ", 0), 0u) << *line;
  EXPECT_EQ(app.wait(), 101);
}

}  // namespace
}  // namespace sonvale
