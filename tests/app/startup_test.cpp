// The program as a whole: `sonvale --headless` started as a child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/bridge_client.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using testing::Child;

using Launch = testing::ReadyLine;

// Runs the built program with --headless as a child process in a temporary home and judges it from
// outside: by its ready line, its answers to requests, its exit code and the files it leaves. Each
// test waits for the ready line first, since it gives the port and token that a request needs and
// shows that the program is up before a signal or a second launch follows. Children given the same
// home share its data and settings, and the tests with two launches rest on that.
TEST(Startup, HeadlessServesThenEndsCleanlyOnSignals) {
  testing::TempHome home;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child app({SONVALE_BIN, "--headless"}, home.env());
    Launch l = testing::expect_ready(app);
    ASSERT_NE(l.port, 0);
    auto r = testing::ipc_request(l.port, l.token, "get_app_version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"0.9.0\"");
    app.signal(sig);
    EXPECT_EQ(app.wait(), 0);
  }
}

TEST(Startup, SecondLaunchEndsAtOnceAndLeavesTheFirstRunning) {
  testing::TempHome home;
  Child first({SONVALE_BIN, "--headless"}, home.env());
  Launch l = testing::expect_ready(first);
  Child second({SONVALE_BIN, "--headless"}, home.env());
  EXPECT_EQ(second.wait(), 0);
  // The second process has exited by now, so a ready line of its own would already be there to
  // read.
  EXPECT_FALSE(second.read_line(std::chrono::milliseconds(100)).has_value());
  auto r = testing::ipc_request(l.port, l.token, "get_app_version");
  EXPECT_EQ(r.status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// Every entry under `dir` with its modification time (and a file's size and
// a hash of its bytes).
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string& entry = out[e.path().string()];
    entry = std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    if (e.is_regular_file()) {
      const std::string bytes = testing::read_text(e.path());
      entry += " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

TEST(Startup, SecondLaunchLeavesTheLibraryUntouched) {
  testing::TempHome home;
  Child first({SONVALE_BIN, "--headless"}, home.env());
  testing::expect_ready(first);
  const auto data = home.home() / "Sonvale";
  ASSERT_TRUE(std::filesystem::exists(data / "sonvale.db"));
  // The first launch is still running, so the comparison below also needs it to write nothing in
  // this folder between the two snapshots.
  const auto before = snapshot(data);

  Child second({SONVALE_BIN, "--headless"}, home.env());
  EXPECT_EQ(second.wait(), 0);
  // Neither the database nor its one-time import's traces changed.
  EXPECT_EQ(snapshot(data), before);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// A free port below the range the system hands out for port 0, so that no
// other test's server can take it between the two launches.
uint16_t free_fixed_port() {
  // The start depends on the process id, so test processes running side by side mostly try
  // different ports: id 12345 begins at 22345, then tries 22352.
  for (uint16_t p = 20000 + static_cast<uint16_t>(::getpid() % 5000); p < 32000; p += 7) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding is enough to learn that the port is free; the socket is closed before the return, so
    // that the program can take the port itself.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return p;
  }
  return 0;
}

TEST(Startup, PortIsRememberedAndReusedWithANewToken) {
  testing::TempHome home;
  Launch a, b;
  {
    Child app({SONVALE_BIN, "--headless"}, home.env());
    a = testing::expect_ready(app);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(), 0);
  }
  EXPECT_EQ(testing::read_text(home.settings_dir() / "bridge-port"), std::to_string(a.port));

  const uint16_t fixed = free_fixed_port();
  ASSERT_NE(fixed, 0);
  // The file is rewritten while no instance runs, so the second launch can arrive at this port
  // only by reading it.
  testing::write_text(home.settings_dir() / "bridge-port", std::to_string(fixed));
  {
    Child app({SONVALE_BIN, "--headless"}, home.env());
    b = testing::expect_ready(app);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(), 0);
  }
  EXPECT_EQ(b.port, fixed);
  EXPECT_NE(a.token, b.token);
}

}  // namespace
}  // namespace sonvale
