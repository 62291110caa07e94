// A fake local model runtime for the engine's tests: a small Python program
// that accepts "serve", listens on OLLAMA_HOST and relays every connection
// byte for byte to a FakeHttpServer of the test, which scripts the answers
// (statuses, NDJSON in pieces with gaps, stalls, cut bodies). Each launch
// writes its argv, environment and standard input into the state folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonvale::testing {

struct FakeRuntimeOptions {
  bool never_listen = false;  // starts, but never opens its port
  bool ignore_sigterm = false;
};

// Writes the program (mode 0755) to `exe`. Its launches are recorded in
// `state_dir` (created).
void write_fake_runtime(const std::filesystem::path& exe, uint16_t upstream_port,
                        const std::filesystem::path& state_dir, FakeRuntimeOptions options = {});

struct FakeLaunch {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string stdin_target;  // where its standard input points
};
std::vector<FakeLaunch> fake_launches(const std::filesystem::path& state_dir);

// True while the process exists and is not a zombie.
bool process_alive(pid_t pid);
// Waits until the process is gone; false after the timeout.
bool wait_process_gone(pid_t pid, int timeout_ms);

}  // namespace sonvale::testing
