// The program as a whole: `sonvale --headless` started as a child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "support/bridge_client.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using testing::Child;

using Launch = testing::ReadyLine;

TEST(Startup, HeadlessServesThenEndsCleanlyOnSignals) {
  testing::TempHome home;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child app({SONVALE_BIN, "--headless"}, home.env());
    Launch l = testing::expect_ready(app);
    ASSERT_NE(l.port, 0);
    auto r = testing::http_request(l.port, "POST", "/ipc/get_app_version", {{"Authorization", "Bearer " + l.token}}, "{}");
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
  EXPECT_FALSE(second.read_line(std::chrono::milliseconds(100)).has_value());
  auto r = testing::http_request(l.port, "POST", "/ipc/get_app_version", {{"Authorization", "Bearer " + l.token}}, "{}");
  EXPECT_EQ(r.status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

// A free port below the range the system hands out for port 0, so that no
// other test's server can take it between the two launches.
uint16_t free_fixed_port() {
  for (uint16_t p = 20000 + static_cast<uint16_t>(::getpid() % 5000); p < 32000; p += 7) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
