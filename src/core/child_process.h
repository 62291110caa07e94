// Child processes that must not outlive the program: the local model
// runtime, the wiki servers.
//
// - A child is forked by one long-lived thread that its `Spawner` owns. The
//   child asks for a death signal (PR_SET_PDEATHSIG), which Linux sends when
//   the *thread* that forked it ends; pool threads come and go, so forking
//   from one of them would kill the child at a random later moment.
// - The child gets its own process group, so that stopping it reaches the
//   helpers it started (the runtime's model runners).
// - Standard input is /dev/null unless a pipe is asked for; every other
//   descriptor of the program is closed in the child.
// - `ChildProcess` owns the pid and the pipe ends. Dropping it kills the
//   group and reaps the child, so no zombie and no orphan is left behind.
//
// A Spawner may be used from any thread; a ChildProcess from one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace sonvale {

struct ChildSpec {
  enum class Stdio { Null, Pipe, Inherit };

  std::string program;             // an absolute path; PATH is not searched
  std::vector<std::string> args;   // after argv[0], which is `program`
  // The whole environment of the child, "NAME=value" each.
  std::vector<std::string> env;
  std::string working_dir;         // empty: the program's own
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  int death_signal = SIGTERM;
};

// The program's environment without the named variables and with `set`
// added (replacing variables of the same name), as ChildSpec::env wants it.
std::vector<std::string> child_environment(const std::vector<std::string>& drop,
                                           const std::map<std::string, std::string>& set);

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();  // kill_and_reap()

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  UniqueFd& stdin_fd() { return in_; }
  UniqueFd& stdout_fd() { return out_; }
  UniqueFd& stderr_fd() { return err_; }

  // Reaps the child when it has ended; false while it runs (and once reaped).
  bool exited();
  // Sends `sig` to the child's process group. False when it is already gone.
  bool signal(int sig);
  // Waits up to `timeout` for the child to end and reaps it; true when it did.
  bool wait_for(std::chrono::milliseconds timeout);
  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL
  // to the group; always reaps.
  void terminate(std::chrono::milliseconds grace);
  // SIGKILL to the group and reap.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd in_, out_, err_;
};

class Spawner {
 public:
  Spawner() = default;
  ~Spawner();  // ends the forking thread (children then get their death signal)
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts the child. The error is "{what failed}: {system text}" (pipe,
  // fork) or, when exec failed in the child, the system text of exec.
  Result<ChildProcess> spawn(const ChildSpec& spec);

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // started at the first spawn
};

}  // namespace sonvale
