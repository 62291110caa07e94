// For test programs whose code may reach the credential store (the cloud
// device token falls back to it): registers a gtest environment that keeps
// the whole program in a fresh home with the file back end, so that no test
// ever reads the user's keyring or settings folder. Use once per program:
//   SONVALE_ISOLATE_CREDENTIAL_STORE();
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/temp_home.h"

namespace sonvale::testing {

class IsolatedStoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("SONVALE_SECRET_STORE", "file", 1);
    home_ = std::make_unique<TempHome>();
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempHome> home_;
};

}  // namespace sonvale::testing

#define SONVALE_ISOLATE_CREDENTIAL_STORE()                                                      \
  [[maybe_unused]] static ::testing::Environment* const sonvale_isolated_store_env_ =           \
      ::testing::AddGlobalTestEnvironment(new ::sonvale::testing::IsolatedStoreEnvironment())
