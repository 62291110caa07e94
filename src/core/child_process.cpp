#include "core/child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "core/fs_util.h"

extern char** environ;

namespace sonvale {

std::vector<std::string> child_environment(const std::vector<std::string>& drop,
                                           const std::map<std::string, std::string>& set) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    bool skip = set.count(name) > 0;
    for (const auto& d : drop) skip = skip || d == name;
    if (!skip) out.emplace_back(kv);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    kill_and_reap();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

bool ChildProcess::exited() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    return true;
  }
  return false;
}

bool ChildProcess::signal(int sig) {
  if (pid_ <= 0 || reaped_) return false;
  // The group first (the child's helpers), then the child itself in case it
  // left its group.
  bool group = ::kill(-pid_, sig) == 0;
  bool self = ::kill(pid_, sig) == 0;
  return group || self;
}

bool ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return true;
  if (reaped_) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (exited()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  if (!reaped_) {
    signal(SIGTERM);
    if (!wait_for(grace)) kill_and_reap();
  }
  // Helpers left in the group after the child itself ended.
  ::kill(-pid_, SIGKILL);
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  if (!reaped_) {
    signal(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

namespace {

struct Pipe {
  UniqueFd r, w;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + fs_util::errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls may run.
Result<ChildProcess> fork_exec(const ChildSpec& spec) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) return Error("open /dev/null: " + fs_util::errno_text(errno));
  std::optional<Pipe> in, out, err;
  auto want = [](ChildSpec::Stdio s, std::optional<Pipe>& p) -> Status {
    if (s != ChildSpec::Stdio::Pipe) return {};
    auto made = make_pipe();
    if (!made) return made.error();
    p = std::move(*made);
    return {};
  };
  SONVALE_TRY(want(spec.in, in));
  SONVALE_TRY(want(spec.out, out));
  SONVALE_TRY(want(spec.err, err));
  auto exec_report = make_pipe();  // carries errno when exec fails
  if (!exec_report) return exec_report.error();

  auto child_fd = [&](ChildSpec::Stdio s, std::optional<Pipe>& p, bool input) {
    if (s == ChildSpec::Stdio::Pipe) return input ? p->r.get() : p->w.get();
    if (s == ChildSpec::Stdio::Null) return devnull.get();
    return -1;  // inherit
  };
  const int fd_in = child_fd(spec.in, in, true);
  const int fd_out = child_fd(spec.out, out, false);
  const int fd_err = child_fd(spec.err, err, false);
  const int report_fd = exec_report->w.get();
  const pid_t parent = ::getpid();
  const char* wd = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return Error("fork: " + fs_util::errno_text(errno));
  if (pid == 0) {
    auto die = [report_fd]() {
      int e = errno;
      (void)!::write(report_fd, &e, sizeof e);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, spec.death_signal) != 0) die();
    // The program may have ended between fork and prctl.
    if (::getppid() != parent) ::_exit(127);
    if (fd_in >= 0 && ::dup2(fd_in, 0) < 0) die();
    if (fd_out >= 0 && ::dup2(fd_out, 1) < 0) die();
    if (fd_err >= 0 && ::dup2(fd_err, 2) < 0) die();
    // Keep the report pipe (close-on-exec) and drop every other descriptor.
    const int keep = report_fd;
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (wd != nullptr && ::chdir(wd) != 0) die();
    ::execve(argv[0], argv.data(), envp.data());
    die();
  }
  exec_report->w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_report->r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  auto take = [](std::optional<Pipe>& p, bool parent_reads) {
    if (!p) return UniqueFd();
    return parent_reads ? std::move(p->r) : std::move(p->w);
  };
  ChildProcess child(pid, take(in, false), take(out, true), take(err, true));
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    child.kill_and_reap();
    return Error(fs_util::errno_text(child_errno));
  }
  return child;
}

}  // namespace

Spawner::~Spawner() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Spawner::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

Result<ChildProcess> Spawner::spawn(const ChildSpec& spec) {
  std::packaged_task<Result<ChildProcess>()> task([&spec] { return fork_exec(spec); });
  auto fut = task.get_future();
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Error("spawn: the program is shutting down");
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    jobs_.push_back([&task] { task(); });
  }
  cv_.notify_one();
  return fut.get();
}

}  // namespace sonvale
