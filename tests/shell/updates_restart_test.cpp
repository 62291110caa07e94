// The restart after an update, seen from outside: a copy of the real program
// in a temporary folder installs a signed bundle from the fake service and
// becomes the new program in the same process, which gets the bridge's port
// back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.h"
#include "support/bridge_client.h"
#include "support/fake_http_server.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/update_fixtures.h"

namespace sonvale::testing {
namespace {

namespace fs = std::filesystem;

// Sends one request and waits (up to `limit`) for the server to close the
// connection without answering. True when it did.
bool closed_without_answer(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string got;
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  while (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return closed && got.empty();
}

TEST(UpdatesRestart, TheNewProgramTakesOverTheProcessAndThePort) {
  TempHome home;
  FakeHttpServer service;
  TestSigner signer;
  const fs::path dir = home.root() / "opt" / "sonvale";
  const fs::path exe = dir / "sonvale";
  fs::create_directories(dir);
  fs::copy_file(SONVALE_BIN, exe);

  // The "new version" says who it is and which process it runs in, then
  // hands over to the real program with the same arguments.
  const std::string script =
      version_script("0.9.1", "echo \"restarted $$ $* $SONVALE_RESTART_MARK\"\nexec '" + std::string(SONVALE_BIN) + "' \"$@\"\n");
  const std::string bundle = make_bundle({{"sonvale", script}});
  const std::string doc = Json{{"version", "0.9.1"},
                               {"url", service.url("/bundle.tar.gz")},
                               {"signature", signer.sign_release(bundle, "0.9.1")}}
                              .dump();
  service.set_handler([&](const RecordedRequest& r) {
    if (r.target.starts_with("/v1/updates/linux/") && r.target.ends_with("/0.9.0"))
      return FakeResponse::json(200, doc);
    if (r.target == "/bundle.tar.gz") return FakeResponse::text(200, bundle, "application/gzip");
    return FakeResponse::text(404, "");
  });

  auto env = home.env();
  env["SONVALE_API_BASE"] = service.url("/");
  env["SONVALE_UPDATE_PUBKEY"] = signer.public_key();
  env["SONVALE_DEVICE_TOKEN"] = "device-token";
  env["SONVALE_RESTART_MARK"] = "kept";
  Child app({exe.string(), "--headless"}, env);
  ReadyLine first = expect_ready(app);
  ASSERT_NE(first.port, 0);

  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer " + first.token}};
  auto check = http_request(first.port, "POST", "/ipc/updates_check", auth, "{}");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.body, R"({"available":true,"version":"0.9.1"})");

  // The install never answers: the process becomes the new program, and the
  // old one's connections close with it.
  const std::string install = "POST /ipc/updates_install HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first.port) +
                              "\r\nAuthorization: Bearer " + first.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_TRUE(closed_without_answer(first.port, install, std::chrono::seconds(30)));

  auto line = app.read_line();
  ASSERT_TRUE(line);
  // The same process, arguments and environment.
  EXPECT_EQ(*line, "restarted " + std::to_string(app.pid()) + " --headless kept");
  ReadyLine second = expect_ready(app);
  EXPECT_EQ(second.port, first.port);
  EXPECT_NE(second.token, first.token);
  EXPECT_EQ(read_text(exe), script);
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  // The new program answers on the same origin, with its own token.
  auto version = http_request(second.port, "POST", "/ipc/get_app_version",
                              {{"Authorization", "Bearer " + second.token}}, "{}");
  EXPECT_EQ(version.status, 200);
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0);
}

}  // namespace
}  // namespace sonvale::testing
