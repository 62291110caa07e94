// A child process for tests: started with its own environment, its standard
// output readable line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::testing {

class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // One line of standard output (without its newline), or none at EOF/timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  // The exit status (or 128 + signal), or none when still running after the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

}  // namespace sonvale::testing

namespace sonvale::testing {

// The first line of `sonvale` once it serves: "ready http://127.0.0.1:<port>/?token=<token>".
struct ReadyLine {
  uint16_t port = 0;
  std::string token;
};
// None when the line is missing or has another form.
std::optional<ReadyLine> parse_ready(const std::optional<std::string>& line);
// Reads the child's first line; a missing or odd line is a test failure and
// gives an empty ReadyLine.
ReadyLine expect_ready(Child& child);

}  // namespace sonvale::testing
