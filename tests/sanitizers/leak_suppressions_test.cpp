// The sanitizer run's leak set-up, scripts/sanitizer-env.sh with
// tests/sanitizers/lsan.supp: a leak made by our own code fails the process;
// a leak made inside a third-party library named there (GIO here) does not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

struct LeakCase {
  const char* mode;  // lsan_probe's argument
  bool fails;
  std::vector<std::string> shown;
};

TEST(LeakSuppressions, OurLeaksFailThirdPartyLeaksNamedInTheListDoNot) {
  const LeakCase cases[] = {
      {"own", true, {"Direct leak of 41 byte(s) in 1 object(s)", "leak_in_our_frame"}},
      // The suppression's count and bytes: the leak was found and let pass,
      // rather than never seen.
      {"library", false, {"Suppressions used:", "10 libgio-2.0.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The options exactly as the test command sets them for the tests that
    // use GIO (the slow unwinder: GIO's frames have no frame pointers), with
    // the suppressions used listed at exit.
    sonvale::testing::Child probe(
        {"/bin/bash", "-c",
         "source \"$1\" && ASAN_OPTIONS=\"$ASAN_OPTIONS:fast_unwind_on_malloc=0\" "
         "LSAN_OPTIONS=\"$LSAN_OPTIONS:print_suppressions=1\" exec \"$2\" \"$3\" 2>&1",
         "probe",
         SONVALE_SOURCE_DIR "/scripts/sanitizer-env.sh", SONVALE_LSAN_PROBE, c.mode},
        {});
    std::string out;
    while (auto line = probe.read_line()) out += *line + "\n";
    const auto status = probe.wait();
    ASSERT_TRUE(status.has_value()) << out;
    EXPECT_EQ(*status != 0, c.fails) << "exit status " << *status << "\n" << out;
    for (const auto& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
}

}  // namespace
