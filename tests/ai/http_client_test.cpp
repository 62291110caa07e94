/*
 * Runs the HTTP client against fake servers on loopback and checks its URL helpers on plain
 * strings. Most transfer tests follow one path: enqueue the server's answers, fill a Request,
 * build a Transfer from it, call start(), then read status, headers and body. The requests
 * recorded by the server show what really went over the wire. When start() or a read returns
 * false, failure() holds the reason, and its kind tells a time limit from an interrupt.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "ai_test_util.h"
#include "core/http_client.h"

namespace sonvale::http {
namespace {

using sonvale::ai::testutil::ScopedEnv;
using sonvale::testing::FakeHttpServer;
using sonvale::testing::FakeResponse;
using namespace std::chrono_literals;

TEST(HttpClient, TextsForLogsAndErrors) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(418), "418 I'm a teapot");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");

  EXPECT_EQ(redact_url("https://user:pw@api.example.com:8443/v1/x?key=secret#frag"), "https://api.example.com:8443/v1/x");
  // An @ after the first slash belongs to the path, so p@x stays; user info is cut only from the
  // part before the path.
  EXPECT_EQ(redact_url("http://h/p@x?y"), "http://h/p@x");
  // Text that does not parse as a URL still loses what follows the question mark, so a key in a
  // malformed address stays out of the logs.
  EXPECT_EQ(redact_url("not a url?key=1"), "not a url");

  Request req;
  req.method = "POST";
  req.url = "https://k:v@h/x?key=1";
  req.headers = {{"Authorization", "Bearer sk-secret", true}, {"anthropic-version", "2023-06-01", false}};
  // The transfer is not started: describe() works from the request alone.
  Transfer t(req);
  EXPECT_EQ(t.describe(), "POST https://h/x\nAuthorization: <redacted>\nanthropic-version: 2023-06-01");
}

TEST(HttpClient, ReadsHeadAndBody) {
  FakeHttpServer server;
  // The body comes in two pieces, so read_to_end has to go on after "ab" to give "abcd".
  server.enqueue(FakeResponse::stream({"ab", "cd"}, 10ms, "text/plain").with_header("X-Thing", "v"));
  Request req;
  req.url = server.url("/p?q=1");
  Transfer t(req);
  ASSERT_TRUE(t.start());
  EXPECT_EQ(t.status(), 200);
  EXPECT_EQ(t.header("x-thing"), "v");
  EXPECT_EQ(t.header("Content-Type"), "text/plain");
  std::string body;
  EXPECT_TRUE(t.read_to_end(body));
  EXPECT_EQ(body, "abcd");
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/p?q=1");
}

TEST(HttpClient, Redirects) {
  struct Case {
    const char* name;
    int status;
    const char* method;
    bool cross_origin;
    RedirectRule rule;
    bool followed;
    const char* method_after;
    bool body_after;
    bool key_after;
  };
  // 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat method and body.
  // The key survives a hop to the same origin and is dropped on a hop elsewhere.
  const Case cases[] = {
      {"303 elsewhere", 303, "POST", true, follow_redirects(), true, "GET", false, false},
      {"307 elsewhere keeps the method", 307, "POST", true, follow_redirects(), true, "POST", true, false},
      {"302 on the same origin keeps the key", 302, "POST", false, follow_redirects(), true, "GET", false, true},
      {"308 same origin only", 308, "POST", false, same_origin_redirects(), true, "POST", true, true},
      {"refused elsewhere", 307, "POST", true, same_origin_redirects(), false, "", false, false},
      {"never", 301, "GET", false, no_redirects(), false, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer first, second;
    // The two servers differ in port, which is enough to make them different origins. On the same
    // origin both answers queue on first, so the redirect must be enqueued before the 200.
    FakeHttpServer& target = c.cross_origin ? second : first;
    first.enqueue(FakeResponse::text(c.status, "moved").with_header("Location", target.url("/there")));
    target.enqueue(FakeResponse::text(200, "arrived"));
    Request req;
    req.method = c.method;
    req.url = first.url("/here");
    req.headers = {{"Authorization", "Bearer k", true}, {"X-Plain", "1", false}, {"Content-Type", "text/plain"}};
    if (std::string(c.method) == "POST") req.body = "payload";
    req.redirects = c.rule;
    Transfer t(req);
    ASSERT_TRUE(t.start());
    std::string body;
    t.read_to_end(body);
    if (!c.followed) {
      // A redirect that is not followed is no failure: start() succeeds and the 3xx itself is the
      // answer.
      EXPECT_EQ(t.status(), c.status);
      EXPECT_TRUE(second.requests().empty());
      continue;
    }
    EXPECT_EQ(t.status(), 200);
    EXPECT_EQ(body, "arrived");
    EXPECT_EQ(t.effective_url(), target.url("/there"));
    auto reqs = target.requests();
    ASSERT_FALSE(reqs.empty());
    // On the same origin the list also holds the request for /here, so the redirected one is the
    // last.
    const auto& r = reqs.back();
    EXPECT_EQ(r.target, "/there");
    EXPECT_EQ(r.method, c.method_after);
    EXPECT_EQ(r.body, c.body_after ? "payload" : "");
    EXPECT_EQ(r.header("authorization").has_value(), c.key_after);
    EXPECT_EQ(r.header("x-plain"), "1");
  }
}

TEST(HttpClient, TimeLimitsAndInterrupt) {
  {
    FakeHttpServer server;
    server.enqueue(FakeResponse::no_answer());
    Request req;
    req.url = server.url();
    req.timeout = 200ms;
    Transfer t(req);
    // The server takes the request but sends nothing, so the limit strikes while start() waits for
    // the response head.
    EXPECT_FALSE(t.start());
    ASSERT_TRUE(t.failure());
    EXPECT_EQ(t.failure()->kind, Failure::Kind::TimedOut);
  }
  {
    sonvale::testing::HangingListener hang;
    Request req;
    req.url = hang.url();
    // The connect limit has to end this one, long before the 10s overall limit; both report
    // TimedOut.
    req.connect_timeout = 200ms;
    req.timeout = 10s;  // a guard, should the kernel ever complete the connection
    Transfer t(req);
    EXPECT_FALSE(t.start());
    ASSERT_TRUE(t.failure());
    EXPECT_EQ(t.failure()->kind, Failure::Kind::TimedOut);
  }
  {
    FakeHttpServer server;
    server.enqueue(FakeResponse::stream({"x"}).then(FakeResponse::Ending::Stall));
    std::atomic<bool> stop{false};
    Request req;
    req.url = server.url();
    // The callback reads stop by reference, so stop is declared before the transfer and outlives
    // it.
    Transfer t(req, [&] { return stop.load(); });
    ASSERT_TRUE(t.start());
    std::string chunk;
    ASSERT_TRUE(t.next_chunk(chunk));
    EXPECT_EQ(chunk, "x");
    stop = true;
    // The server has stalled after "x", so without the callback this read would have nothing to
    // return.
    EXPECT_FALSE(t.next_chunk(chunk));
    ASSERT_TRUE(t.failure());
    EXPECT_EQ(t.failure()->kind, Failure::Kind::Interrupted);
  }
}

// A proxy set in the environment must not see loopback traffic.
TEST(HttpClient, LoopbackBypassesProxies) {
  // Nothing listens on this port, so a request sent through the proxy would fail in start().
  const std::string dead = "http://127.0.0.1:" + std::to_string(sonvale::testing::closed_port());
  ScopedEnv p1("http_proxy", dead.c_str());
  ScopedEnv p2("HTTP_PROXY", dead.c_str());
  ScopedEnv p3("ALL_PROXY", dead.c_str());
  // With no exemption list in the environment, a pass has to come from the client's own loopback
  // rule.
  ScopedEnv p4("NO_PROXY", nullptr);
  ScopedEnv p5("no_proxy", nullptr);
  FakeHttpServer server;
  server.enqueue(FakeResponse::text(200, "direct"));
  Request req;
  req.url = server.url();
  Transfer t(req);
  ASSERT_TRUE(t.start()) << t.failure()->message;
  std::string body;
  t.read_to_end(body);
  EXPECT_EQ(body, "direct");
}

TEST(HttpClient, UrlParts) {
  // Scheme and host come back in lower case, and 443 is filled in from the scheme.
  auto p = parse_url("HTTPS://Example.COM/x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, 443);
  auto v6 = parse_url("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  EXPECT_FALSE(parse_url("no url"));
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"128.0.0.1", "localhost.example.com", "10.0.0.1", "::2", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

}  // namespace
}  // namespace sonvale::http
