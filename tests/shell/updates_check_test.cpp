// `updates_check` and `updates_get_status` against a fake update service.
#include <gtest/gtest.h>

#include "updates_fixture.h"

namespace sonvale::testing {
namespace {

using UpdateCheck = UpdatesTest;

// Takes one successful check from request to stored state. The release document's `pub_date` comes
// back as `publishedAt`, while its download address and signature are left out of the answer. The
// found version must also be held by the manager as the pending update.
TEST_F(UpdateCheck, AsksTheEndpointWithTheBearerToken) {
  start();
  server.enqueue(FakeResponse::json(200, release("0.9.1", "bundle").dump()));
  auto r = call("updates_check");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(),
            R"({"available":true,"version":"0.9.1","notes":"Better things","publishedAt":"2026-12-01T10:00:00Z"})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, kCheckPath);
  EXPECT_EQ(reqs[0].header("authorization"), std::string("Bearer ") + kToken);
  ASSERT_TRUE(manager->pending());
  EXPECT_EQ(manager->pending()->version, "0.9.1");
}

TEST_F(UpdateCheck, AnswersWhatTheServiceSays) {
  start();
  struct Case {
    const char* what;
    FakeResponse response;
    std::string want;  // the answer's JSON, or "error"
  };
  // Builds a 1.0.0 release with the given `pub_date` and no notes, so the expected answers also
  // show that absent notes are omitted rather than sent as null or an empty text. A number such as
  // 12 drops `publishedAt` without failing the check.
  auto with_pub = [&](Json pub) {
    Json d = release("1.0.0", "b");
    d["pub_date"] = std::move(pub);
    d.erase("notes");
    return d.dump();
  };
  // Here the address and signature sit under a platform key instead of at the top level. The
  // signature "x" is a mere placeholder and the case still expects an available update, so a check
  // reports a release without verifying its signature.
  Json platforms = {{"version", "1.2.0"},
                    {"pub_date", "yesterday"},
                    {"platforms",
                     {{"linux-aarch64", {{"url", server.url("/a")}, {"signature", "a"}}},
                      {"linux-x86_64", {{"url", server.url("/x")}, {"signature", "x"}}}}}};
  // With only the linux-aarch64 entry left, 1.2.0 is still newer than 0.9.0, yet the expected
  // result is an error rather than `"available":false`.
  Json other_platform = platforms;
  other_platform["platforms"].erase("linux-x86_64");
  Json http_download = release("1.0.0", "b", "http://downloads.example.test/b.tar.gz");
  const std::string failed = "error";
  // The running version is 0.9.0, so 0.10.0 must count as newer: parts compare as numbers, whereas
  // a text comparison would put "0.10.0" first because '1' sorts before '9'. Equal and older
  // versions are ordinary "none" answers, but a version that cannot be parsed is a failure.
  const std::vector<Case> cases = {
      {"204", FakeResponse::text(204, ""), R"({"available":false})"},
      {"newer", FakeResponse::json(200, release("0.10.0", "b").dump()),
       R"({"available":true,"version":"0.10.0","notes":"Better things","publishedAt":"2026-12-01T10:00:00Z"})"},
      {"the same", FakeResponse::json(200, release("0.9.0", "b").dump()), R"({"available":false})"},
      {"older", FakeResponse::json(200, release("0.8.7", "b").dump()), R"({"available":false})"},
      {"platforms", FakeResponse::json(200, platforms.dump()),
       R"({"available":true,"version":"1.2.0","publishedAt":"yesterday"})"},
      {"pub_date not a text", FakeResponse::json(200, with_pub(12)), R"({"available":true,"version":"1.0.0"})"},
      {"pub_date kept as sent", FakeResponse::json(200, with_pub("2026-12-01T10:00:00.5+01:00")),
       R"({"available":true,"version":"1.0.0","publishedAt":"2026-12-01T10:00:00.5+01:00"})"},
      {"platforms without linux-x86_64", FakeResponse::json(200, other_platform.dump()), failed},
      {"a download over plain http", FakeResponse::json(200, http_download.dump()), failed},
      {"500", FakeResponse::text(500, "oops"), failed},
      {"503", FakeResponse::text(503, ""), failed},
      {"401", FakeResponse::text(401, ""), failed},
      {"not JSON", FakeResponse::text(200, "<html>"), failed},
      {"unreadable version", FakeResponse::json(200, release("latest", "b").dump()), failed},
      {"a cut body", FakeResponse::json(200, R"({"version":"1.0.0",)").then(FakeResponse::Ending::Close), failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One response is queued per check, and the same manager serves the whole table. An update
    // left pending by an earlier row must therefore not influence the answer to a later one.
    server.enqueue(c.response);
    auto r = call("updates_check");
    if (c.want == failed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Could not check for updates. Try again.");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->dump(), c.want);
    }
  }
}

// Walks one manager through the pending states in order: 0.9.1 is found, a 502 leaves it in place,
// 0.9.2 replaces it, and a 204 removes it. Each step relies on the state left by the one before,
// so the steps cannot be reordered.
TEST_F(UpdateCheck, PendingUpdateIsReplacedClearedOrKept) {
  start();
  server.enqueue(FakeResponse::json(200, release("0.9.1", "b").dump()));
  ASSERT_TRUE(call("updates_check"));
  server.enqueue(FakeResponse::text(502, ""));
  EXPECT_FALSE(call("updates_check"));
  ASSERT_TRUE(manager->pending());  // a failed check leaves it
  server.enqueue(FakeResponse::json(200, release("0.9.2", "b").dump()));
  ASSERT_TRUE(call("updates_check"));
  EXPECT_EQ(manager->pending()->version, "0.9.2");
  server.enqueue(FakeResponse::text(204, ""));
  ASSERT_TRUE(call("updates_check"));
  EXPECT_FALSE(manager->pending());  // none found clears it
}

TEST_F(UpdateCheck, FollowsTenRedirectsButNotEleven) {
  start();
  // Ten redirects need eleven requests: ten answered with 302 and one with the document. The
  // eleven-hop run also stops at eleven requests, all of them redirects, so its queued 200 is
  // never fetched. That run comes last so the leftover response cannot reach another check.
  for (int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    // For ten hops, i = 0 to 8 point to /hop/1 to /hop/9, and i = 9 points back to the check's
    // path, where the document is served.
    for (int i = 0; i < hops; ++i)
      server.enqueue(FakeResponse::text(302, "").with_header(
          "Location", i + 1 < hops ? server.url("/hop/" + std::to_string(i + 1)) : server.url(kCheckPath)));
    server.enqueue(FakeResponse::json(200, release("0.9.1", "b").dump()));
    // The server's request list keeps growing across both runs, so each run counts from its own
    // starting size.
    const size_t before = server.requests().size();
    auto r = call("updates_check");
    if (hops == 10) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(server.requests().size() - before, 11u);
      // The token stays on the service's own origin through every hop.
      EXPECT_EQ(server.requests().back().header("authorization"), std::string("Bearer ") + kToken);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Could not check for updates. Try again.");
      EXPECT_EQ(server.requests().size() - before, 11u);  // the eleventh redirect was not followed
    }
  }
}

TEST_F(UpdateCheck, RedirectToPlainHttpElsewhereIsNotFollowed) {
  start();
  server.enqueue(FakeResponse::text(302, "").with_header("Location", "http://updates.example.test/doc"));
  auto r = call("updates_check");
  ASSERT_FALSE(r);
  // The single recorded request is the original check; the redirect ends in an error instead of a
  // retry.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UpdateCheck, SendsNothingWithoutAUsableTokenOrOverPlainHttp) {
  struct Case {
    const char* what;
    std::optional<std::string> token;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt, ""},
      {"a blank token", std::string("   "), ""},
      {"a token with a line break", std::string("abc\nX-Evil: 1"), ""},
      {"a plain-http service elsewhere", std::string(kToken), "http://updates.example.test/"},
  };
  // `start()` is not called here: each row needs its own manager, built after the environment
  // holds that row's token. The scoped variable overrides the fixture's token and is restored at
  // the end of the iteration. An empty `base` keeps the loopback endpoint from `params()`, so
  // those rows fail because of the token alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv token_env("SONVALE_DEVICE_TOKEN", c.token);
    UpdatesManager m = [&] {
      auto p = params();
      if (!c.base.empty()) p.endpoint = updates::build_endpoint(c.base.c_str(), "https://unused.test");
      return UpdatesManager(std::move(p));
    }();
    // Calls the manager directly rather than through the router, because the fixture's `manager`
    // is never set in this test.
    auto r = m.check(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Could not check for updates. Try again.");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheck, CutsLongNotesInsideATwoByteCharacter) {
  start();
  Json doc = release("0.9.1", "b");
  // The two-byte character occupies bytes 16384 and 16385, so a cut at 16384 bytes would keep its
  // first half only. The answer must step back to the 16383 bytes before it, leaving whole
  // characters.
  const std::string head(16383, 'n');
  doc["notes"] = head + "\xC3\xA9 and more";
  server.enqueue(FakeResponse::json(200, doc.dump()));
  auto r = call("updates_check");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["notes"].get<std::string>(), head);
  EXPECT_EQ(manager->pending()->notes, doc["notes"].get<std::string>());  // kept whole
}

TEST_F(UpdateCheck, StatusFollowsTheGateTheSessionsAndTheMirror) {
  start();
  // Compares the complete JSON text, so the key order and the absence of further fields are part
  // of the expectation.
  auto status = [&] { return call("updates_get_status").value().dump(); };
  const std::string free = R"({"configured":true,"currentVersion":"0.9.0","canInstall":true})";
  const std::string held = R"({"configured":true,"currentVersion":"0.9.0","canInstall":false})";
  EXPECT_EQ(status(), free);

  ASSERT_TRUE(call("updates_set_capture_busy", {{"busy", true}}));
  EXPECT_EQ(status(), held);
  ASSERT_TRUE(call("updates_set_capture_busy", {{"busy", false}}));
  EXPECT_EQ(status(), free);

  mirror->broadcast(app.events(), RecordingMirror{false, true, 3.0});  // paused counts
  EXPECT_EQ(status(), held);
  mirror->broadcast(app.events(), RecordingMirror{false, false, 0.0});
  EXPECT_EQ(status(), free);

  {
    // The reservation is held only for this block. Leaving the block releases it, which is why the
    // status is free again right after.
    auto reservation = manager->gate().reserve_install(false, false);
    ASSERT_TRUE(reservation);
    EXPECT_EQ(status(), held);
  }
  EXPECT_EQ(status(), free);
  // A poisoned gate must read as "cannot install" rather than make the status command fail. This
  // stays the last step, since nothing here restores the gate.
  manager->gate().poison_for_test();
  EXPECT_EQ(status(), held);
}

}  // namespace
}  // namespace sonvale::testing
