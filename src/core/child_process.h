// Child processes that never outlive their owner.
//
// - `ChildLauncher` starts children from one long-lived thread of its own.
//   Each child is marked to receive SIGKILL when that thread ends
//   (PR_SET_PDEATHSIG is bound to the thread that forks, not to the process,
//   and the runtime's pool threads do end when idle). The same thread drains
//   and discards the standard error of the children started with
//   `Stdio::Discard`. The thread starts with the first `spawn`; the launcher
//   must outlive the children it started, or they are killed with it.
// - `ChildProcess` owns one running child: its pipes, and the duty to kill
//   and reap it. Dropping it sends SIGKILL to the child's whole process group
//   (a launcher script's own children included) and waits for the child, so
//   no zombie is left. A child that was already reaped is never signalled
//   again: its pid may belong to someone else by then.
// - The child gets exactly the environment it is given, an empty signal mask
//   and default signal handlers, and none of the parent's other descriptors.
//
// Every call may be made from any thread; one `ChildProcess` is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace sonvale {

struct ChildSpec {
  enum class Stdio {
    Null,     // /dev/null
    Pipe,     // a pipe the parent reads or writes
    Discard,  // a pipe the launcher drains and throws away
  };

  std::filesystem::path program;  // run as given: no search of PATH
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::filesystem::path cwd;      // empty: the parent's
  std::vector<std::string> env;   // "NAME=value", the whole environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // The parent's ends of the pipes are non-blocking (for poll-driven I/O).
  bool nonblocking = true;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { kill(); }
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }
  // The parent's pipe ends (empty unless the stream was `Stdio::Pipe`).
  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }
  UniqueFd& err() { return err_; }

  // The wait status once the child has ended (it is then reaped, and the
  // rest of its process group killed); none while it runs.
  std::optional<int> try_wait();
  // Waits up to `timeout` for the child to end.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  // Kills the process group and reaps the child; harmless when done before.
  void kill() noexcept;
  // SIGTERM to the process group, up to `grace` for the child to end, then
  // `kill`. For children that end their own helpers when asked nicely.
  void terminate(std::chrono::milliseconds grace) noexcept;

  // "exit status: 3", "signal: 9 (Killed)".
  static std::string describe_status(int wait_status);

 private:
  friend class ChildLauncher;
  // Kills what is left of the group while the ended child still holds its
  // pid (not yet reaped), then reaps it.
  void reap_ended() noexcept;

  pid_t pid_ = -1;
  std::optional<int> status_;
  UniqueFd in_;
  UniqueFd out_;
  UniqueFd err_;
};

// The program's environment without the named variables and with `set`
// added (replacing variables of the same name), as ChildSpec::env wants it.
std::vector<std::string> child_environment(const std::vector<std::string>& drop,
                                           const std::map<std::string, std::string>& set);

// The first regular, executable file named `name` in the folders of `path`
// (a PATH value). Relative entries are skipped: they would make the answer
// depend on the folder the program happens to run in.
std::optional<std::filesystem::path> find_on_path(std::string_view path, std::string_view name);

// write(2) on a pipe that never raises SIGPIPE (a closed reader gives EPIPE),
// whatever the process does with that signal.
ssize_t write_to_pipe(int fd, const void* data, size_t size);

class ChildLauncher {
 public:
  ChildLauncher() = default;
  ~ChildLauncher();  // ends the thread; children still running are killed
  ChildLauncher(const ChildLauncher&) = delete;
  ChildLauncher& operator=(const ChildLauncher&) = delete;

  // Starts the child on the launcher's thread and waits for the exec. A
  // failure (no such program, no permission, a bad working folder) is the
  // system's error text.
  Result<ChildProcess> spawn(const ChildSpec& spec);

 private:
  struct Request;
  void run();
  // Forks and execs; on the launcher's thread only.
  static Result<ChildProcess> spawn_here(const ChildSpec& spec, std::vector<UniqueFd>& drained);
  void ensure_thread();  // with mu_ held

  std::mutex mu_;
  std::deque<std::shared_ptr<Request>> queue_;
  UniqueFd wake_;  // eventfd
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sonvale
