// The program as a whole: `sonvale --headless` started as a child process.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/bridge_client.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using testing::Child;

struct Launch {
  uint16_t port = 0;
  std::string token;
};

Launch expect_ready(Child& child) {
  auto line = child.read_line();
  EXPECT_TRUE(line.has_value());
  std::smatch m;
  static const std::regex re(R"(^ready http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32})$)");
  if (!line || !std::regex_match(*line, m, re)) {
    ADD_FAILURE() << "unexpected first line: " << line.value_or("<none>");
    return {};
  }
  return {static_cast<uint16_t>(std::stoi(m[1])), m[2]};
}

TEST(Startup, HeadlessServesThenEndsCleanlyOnSignals) {
  testing::TempHome home;
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Child app({SONVALE_BIN, "--headless"}, home.env());
    Launch l = expect_ready(app);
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
  Launch l = expect_ready(first);
  Child second({SONVALE_BIN, "--headless"}, home.env());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_FALSE(second.read_line(std::chrono::milliseconds(100)).has_value());
  auto r = testing::http_request(l.port, "POST", "/ipc/get_app_version", {{"Authorization", "Bearer " + l.token}}, "{}");
  EXPECT_EQ(r.status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

TEST(Startup, PortIsReusedAndTokenIsNew) {
  testing::TempHome home;
  Launch a, b;
  {
    Child app({SONVALE_BIN, "--headless"}, home.env());
    a = expect_ready(app);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(), 0);
  }
  {
    Child app({SONVALE_BIN, "--headless"}, home.env());
    b = expect_ready(app);
    app.signal(SIGTERM);
    ASSERT_EQ(app.wait(), 0);
  }
  EXPECT_EQ(a.port, b.port);
  EXPECT_NE(a.token, b.token);
  EXPECT_EQ(testing::read_text(home.settings_dir() / "bridge-port"), std::to_string(a.port));
}

}  // namespace
}  // namespace sonvale
