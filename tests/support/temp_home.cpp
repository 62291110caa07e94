/*
 * Makes a throwaway folder tree, points the process environment into it and undoes both on
 * destruction. The constructor creates the folders before it publishes their paths, set()
 * remembers what each variable held, and the destructor restores those values before it deletes
 * the tree.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace sonvale::testing {

namespace fs = std::filesystem;

TempHome::TempHome() {
  // The runtime folder holds the program's sockets, and a socket's path has
  // at most 107 bytes: under a TMPDIR too long to leave room for their names
  // the home is made in /tmp.
  constexpr size_t kLongestRuntimeDir = 64;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
  // The suffix has 24 characters, so a base of up to 40 is kept and one of 41 falls back to /tmp.
  if (base.size() + std::string_view("/sonvale-test-XXXXXX/run").size() > kLongestRuntimeDir) base = "/tmp";
  std::string tmpl = base + "/sonvale-test-XXXXXX";
  // mkdtemp replaces the Xs in place, so tmpl is the real path only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(home());
  fs::create_directories(runtime_dir());
  fs::permissions(runtime_dir(), fs::perms::owner_all);
  fs::create_directories(tmp());
  set("HOME", home().string());
  set("XDG_DATA_HOME", data_home().string());
  set("XDG_CONFIG_HOME", (home() / ".config").string());
  set("XDG_RUNTIME_DIR", runtime_dir().string());
  set("TMPDIR", tmp().string());
}

TempHome::~TempHome() {
  for (auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // The error_code form does not throw on a failed removal; an exception leaving a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::set(const char* name, const std::string& value) {
  // Only the first change saves the old value; a second would record this object's own path as the
  // one to restore.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name, value.c_str(), 1);
}

// Repeats the variables set by the constructor, so a change to one list belongs in the other too.
std::map<std::string, std::string> TempHome::env() const {
  return {{"HOME", home().string()},
          {"XDG_DATA_HOME", data_home().string()},
          {"XDG_CONFIG_HOME", (home() / ".config").string()},
          {"XDG_RUNTIME_DIR", runtime_dir().string()},
          {"TMPDIR", tmp().string()}};
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace sonvale::testing
