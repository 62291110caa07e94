/*
 * Starts programs with fork and exec from one dedicated thread and hands back owners that signal
 * and reap them. A caller queues a request under the launcher's mutex, wakes the thread through an
 * eventfd and sleeps until a result is stored. Between requests the thread drains the pipes whose
 * output is discarded. During a spawn, a close-on-exec report pipe tells the parent how exec went:
 * end of file means success, an errno value means failure. A stored wait status marks the pid as
 * given up, so later calls send it no signal.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <linux/close_range.h>

#include "core/fs_util.h"

namespace sonvale {

namespace {

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const int (&stdio)[3], const char* program, char* const* argv, char* const* envp,
                             const char* cwd, int report_fd, pid_t parent) {
  // Hands errno to the parent through the report pipe. errno is copied first because write may
  // change it, and _exit skips the exit handlers and stdio buffers inherited from the parent.
  auto fail = [report_fd]() {
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  };
  // The signal mask survives fork and exec, and the launcher's thread blocks every signal it can,
  // so without this the program would start with SIGTERM blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec (the program ignores SIGPIPE).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  if (::getppid() != parent) ::_exit(127);  // the launcher ended before the signal was armed
  // Out of the way of 0-2 first, so that no source is overwritten by a target.
  int high[3];
  for (int i = 0; i < 3; ++i)
    if ((high[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3)) < 0) fail();
  // dup2 leaves close-on-exec off on its copy, so 0-2 survive exec while the high duplicates
  // vanish.
  for (int i = 0; i < 3; ++i)
    if (::dup2(high[i], i) < 0) fail();
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The folder changes before exec, so a relative program path is resolved from the new folder.
  if (cwd != nullptr && ::chdir(cwd) != 0) fail();
  ::execve(program, argv, envp);
  fail();
  ::_exit(127);
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error(fs_util::errno_text(errno));
  return {};
}

struct Pipe {
  UniqueFd read, write;
};

// O_CLOEXEC is set in the same call that creates the pipe, leaving no gap in which a fork on
// another thread could pass the ends on to its program.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(fs_util::errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The result points into the strings of `v`, which must stay alive and unchanged while it is used.
// The closing null is the end mark that execve needs.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

// The child owned so far is killed and reaped first, or it would lose its only owner. The source
// is left with pid -1, so its destructor signals nothing.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

void ChildProcess::reap_ended() noexcept {
  // The zombie still holds the pid, so the group id cannot have been reused.
  ::kill(-pid_, SIGKILL);
  int st = 0;
  // The child has already ended, so this wait does not block; it repeats only when a signal
  // interrupts it.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
}

std::optional<int> ChildProcess::try_wait() {
  if (pid_ <= 0 || status_) return status_;
  // WNOWAIT only looks: the ended child stays a zombie, so reap_ended can still signal its group.
  // With WNOHANG a running child shows as si_pid 0.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    status_ = -1;  // not ours to wait for any more: never signal that pid again
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  reap_ended();
  return status_;
}

// Polls about every 2 ms. The status is asked before the clock, so a zero timeout still checks
// once; an object without a child uses up the whole timeout and returns none.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto st = try_wait()) return st;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    ::usleep(2000);
  }
}

// The pipe ends are closed even when the child was reaped before; the stored status then stops the
// call short of any signal.
void ChildProcess::kill() noexcept {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case it never became a group leader
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
}

// If the child ends within the grace period, try_wait has already killed the rest of its group,
// and the pipe ends stay open for the owner. Only the fallback closes them.
void ChildProcess::terminate(std::chrono::milliseconds grace) noexcept {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  if (!wait_for(grace)) kill();
}

std::optional<std::filesystem::path> find_on_path(std::string_view path, std::string_view name) {
  while (true) {
    // For "/usr/bin:bin::/opt" this tries /usr/bin, skips "bin" and the empty entry, then tries
    // /opt. Without a colon left, substr takes the whole rest and the loop ends after it.
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      auto st = fs_util::stat_path(candidate);
      if (st && S_ISREG(st->st_mode) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> child_environment(const std::vector<std::string>& drop,
                                           const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string name(kv.substr(0, kv.find('=')));
    // Inherited entries that `set` replaces are left out here, so no name appears twice through
    // it. A name in both `drop` and `set` ends up with the value from `set`.
    bool skip = set.count(name) > 0;
    for (const auto& d : drop) skip = skip || d == name;
    if (!skip) out.emplace_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

std::string ChildProcess::describe_status(int st) {
  // A wait status of 768 (3 * 256) gives "exit status: 3", and 9 gives "signal: 9 (Killed)". The
  // -1 that try_wait stores falls through to the last line.
  if (st >= 0 && WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (st >= 0 && WIFSIGNALED(st)) {
    const char* name = ::strsignal(WTERMSIG(st));
    return "signal: " + std::to_string(WTERMSIG(st)) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "unknown status";
}

ssize_t write_to_pipe(int fd, const void* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it here keeps it pending and
  // leaves other threads alone.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    // Take the signal this write raised for this thread before unblocking.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      // A zero timeout makes sigtimedwait collect the pending signal without ever blocking.
      const timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// ---- ChildLauncher ----

struct ChildLauncher::Request {
  // Borrowed from the caller, which stays inside spawn until `result` is set.
  const ChildSpec* spec = nullptr;
  std::optional<Result<ChildProcess>> result;
  std::condition_variable done;
};

ChildLauncher::~ChildLauncher() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // There is no eventfd until the first spawn, and then no thread to wake either.
  if (wake_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

void ChildLauncher::ensure_thread() {
  if (thread_.joinable()) return;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  wake_ = UniqueFd(fd);
  // The thread takes no signal meant for the process.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the signals are blocked before it starts and the
  // caller's mask is put back afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Result<ChildProcess> ChildLauncher::spawn(const ChildSpec& spec) {
  auto req = std::make_shared<Request>();
  req->spec = &spec;
  std::unique_lock lk(mu_);
  if (stopping_) return Error("the child launcher has stopped");
  try {
    ensure_thread();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  queue_.push_back(req);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  // Waiting releases the mutex, which the launcher's thread needs both to take the queue and to
  // store the result.
  req->done.wait(lk, [&] { return req->result.has_value(); });
  return std::move(*req->result);
}

void ChildLauncher::run() {
  std::vector<UniqueFd> drained;
  std::array<char, 8192> sink{};
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_.get(), POLLIN, 0});
    for (auto& fd : drained) fds.push_back({fd.get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) continue;
    // Reading resets the eventfd's counter; otherwise poll would keep returning at once. It
    // happens before the queue is taken, so a request added in between raises the counter again
    // and is not missed.
    uint64_t count;
    (void)!::read(wake_.get(), &count, sizeof count);

    std::deque<std::shared_ptr<Request>> work;
    bool stop;
    {
      // The queue is swapped out so that the forks run without the lock.
      std::lock_guard lk(mu_);
      work.swap(queue_);
      stop = stopping_;
    }
    // A child's error output is read until it ends or fails, and forgotten.
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        ssize_t n = ::read(fds[i].fd, sink.data(), sink.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        for (auto& fd : drained)
          if (fd.get() == fds[i].fd) fd.reset();
        break;
      }
    }
    std::erase_if(drained, [](const UniqueFd& fd) { return !fd; });
    for (auto& req : work) {
      Result<ChildProcess> r = Error("spawn failed");
      // An exception leaving this thread would end the whole program, so it becomes the caller's
      // error instead.
      try {
        r = spawn_here(*req->spec, drained);
      } catch (const std::exception& e) {
        r = Error(e.what());
      }
      std::lock_guard lk(mu_);
      req->result.emplace(std::move(r));
      req->done.notify_all();
    }
    // Tested after the work, so requests taken together with the stop are still answered and no
    // caller is left waiting.
    if (stop) return;
  }
}

Result<ChildProcess> ChildLauncher::spawn_here(const ChildSpec& spec, std::vector<UniqueFd>& drained) {
  // Everything that allocates is prepared before the fork: another thread may hold the heap's lock
  // at that moment, and the child could then wait for it forever.
  std::vector<std::string> argv_s{spec.program.string()};
  argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_s = spec.env;
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);
  std::string cwd = spec.cwd.string();

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return Error(fs_util::errno_text(errno));
  std::optional<Pipe> pipes[3];
  int child_fds[3];
  const ChildSpec::Stdio modes[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ChildSpec::Stdio::Null) {
      child_fds[i] = null_fd.get();
      continue;
    }
    auto p = make_pipe();
    if (!p) return p.error();
    pipes[i] = std::move(*p);
    child_fds[i] = i == 0 ? pipes[i]->read.get() : pipes[i]->write.get();
  }
  auto report = make_pipe();
  if (!report) return report.error();

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Error(fs_util::errno_text(errno));
  if (pid == 0)
    exec_child(child_fds, argv_s[0].c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
               report->write.get(), parent);

  ::setpgid(pid, pid);  // also done by the child; whichever runs first
  // From here `child` owns the process, so every early return below kills and reaps it.
  ChildProcess child;
  child.pid_ = pid;
  // The parent's copy of the write end must go, or the read below would never see end of file
  // after a successful exec.
  report->write.reset();
  for (auto& p : pipes)
    if (p) (&p == &pipes[0] ? p->read : p->write).reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return Error(fs_util::errno_text(err));  // `child` reaps it

  for (int i = 0; i < 3; ++i) {
    if (!pipes[i]) continue;
    UniqueFd& mine = i == 0 ? pipes[i]->write : pipes[i]->read;
    // Discarded streams are non-blocking whatever the spec says, because the drain loop reads
    // until EAGAIN and would otherwise stall the launcher's thread.
    if (spec.nonblocking || modes[i] == ChildSpec::Stdio::Discard) SONVALE_TRY(set_nonblocking(mine.get()));
    if (modes[i] == ChildSpec::Stdio::Discard)
      drained.push_back(std::move(mine));
    else if (i == 0)
      child.in_ = std::move(mine);
    else if (i == 1)
      child.out_ = std::move(mine);
    else
      child.err_ = std::move(mine);
  }
  return child;
}

}  // namespace sonvale
