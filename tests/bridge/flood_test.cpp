// The program as a whole (`sonvale --headless` as a child process) against
// a flood of connections that never authenticate, with few descriptors left.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "support/bridge_client.h"
#include "support/process.h"
#include "support/raw_socket.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::Child;

// "Max open files  <soft>  <hard>  files" of a process.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// User and system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(DescriptorLimit, StartUpRaisesTheSoftLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  testing::TempHome home;
  // The child starts with a soft limit of 256, as a desktop session may give.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<Child> app;
  try {
    app.emplace(std::vector<std::string>{SONVALE_BIN, "--headless"}, home.env());
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &own);
  ASSERT_TRUE(app);
  testing::expect_ready(*app);
  auto [soft, hard] = open_files_limit(app->pid());
  EXPECT_NE(soft, "256");
  if (hard != "unlimited") EXPECT_EQ(soft, hard);
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

// `sonvale --headless` with the page's session open and, once `tighten` has
// run, only a handful of descriptors left: a flood of connections must run
// it out.
class ConnectionFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    app.emplace(std::vector<std::string>{SONVALE_BIN, "--headless"}, home.env());
    ready = testing::expect_ready(*app);
    ASSERT_NE(ready.port, 0);
    auth = {{"Authorization", "Bearer " + ready.token}};
    page.emplace(ready.port, "/bridge?window=main", auth);
    page->send_text(R"({"id":1,"cmd":"get_app_version"})");
    ASSERT_TRUE(page->read());
  }

  // (Only the soft limit, which the program raised at start-up and will not
  // raise again.)
  void tighten() {
    const size_t used = open_descriptors(app->pid());
    ASSERT_EQ(::prlimit(app->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    rlimit tight{used + 12, limit.rlim_max};
    ASSERT_EQ(::prlimit(app->pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  }

  // The page's session is served as before.
  void expect_page_served() {
    page->send_text(R"({"id":2,"cmd":"get_app_version"})");
    auto answer = page->read(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"id":2,"ok":"0.9.0"})");
  }

  void TearDown() override {
    if (!app) return;
    if (limit.rlim_max != 0) ::prlimit(app->pid(), RLIMIT_NOFILE, &limit, nullptr);
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(), 0);
  }

  testing::TempHome home;
  std::optional<Child> app;
  testing::ReadyLine ready;
  std::map<std::string, std::string> auth;
  std::optional<testing::WsClient> page;
  rlimit limit{};
};

TEST_F(ConnectionFlood, IdleStrangersOnAFewDescriptorsLeaveTheSessionServed) {
  // This process holds the flood's client ends.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 2048 && own.rlim_max >= 2048) {
    rlimit raised = own;
    raised.rlim_cur = 2048;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &own);
  const size_t flood = std::min<size_t>(1200, own.rlim_cur > 200 ? own.rlim_cur - 200 : 0);
  ASSERT_GE(flood, 300u) << "not enough descriptors for the flood";

  tighten();

  std::vector<testing::RawConn> idle;
  idle.reserve(flood);
  for (size_t i = 0; i < flood; ++i) {
    idle.emplace_back(ready.port);
    if (!idle.back().ok()) {
      idle.pop_back();
      break;
    }
  }
  EXPECT_GE(idle.size(), 300u);

  // An authenticated call on a new connection, queued behind the flood.
  auto call = std::async(std::launch::async, [&] {
    return testing::http_request(ready.port, "POST", "/ipc/get_app_version", auth, "{}");
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call was not served";
  auto reply = call.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "\"0.9.0\"");
  expect_page_served();

  // With the flood still open, the program does not spin: over two seconds
  // it uses well under one second of processor time (the accept loop that
  // retried EMFILE at once took more than a core).
  const double before = cpu_seconds(app->pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double used_cpu = cpu_seconds(app->pid()) - before;
  EXPECT_LT(used_cpu, 0.8) << used_cpu << " s of processor time while idle under the flood";

  idle.clear();
}

// Authenticated keep-alive connections left idle until the program has no
// descriptor left: the one idle longest gives way to each new connection,
// so a new call is served instead of waiting for an idle time-out.
TEST_F(ConnectionFlood, IdleAuthenticatedConnectionsOnAFewDescriptorsLeaveNewCallsServed) {
  tighten();

  const std::string host = "127.0.0.1:" + std::to_string(ready.port);
  const std::string call = "POST /ipc/get_app_version HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                           ready.token + "\r\nContent-Length: 2\r\n\r\n{}";
  // Three times as many as the descriptors left, each answered (within the
  // read's own time-out) and then kept open.
  std::vector<testing::RawConn> kept;
  for (int i = 0; i < 36; ++i) {
    kept.emplace_back(ready.port);
    ASSERT_TRUE(kept.back().ok() && kept.back().send(call)) << i;
    auto head = kept.back().read_head(std::chrono::seconds(20));
    ASSERT_TRUE(head) << "connection " << i << " was not served";
    EXPECT_EQ(testing::status_of(*head), 200);
    EXPECT_EQ(kept.back().read_body(7), "\"0.9.0\"");
  }
  auto fresh = std::async(std::launch::async, [&] {
    return testing::http_request(ready.port, "POST", "/ipc/get_app_version", auth, "{}");
  });
  ASSERT_EQ(fresh.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the new call was not served";
  EXPECT_EQ(fresh.get().body, "\"0.9.0\"");
  // The first ones made room; the page's session was never touched.
  EXPECT_TRUE(kept.front().closed_by_peer(std::chrono::seconds(10)));
  EXPECT_FALSE(kept.back().closed_by_peer(std::chrono::milliseconds(50)));
  expect_page_served();
}

}  // namespace
}  // namespace sonvale
