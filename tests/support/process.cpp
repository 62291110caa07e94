/*
 * Runs a program under a test's control: the constructor spawns it with a merged environment and a
 * pipe on its standard output, read_line cuts that pipe into lines, and wait polls for the exit
 * status. The status is kept once collected, because a child can be reaped only once and the
 * destructor uses it to decide whether to kill and reap. parse_ready and expect_ready build on
 * read_line to get the port and token from the first line.
 */
#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sonvale::testing {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_overrides) {
    // An empty override removes the inherited variable, so a child cannot be given one that is set
    // but empty.
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  // The pointers refer into env_strings, which must not grow after this: a reallocation would
  // leave them dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child, while the dup2 copy on descriptor 1
  // survives the exec. The parent closes its own write end after the spawn, or reading would never
  // reach EOF.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned child inherits the signal mask; the empty one lets signal() reach it even when the
  // calling thread blocks that signal.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn failed");
  }
  out_fd_ = fds[0];
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

void Child::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace sonvale::testing

namespace sonvale::testing {

std::optional<ReadyLine> parse_ready(const std::optional<std::string>& line) {
  static const std::regex re(R"(^ready http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$)");
  std::smatch m;
  if (!line || !std::regex_match(*line, m, re)) return std::nullopt;
  return ReadyLine{static_cast<uint16_t>(std::stoi(m[1])), m[2]};
}

}  // namespace sonvale::testing

namespace sonvale::testing {

ReadyLine expect_ready(Child& child) {
  auto line = child.read_line();
  auto r = parse_ready(line);
  if (!r) ADD_FAILURE() << "unexpected first line: " << line.value_or("<none>");
  // ADD_FAILURE does not stop the test, so the caller carries on with port 0 and an empty token.
  return r.value_or(ReadyLine{});
}

}  // namespace sonvale::testing
