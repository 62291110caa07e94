// What the settings tests share: a credential store in memory, and
// small helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/secrets.h"

namespace sonvale::testing {

// A credential store in memory whose operations can be made to fail.
class MemoryStore final : public secrets::SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    if (fail_get) return Error("store: get refused");
    auto it = items.find(key);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status set(const std::string& key, const std::string& value) override {
    if (fail_set_after == 0) return Error("store: locked");
    if (fail_set_after > 0) --fail_set_after;
    items[key] = value;
    return {};
  }
  Status remove(const std::string& key) override {
    if (fail_remove) return Error("store: remove refused");
    items.erase(key);
    return {};
  }
  Result<std::vector<std::string>> list() override {
    if (fail_list) return Error("store: list refused");
    std::vector<std::string> out;
    for (const auto& [k, v] : items) out.push_back(k);
    return out;
  }
  std::string_view kind() const override { return "memory"; }

  std::map<std::string, std::string> items;
  int fail_set_after = -1;  // number of sets that succeed before one fails; -1: never fails
  bool fail_get = false;
  bool fail_remove = false;
  bool fail_list = false;
};

// The value of a result that must have one (a failed expectation otherwise).
template <class T>
T ok(Result<T> r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? std::move(r).value() : T{};
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace sonvale::testing
