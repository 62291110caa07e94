// Child processes: what they get, and that none outlives its owner.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/child_process.h"

namespace sonvale {
namespace {

using namespace std::chrono_literals;

// No process and no zombie.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'X';
}

// Not running any more (a zombie of another parent counts: it is not ours to reap).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

bool wait_ended(pid_t pid) {
  for (int i = 0; i < 500 && !ended(pid); ++i) std::this_thread::sleep_for(10ms);
  return ended(pid);
}

// Everything the child writes to its standard output.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
  spec.out = ChildSpec::Stdio::Pipe;
  return spec;
}

TEST(ChildProcess, GetsItsOwnEnvironmentFolderAndNothingElse) {
  ChildLauncher launcher;
  auto spec = shell("env | sort; pwd; ls /proc/self/fd | wc -l");
  spec.cwd = "/usr";
  auto child = launcher.spawn(spec);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  // Descriptors: 0-2, and the one `ls` itself opens.
  EXPECT_EQ(read_all(child->out()), "ONLY=this\nPATH=/usr/bin:/bin\nPWD=/usr\n/usr\n4\n");
  auto st = child->wait_for(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ChildProcess::describe_status(*st), "exit status: 0");
}

TEST(ChildProcess, FailuresToStartAreTheSystemsText) {
  ChildLauncher launcher;
  ChildSpec missing;
  missing.program = "/nonexistent/program";
  auto r = launcher.spawn(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No such file or directory");

  auto bad_cwd = shell("true");
  bad_cwd.cwd = "/nonexistent";
  r = launcher.spawn(bad_cwd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

TEST(ChildProcess, DroppingKillsTheWholeGroupAndReaps) {
  ChildLauncher launcher;
  auto child = launcher.spawn(shell("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(child.has_value());
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    pollfd p{child->out().get(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 20000), 0);
    if (::read(child->out().get(), &c, 1) == 1) line += c;
  }
  const pid_t grandchild = std::stoi(line);
  const pid_t pid = child->pid();
  *child = ChildProcess();
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(wait_ended(grandchild));
}

TEST(ChildProcess, AnEndedChildIsReapedOnceAndNeverSignalled) {
  ChildLauncher launcher;
  auto child = launcher.spawn(shell("exit 7"));
  ASSERT_TRUE(child.has_value());
  auto st = child->wait_for(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ChildProcess::describe_status(*st), "exit status: 7");
  EXPECT_TRUE(gone(child->pid()));
  EXPECT_EQ(child->try_wait(), st);

  auto killed = launcher.spawn(shell("kill -9 $$"));
  ASSERT_TRUE(killed.has_value());
  st = killed->wait_for(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ChildProcess::describe_status(*st).rfind("signal: 9", 0), 0u);
}

TEST(ChildProcess, ChildrenDieWithTheLauncherNotWithTheThreadThatAsked) {
  auto launcher = std::make_unique<ChildLauncher>();
  std::optional<ChildProcess> child;
  // Asked for from a thread that ends at once, as pool threads do.
  std::thread([&] {
    auto r = launcher->spawn(shell("exec sleep 60"));
    ASSERT_TRUE(r.has_value());
    child.emplace(std::move(*r));
  }).join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(child->try_wait().has_value()) << "killed when the asking thread ended";

  launcher.reset();  // its thread ends: the death signal fires
  auto st = child->wait_for(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL);
}

TEST(ChildProcess, DiscardedErrorOutputNeverBlocksTheChild) {
  ChildLauncher launcher;
  auto spec = shell("head -c 1048576 /dev/zero >&2; echo done");
  spec.err = ChildSpec::Stdio::Discard;
  auto child = launcher.spawn(spec);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(read_all(child->out()), "done\n");
}

TEST(ChildProcess, WritingToAClosedPipeIsAnErrorNotASignal) {
  ChildLauncher launcher;
  auto spec = shell("exit 0");
  spec.in = ChildSpec::Stdio::Pipe;
  auto child = launcher.spawn(spec);
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait_for(20s).has_value());
  const char byte = 'x';
  EXPECT_EQ(write_to_pipe(child->in().get(), &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace sonvale
