// A Quillnest project on disk for the wiki navigator's tests: the markers,
// wiki pages, and the fake server (tests/support/fake_quillnest_server.mjs)
// as its launcher, with the fake's logs and control file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_home.h"

namespace sonvale::testing {

namespace fs = std::filesystem;

// Whether `node` is on PATH; the navigator's tests need it and fail without it.
inline bool node_on_path() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && dir[0] == '/' && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return true;
  return false;
}

// Gone for good: no process, and no zombie waiting to be reaped.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 ? false : line[close + 2] == 'X';
}

inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Until a killed child of ours has ended with all its threads, so that its
// parent can see it (a zombie leader may still wait for its other threads).
inline void wait_until_ended(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, state, threads;
    while (std::getline(status, line)) {
      if (line.starts_with("State:")) state = line;
      if (line.starts_with("Threads:")) threads = line;
    }
    if (!status.is_open() || (state.find('Z') != std::string::npos && threads == "Threads:\t1")) break;
    ::usleep(5000);
  }
  ::usleep(50000);
}

class QuillnestProject {
 public:
  explicit QuillnestProject(fs::path root) : root_(std::move(root)) {
    write_text(root_ / ".quillnest.json", "{}\n");
    fs::create_directories(root_ / "wiki");
    fs::create_directories(root_ / "scripts" / "quillnest");
    fs::copy_file(fs::path(SONVALE_SOURCE_DIR) / "tests/support/fake_quillnest_server.mjs", launcher(),
                  fs::copy_options::overwrite_existing);
    write_text(root_ / "mcp" / "server.js", "// the real server would live here\n");
  }

  const fs::path& root() const { return root_; }
  fs::path wiki() const { return root_ / "wiki"; }
  fs::path launcher() const { return root_ / "scripts" / "quillnest" / "launch-plugin.mjs"; }

  void page(const std::string& rel, const std::string& text) const { write_text(wiki() / rel, text); }
  // The fake's behaviour from its next message on.
  void control(const SortedJson& c) const { write_text(root_ / ".fake" / "control.json", c.dump()); }

  std::vector<std::string> received() const { return lines(".fake/received.log"); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& l : lines(".fake/pids.log")) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  }
  // What the last started server saw of its start: pid, argv, cwd, env.
  SortedJson start() const { return SortedJson::parse(read_text(root_ / ".fake" / "start.json")); }

 private:
  std::vector<std::string> lines(const char* rel) const {
    std::vector<std::string> out;
    std::ifstream f(root_ / rel);
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
  }
  fs::path root_;
};

}  // namespace sonvale::testing
