// Tests that need a service the test command starts for them (the private
// PulseAudio server, the private Secret Service, Xvfb). Under scripts/test.sh
// (SONVALE_REQUIRE_TEST_SERVICES=1) a missing service fails the test: a run
// must not go green because a server died or never came up. Run by hand
// without that variable, the test skips instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace sonvale::testing {

inline bool test_services_required() {
  const char* v = std::getenv("SONVALE_REQUIRE_TEST_SERVICES");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace sonvale::testing

// Ends the test when `available` is false: a failure under the test command,
// a skip otherwise. For test bodies and SetUp.
#define SONVALE_REQUIRE_SERVICE(available, what)                                                         \
  do {                                                                                                   \
    if (!(available)) {                                                                                  \
      if (::sonvale::testing::test_services_required()) FAIL() << what << " (the test command starts it)"; \
      GTEST_SKIP() << what;                                                                              \
    }                                                                                                    \
  } while (0)
