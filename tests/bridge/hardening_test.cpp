// The bridge under attack: messages nested deep, links swapped in the
// recordings folder while files are served, large ranges, repeated headers,
// and connections that never authenticate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "bridge/local_file_route.h"
#include "bridge/server.h"
#include "core/app.h"
#include "core/router.h"
#include "support/bridge_client.h"
#include "support/raw_socket.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::http_request;
using testing::RawConn;
using testing::WsClient;

// The path part of an /asset address, without its "/asset/".
std::string encoded(const fs::path& p) { return testing::asset_url(p.string()).substr(7); }

class Hardening : public ::testing::Test {
 protected:
  explicit Hardening(BridgeOptions opt = {}) : router(app) {
    router.add("echo_args", Mode::Task, {}, [](CommandContext& c) -> Result<Json> { return c.call.args; });
    router.add("ping", Mode::Task, {}, [](CommandContext&) -> Result<Json> { return Json("pong"); });
    fs::create_directories(rec());
    opt.asset_scope = rec();
    opt.max_body = 1 << 20;
    server = std::make_unique<BridgeServer>(app, router, opt);
    port = server->start();
    auth = {{"Authorization", "Bearer " + server->token()}};
  }
  ~Hardening() override { server->stop(); }

  fs::path rec() const { return home.home() / "Sonvale/Recordings"; }
  std::string asset(const fs::path& p) const { return "/asset/" + encoded(p); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string bearer() const { return "Authorization: Bearer " + server->token() + "\r\n"; }

  testing::TempHome home;
  App app;
  Router router;
  std::unique_ptr<BridgeServer> server;
  uint16_t port = 0;
  std::map<std::string, std::string> auth;
};

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

Json next_json(WsClient& ws) {
  auto m = ws.read();
  if (!m) return Json("<no message>");
  return Json::parse(*m);
}

// ---- 1. JSON nested deeper than the limit ----

TEST_F(Hardening, DeeplyNestedMessagesAreRefusedAndTheProgramGoesOn) {
  const std::string deep = nested(53000);  // ~106 KB, as in the report
  const std::string refused = "invalid message: JSON nested deeper than 256 levels";
  WsClient ws(port, "/bridge?window=main", auth);
  // Answered with the call's id where the message's head gives it.
  const std::pair<std::string, Json> messages[] = {
      {R"({"id":1,"cmd":"ping","args":{"x":)" + deep + "}}", 1},
      {R"({"id":)" + deep + R"(,"cmd":"ping"})", nullptr},
      {R"({"emit":"global-record-toggle","payload":)" + deep + "}", nullptr},
  };
  for (const auto& [msg, id] : messages) {
    ws.send_text(msg);
    Json m = next_json(ws);
    EXPECT_EQ(m["id"], id) << m.dump().substr(0, 200);
    EXPECT_EQ(m["err"], refused);
  }
  // A raw-body call whose header is nested that deep.
  const std::string head = R"({"id":2,"cmd":"ping","headers":)" + deep + "}";
  std::string frame;
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((head.size() >> (8 * i)) & 0xFF);
  ws.send_binary(frame + head + "body");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":2,"err":")" + refused + "\"}");

  // Up to the limit is a message like any other: the message object, its
  // args object and 254 arrays make 256 levels.
  const std::string at_limit = nested(254);
  ws.send_text(R"({"id":3,"cmd":"echo_args","args":{"x":)" + at_limit + "}}");
  Json ok = next_json(ws);
  EXPECT_EQ(ok["id"], 3);
  EXPECT_EQ(ok["ok"]["x"].dump(), at_limit);
  ws.send_text(R"({"id":4,"cmd":"echo_args","args":{"x":)" + nested(255) + "}}");
  EXPECT_EQ(next_json(ws)["err"], refused);

  ws.send_text(R"({"id":5,"cmd":"ping"})");
  EXPECT_EQ(next_json(ws).dump(), R"({"id":5,"ok":"pong"})");

  // The same through /ipc, whatever the command.
  for (const char* cmd : {"ping", "echo_args", "save_config"}) {
    auto r = http_request(port, "POST", std::string("/ipc/") + cmd, auth, R"({"config":)" + deep + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "\"JSON nested deeper than 256 levels\"");
  }
  EXPECT_EQ(http_request(port, "POST", "/ipc/ping", auth, "{}").body, "\"pong\"");
}

// ---- smaller mends: repeated Host or Origin, NUL in a path ----

TEST_F(Hardening, RepeatedHostOrOriginIsABadRequest) {
  const std::string origin = "Origin: http://" + host() + "\r\n";
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"host twice", "GET / HTTP/1.1\r\n" + h + h + "\r\n", 400},
      {"foreign host second", "GET / HTTP/1.1\r\n" + h + "Host: evil.example\r\n\r\n", 400},
      {"origin twice", "POST /ipc/ping HTTP/1.1\r\n" + h + bearer() + origin + origin + "Content-Length: 2\r\n\r\n{}", 400},
      {"foreign origin second",
       "POST /ipc/ping HTTP/1.1\r\n" + h + bearer() + origin + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"upgrade with host twice",
       "GET /bridge HTTP/1.1\r\n" + h + h + bearer() +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
           "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       400},
      {"one of each", "POST /ipc/ping HTTP/1.1\r\n" + h + bearer() + origin + "Content-Length: 2\r\n\r\n{}", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.request));
    auto head = conn.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(testing::status_of(*head), c.status) << *head;
  }
}

TEST_F(Hardening, AssetPathWithANulIsRefused) {
  testing::write_text(rec() / "a.wav", "RIFF");
  testing::write_text(rec() / "a.wav.txt", "other");
  EXPECT_EQ(http_request(port, "GET", asset(rec() / "a.wav"), auth).status, 200);
  for (const std::string& target : {asset(rec() / "a.wav") + "%00.txt", asset(rec() / "a.wav") + "%00",
                                    "/asset/%00" + encoded(rec() / "a.wav")}) {
    SCOPED_TRACE(target);
    auto r = http_request(port, "GET", target, auth);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad path");
  }
}

// ---- 3. ranges, streamed in pieces ----

TEST_F(Hardening, RangesAcrossPiecesAndTheirEdges) {
  // Three pieces of 256 KiB and a few bytes.
  std::string bytes(3 * 256 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : bytes) c = static_cast<char>(rng());
  {
    std::ofstream f(rec() / "big.wav", std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string url = asset(rec() / "big.wav");
  const std::string size = std::to_string(bytes.size());

  auto whole = http_request(port, "GET", url, auth);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], size);
  EXPECT_TRUE(whole.body == bytes);

  struct Case {
    std::string range;
    int status;
    uint64_t first, last;
  };
  const uint64_t n = bytes.size();
  const Case cases[] = {
      {"bytes=0-", 206, 0, n - 1},
      {"bytes=262143-262144", 206, 262143, 262144},
      {"bytes=100-600000", 206, 100, 600000},
      {"bytes=-17", 206, n - 17, n - 1},
      {"bytes=-99999999", 206, 0, n - 1},
      {"bytes=786000-99999999", 206, 786000, n - 1},
      {"bytes=" + std::to_string(n - 1) + "-", 206, n - 1, n - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto h = auth;
    h["Range"] = c.range;
    auto r = http_request(port, "GET", url, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-range"],
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + size);
    EXPECT_TRUE(r.body == bytes.substr(c.first, c.last - c.first + 1)) << r.body.size();
  }
  // Nothing selected: 416 with the size.
  for (const std::string& range : {std::string("bytes=-0"), "bytes=" + size + "-", std::string("bytes=9-3"),
                                   std::string("bytes=99999999-")}) {
    SCOPED_TRACE(range);
    auto h = auth;
    h["Range"] = range;
    auto r = http_request(port, "GET", url, h);
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers["content-range"], "bytes */" + size);
  }
  // Forms that are not one plain range: the whole file.
  for (const char* range : {"bytes=0-1,5-6", "bytes=+1-2", "bytes= 1-2", "bytes=1", "items=0-1", "bytes=-+5",
                            "bytes=--5", "bytes=99999999999999999999999-"}) {
    SCOPED_TRACE(range);
    auto h = auth;
    h["Range"] = range;
    auto r = http_request(port, "GET", url, h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), bytes.size());
  }
  // HEAD: the length, no body; an empty file: no body either.
  {
    RawConn conn(port);
    ASSERT_TRUE(conn.send("HEAD " + url + " HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() + "\r\n"));
    auto head = conn.read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(testing::status_of(*head), 200);
    EXPECT_EQ(testing::header_of(*head, "Content-Length"), size);
    EXPECT_FALSE(conn.read_some(65536, std::chrono::milliseconds(300)));  // no body follows
  }
  testing::write_text(rec() / "empty.wav", "");
  auto empty = http_request(port, "GET", asset(rec() / "empty.wav"), auth);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");

  // Keep-alive: two answers on one connection, the second after a streamed body.
  RawConn conn(port);
  const std::string req = "GET " + url + " HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() + "Range: bytes=10-300009\r\n\r\n";
  ASSERT_TRUE(conn.send(req + req));
  for (int i = 0; i < 2; ++i) {
    auto h = conn.read_head();
    ASSERT_TRUE(h);
    EXPECT_EQ(testing::status_of(*h), 206);
    EXPECT_TRUE(conn.read_body(300000) == bytes.substr(10, 300000));
  }
}

// The peak resident memory of this process since `reset_peak` (VmHWM): a
// measure of what was allocated and touched, not of how long anything took.
uint64_t status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.starts_with(want)) return std::stoull(line.substr(want.size()));
  return 0;
}
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

TEST_F(Hardening, LargeRangesKeepMemoryBoundedAndOtherCallsServed) {
  // A 1 GiB recording (sparse: it takes no disk).
  constexpr uint64_t kSize = 1ull << 30;
  const fs::path big = rec() / "two-hours.wav";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    ::close(fd);
  }
  const std::string request = "GET " + asset(big) + " HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() +
                              "Range: bytes=0-\r\n\r\n";
  // Warm up the paths once, then measure from here.
  EXPECT_EQ(http_request(port, "POST", "/ipc/ping", auth, "{}").status, 200);
  const bool reset = reset_peak();
  const uint64_t base_kib = reset ? status_kib("VmRSS") : status_kib("VmHWM");

  // Three media elements ask for the whole file at once; none reads yet.
  std::vector<RawConn> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back(port);
    ASSERT_TRUE(readers.back().send(request));
    auto head = readers.back().read_head();
    ASSERT_TRUE(head);
    EXPECT_EQ(testing::status_of(*head), 206);
    EXPECT_EQ(testing::header_of(*head, "Content-Length"), std::to_string(kSize));
    EXPECT_EQ(testing::header_of(*head, "Content-Range"), "bytes 0-1073741823/1073741824");
  }
  // With every answer held up by its reader, other calls are served.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(http_request(port, "POST", "/ipc/ping", auth, "{}").body, "\"pong\"");
  WsClient ws(port, "/bridge?window=main", auth);
  ws.send_text(R"({"id":1,"cmd":"ping"})");
  EXPECT_EQ(next_json(ws)["ok"], "pong");

  // Two read to the end at the same time; the third leaves half-way.
  auto whole = [](RawConn& c) { return c.drain_body(kSize, std::chrono::minutes(5)); };
  auto a = std::async(std::launch::async, whole, std::ref(readers[0]));
  auto b = std::async(std::launch::async, whole, std::ref(readers[1]));
  EXPECT_EQ(readers[2].drain_body(kSize / 2, std::chrono::minutes(5)), kSize / 2);
  readers.pop_back();
  EXPECT_EQ(a.get(), kSize);
  EXPECT_EQ(b.get(), kSize);

  const uint64_t peak_kib = status_kib("VmHWM");
  const uint64_t grew_mib = peak_kib > base_kib ? (peak_kib - base_kib) / 1024 : 0;
  std::cout << "[memory] 2.5 GiB served from three 1 GiB ranges: resident peak grew by " << grew_mib << " MiB\n";
  // Before the mend each answer held its whole range: 3 GiB here.
  EXPECT_LT(grew_mib, 96u) << "peak " << peak_kib / 1024 << " MiB, base " << base_kib / 1024 << " MiB"
                           << (reset ? "" : " (peak not reset)");
  EXPECT_EQ(http_request(port, "POST", "/ipc/ping", auth, "{}").body, "\"pong\"");
}

// ---- 2. the symlink race ----

// Swaps `target` between a regular file that says "inside" and a link to a
// file outside the scope, each swap one atomic rename, until stopped.
class Swapper {
 public:
  Swapper(fs::path target, fs::path outside) : target_(std::move(target)), outside_(std::move(outside)) {
    testing::write_text(target_, "inside");
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }
  uint64_t swaps() const { return swaps_.load(); }

 private:
  void run() {
    const fs::path link = target_.parent_path() / ".swap-link";
    const fs::path file = target_.parent_path() / ".swap-file";
    while (!stop_) {
      ::unlink(link.c_str());
      if (::symlink(outside_.c_str(), link.c_str()) == 0) ::rename(link.c_str(), target_.c_str());
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, "inside", 6);
        ::close(fd);
        ::rename(file.c_str(), target_.c_str());
      }
      ++swaps_;
    }
  }
  fs::path target_, outside_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> swaps_{0};
  std::thread thread_;
};

TEST_F(Hardening, SymlinkSwappedWhileServingNeverEscapes) {
  const fs::path secret = home.home() / "secret.txt";
  testing::write_text(secret, "SECRET outside the recordings folder");
  const fs::path target = rec() / "swap.wav";
  std::atomic<int> escapes{0}, served{0}, refused{0};
  {
    Swapper swapper(target, secret);
    const std::string url = asset(target);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          auto r = http_request(port, "GET", url, auth);
          if (r.body.find("SECRET") != std::string::npos) ++escapes;
          if (r.status == 200) ++served;
          if (r.status == 403 || r.status == 404) ++refused;
        }
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_GT(swapper.swaps(), 0u);
  }
  EXPECT_EQ(escapes.load(), 0);
  EXPECT_GT(served.load(), 0);
  std::cout << "[swap] 4000 requests: " << served << " served inside, " << refused << " refused, " << escapes
            << " escapes\n";
}

// The same race against the opening itself, through openat2 and through the
// walk that stands in for it on kernels without it.
TEST_F(Hardening, OpenBeneathNeverFollowsASwappedLink) {
  const fs::path secret = home.home() / "secret.txt";
  testing::write_text(secret, "SECRET");
  for (auto how : {bridge::OpenBeneath::Auto, bridge::OpenBeneath::Walk}) {
    SCOPED_TRACE(how == bridge::OpenBeneath::Auto ? "openat2" : "walk");
    int scope = ::open(rec().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(scope, 0);
    int escapes = 0, opened = 0;
    {
      Swapper swapper(rec() / "swap.wav", secret);
      for (int i = 0; i < 20000; ++i) {
        UniqueFd fd = bridge::open_beneath(scope, "swap.wav", how);
        if (!fd) continue;
        ++opened;
        char buf[16] = {};
        if (::pread(fd.get(), buf, sizeof buf - 1, 0) > 0 && std::string(buf).find("SECRET") != std::string::npos)
          ++escapes;
      }
    }
    ::close(scope);
    EXPECT_EQ(escapes, 0);
    EXPECT_GT(opened, 0);
  }
}

TEST_F(Hardening, OpenBeneathRefusesLinksAndEscapes) {
  testing::write_text(rec() / "sub/a.wav", "a");
  testing::write_text(home.home() / "out/b.wav", "b");
  fs::create_directory_symlink(home.home() / "out", rec() / "linked-dir");
  fs::create_directory_symlink(rec() / "sub", rec() / "inner-dir-link");
  fs::create_symlink(rec() / "sub/a.wav", rec() / "inner-file-link.wav");
  ::mkfifo((rec() / "pipe.wav").c_str(), 0600);
  int scope = ::open(rec().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(scope, 0);
  struct Case {
    const char* rel;
    int err;  // 0: opens
  };
  const Case cases[] = {
      {"sub/a.wav", 0},
      {"pipe.wav", 0},  // opens without blocking (and is then no regular file)
      {"linked-dir/b.wav", ELOOP},
      {"inner-dir-link/a.wav", ELOOP},
      {"inner-file-link.wav", ELOOP},
      {"../out/b.wav", EXDEV},
      {"sub/../../out/b.wav", EXDEV},
      {"missing.wav", ENOENT},
      {"sub/a.wav/x", ENOTDIR},
  };
  for (auto how : {bridge::OpenBeneath::Auto, bridge::OpenBeneath::Walk}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.rel) + (how == bridge::OpenBeneath::Auto ? " openat2" : " walk"));
      errno = 0;
      UniqueFd fd = bridge::open_beneath(scope, c.rel, how);
      if (c.err == 0) {
        EXPECT_TRUE(fd) << std::strerror(errno);
      } else {
        EXPECT_FALSE(fd);
        EXPECT_EQ(errno, c.err) << std::strerror(errno);
      }
    }
    EXPECT_FALSE(bridge::open_beneath(scope, rec() / "sub/a.wav", how));  // absolute
  }
  ::close(scope);
  // Through the route: links are refused, whether they point out or in.
  for (const char* name : {"linked-dir/b.wav", "inner-dir-link/a.wav", "inner-file-link.wav"})
    EXPECT_EQ(http_request(port, "GET", asset(rec() / name), auth).status, 403) << name;
  EXPECT_EQ(http_request(port, "GET", asset(rec() / "pipe.wav"), auth).status, 404);
  EXPECT_EQ(http_request(port, "GET", asset(rec() / "sub/a.wav"), auth).body, "a");
}

// ---- 4. connections that never authenticate ----

BridgeOptions few_strangers(std::chrono::milliseconds head_timeout) {
  BridgeOptions o;
  o.max_unauthenticated = 8;
  o.head_timeout = head_timeout;
  return o;
}

// Few strangers, each with all the time in the world for its head: only the
// cap can end them.
class Strangers : public Hardening {
 protected:
  Strangers() : Hardening(few_strangers(std::chrono::seconds(60))) {}
};

// Heads must come within half a second.
class SlowHeads : public Hardening {
 protected:
  SlowHeads() : Hardening(few_strangers(std::chrono::milliseconds(500))) {}
};

// Few connections, strangers or not.
class FewConnections : public Hardening {
 protected:
  static BridgeOptions few() {
    BridgeOptions o;
    o.max_connections = 8;
    return o;
  }
  FewConnections() : Hardening(few()) {}
};

TEST_F(Strangers, TheOldestIdleOnesGiveWayAndAuthenticatedCallsAreServed) {
  std::vector<RawConn> idle;
  for (int i = 0; i < 40; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().ok());
  }
  // An authenticated call on a new connection, and the page's session.
  EXPECT_EQ(http_request(port, "POST", "/ipc/ping", auth, "{}").body, "\"pong\"");
  WsClient ws(port, "/bridge?window=main", auth);
  ws.send_text(R"({"id":1,"cmd":"ping"})");
  EXPECT_EQ(next_json(ws)["ok"], "pong");
  // The oldest were pushed out (their head time-out is a minute away); the
  // newest are still there.
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(idle[i].closed_by_peer(std::chrono::seconds(10))) << i;
  EXPECT_FALSE(idle.back().closed_by_peer(std::chrono::milliseconds(200)));
}

TEST_F(SlowHeads, AHeadThatDoesNotComeInTimeEndsTheConnection) {
  RawConn slow(port);
  ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));  // never finished
  EXPECT_TRUE(slow.closed_by_peer(std::chrono::seconds(10)));

  // An authenticated connection keeps the long idle time between requests.
  RawConn kept(port);
  const std::string req = "POST /ipc/ping HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() + "Content-Length: 2\r\n\r\n{}";
  ASSERT_TRUE(kept.send(req));
  auto h = kept.read_head();
  ASSERT_TRUE(h);
  EXPECT_EQ(kept.read_body(6), "\"pong\"");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // three head time-outs
  ASSERT_TRUE(kept.send(req));
  h = kept.read_head();
  ASSERT_TRUE(h);
  EXPECT_EQ(testing::status_of(*h), 200);
}

TEST_F(Strangers, AStrangersBodyIsNeverRead) {
  // A body announced and never sent: the refusal comes at once, and the
  // connection closes. Past the size limit it is refused as too large.
  struct Case {
    const char* length;
    int status;
  };
  for (const Case& c : {Case{"900000", 401}, Case{"60000000", 413}}) {
    SCOPED_TRACE(c.length);
    RawConn conn(port);
    ASSERT_TRUE(conn.send("POST /ipc/ping HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + c.length + "\r\n\r\n"));
    auto h = conn.read_head();
    ASSERT_TRUE(h);
    EXPECT_EQ(testing::status_of(*h), c.status);
    EXPECT_EQ(testing::header_of(*h, "Connection"), "close");
    EXPECT_TRUE(conn.closed_by_peer(std::chrono::seconds(10)));
  }
}

// ---- 5. connections that authenticate and then sit idle ----

TEST_F(FewConnections, TheLongestIdleGivesWayAndANewCallIsServed) {
  // The page's session, open before them all.
  WsClient page(port, "/bridge?window=main", auth);
  page.send_text(R"({"id":1,"cmd":"ping"})");
  ASSERT_EQ(next_json(page)["ok"], "pong");
  const std::string ping = "POST /ipc/ping HTTP/1.1\r\nHost: " + host() + "\r\n" + bearer() + "Content-Length: 2\r\n\r\n{}";
  // Twelve keep-alive connections, each served once and then left idle.
  std::vector<RawConn> kept;
  for (int i = 0; i < 12; ++i) {
    kept.emplace_back(port);
    ASSERT_TRUE(kept.back().send(ping)) << i;
    auto head = kept.back().read_head();
    ASSERT_TRUE(head) << i;
    EXPECT_EQ(kept.back().read_body(6), "\"pong\"");
  }
  // A new call is answered at once, not when an idle time-out frees a place
  // (the watchdog only keeps a failure from hanging the run).
  auto call = std::async(std::launch::async, [&] { return http_request(port, "POST", "/ipc/ping", auth, "{}"); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the new call was not served";
  EXPECT_EQ(call.get().body, "\"pong\"");
  // The five that waited longest went, one for each connection past the
  // cap, the newest are still there, and so is the page's session.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(kept[i].closed_by_peer(std::chrono::seconds(10))) << i;
  for (int i = 5; i < 12; ++i) EXPECT_FALSE(kept[i].closed_by_peer(std::chrono::milliseconds(50))) << i;
  ASSERT_TRUE(kept.back().send(ping));
  auto head = kept.back().read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(testing::status_of(*head), 200);
  page.send_text(R"({"id":2,"cmd":"ping"})");
  EXPECT_EQ(next_json(page).dump(), R"({"id":2,"ok":"pong"})");
}

}  // namespace
}  // namespace sonvale
