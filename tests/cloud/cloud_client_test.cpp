// The cloud service client against a fake service on loopback: the status
// mapping, the strict reading of the documents, the URL and query rules, and
// the commands as the page calls them.
#include <gtest/gtest.h>

#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud_test_util.h"
#include "settings/secrets.h"
#include "support/fake_http_server.h"
#include "support/isolated_store.h"
#include "support/temp_home.h"

// Drives the cloud commands through the real router against a fake HTTP server on loopback and
// compares results as JSON text. The client takes its base URL and device token from environment
// variables, so tests set those with scoped overrides and queue the server's answers before the
// call that consumes them. After the call, the requests the server recorded show what was sent, or
// that nothing was. Tests without a server call the URL, query and error helpers directly. Tests
// of a missing or stored token first set up a temporary home and clear the token variable, because
// a token in the environment wins over a stored one.
SONVALE_ISOLATE_CREDENTIAL_STORE();

namespace sonvale::cloud {
namespace {

using cloudtest::Commands;
using cloudtest::ScopedEnv;
using testing::FakeHttpServer;
using testing::FakeResponse;

constexpr const char* kCredits =
    R"({"balance_mc":-5,"balance_credits":1.25,"rates_mc_per_sec":{"live":1,"live_multi":2,"file":3,"file_multi":4},)"
    R"("estimate":{"live_seconds":10,"file_seconds":20}})";

// Flattens a result to one string so that a table can hold success and failure in the same column.
// The error is dumped whole, so an unexpected extra member such as a detail fails the comparison
// too.
std::string kind_of(const Result<Json>& r) {
  if (r) return "ok";
  return r.error().value().dump();
}

TEST(CloudBase, ApiBaseAndEndpoints) {
  struct Case {
    const char* env;  // null: unset
    const char* base;
  };
  // A value that is blank, does not parse, or parses without a web host (the mailto case) falls
  // back to the default base. A usable one is trimmed of outer spaces and otherwise kept as
  // written, path and trailing slash included.
  const Case cases[] = {
      {nullptr, "https://api.sonvale.app"},
      {"", "https://api.sonvale.app"},
      {"   ", "https://api.sonvale.app"},
      {"not a url", "https://api.sonvale.app"},
      {"mailto:someone@example.com", "https://api.sonvale.app"},
      {"http://127.0.0.1:9/prefix/", "http://127.0.0.1:9/prefix/"},
      {" https://h.example ", "https://h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Lives for one round of the loop, so the next case does not see this value.
    ScopedEnv env("SONVALE_API_BASE", c.env);
    EXPECT_EQ(api_base(), c.base);
  }
  // Only the origin of the base counts.
  EXPECT_EQ(endpoint("http://127.0.0.1:9/prefix/?q=1#f", "/v1/credits"), "http://127.0.0.1:9/v1/credits");
  // User name and password are not part of the origin, so they are dropped from the request URL.
  EXPECT_EQ(endpoint("https://user:pw@h.example/a", "/v1/stt/file"), "https://h.example/v1/stt/file");
  // The brackets of an IPv6 literal and an explicit port have to survive, or the URL would point
  // elsewhere.
  EXPECT_EQ(endpoint("http://[::1]:8080", "/v1/credits"), "http://[::1]:8080/v1/credits");
  // There is no fallback at this level: a bad base gives no endpoint, and the default is chosen in
  // api_base alone.
  EXPECT_EQ(endpoint("not a url", "/v1/credits"), std::nullopt);

  EXPECT_EQ(form_urlencode({{"a", "x y"}, {"b", "2"}}), "a=x+y&b=2");
  // These are form rules, not plain URI escaping: "~" is escaped while "*" stays. The "é" becomes
  // two escapes, C3 and A9, because the UTF-8 bytes are encoded one by one. Keys are escaped like
  // values, otherwise the "&" and "=" in this one would split the pair.
  EXPECT_EQ(form_urlencode({{"k&=", "é/~*"}}), "k%26%3D=%C3%A9%2F%7E*");
  EXPECT_EQ(form_urlencode({}), "");
}

TEST(CloudErrors, StatusTableAndJsonForm) {
  struct Case {
    uint16_t status;
    const char* body;
    const char* kind;
  };
  // The body matters for 503 alone. The same cloud_paused text under 401 or 500 changes nothing,
  // and a 503 with another error or no body is plain Server. Statuses without a row of their own
  // in the mapping, such as 404 and 302, also end as Server.
  const Case cases[] = {
      {400, "", "Failed"},
      {411, "", "Failed"},
      {413, "", "Failed"},
      {415, "", "Failed"},
      {502, "", "Failed"},
      {401, R"({"error":"cloud_paused"})", "Unauthorized"},
      {402, "", "NoCredits"},
      {429, "", "TooManyStreams"},
      {503, R"({"error":"cloud_paused"})", "Paused"},
      {503, R"({"error":"other"})", "Server"},
      {503, "", "Server"},
      {500, R"({"error":"cloud_paused"})", "Server"},
      {404, "", "Server"},
      {302, "", "Server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(kind_name(error_from_status(c.status, c.body).kind()), c.kind);
  }
  // Without a detail the member is left out rather than written as null.
  EXPECT_EQ(CloudError(CloudError::Kind::NoCredits).to_json().dump(), R"({"kind":"NoCredits"})");
  EXPECT_EQ(CloudError::local("disk full").to_json().dump(), R"({"kind":"Local","detail":"disk full"})");
}

// Member order matters: the server must exist before its URL goes into the environment, and both
// variables are set before the commands are built. Destruction runs the other way round. The base
// carries a path of its own, so each target checked in these tests also shows that the path was
// replaced.
struct CloudService : ::testing::Test {
  FakeHttpServer server;
  ScopedEnv base{"SONVALE_API_BASE", server.url("/prefix/")};
  ScopedEnv token{"SONVALE_DEVICE_TOKEN", "dev-token"};
  Commands commands;
};

TEST_F(CloudService, CreditsWrittenBackWithDefaults) {
  server.enqueue(FakeResponse::json(200, kCredits));
  auto r = commands.call("cloud_credits");
  ASSERT_TRUE(r) << r.error().text();
  // Comparing the dump fixes the member order as well as the values. The service sent neither of
  // the last two members; they are filled in as false and null. A negative balance is valid.
  EXPECT_EQ(r->dump(),
            R"({"balance_mc":-5,"balance_credits":1.25,"rates_mc_per_sec":{"live":1,"live_multi":2,"file":3,"file_multi":4},)"
            R"("estimate":{"live_seconds":10,"file_seconds":20},"cloud_paused":false,"orv_mc_per_call":null})");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/credits");  // the base's own path is replaced
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer dev-token");
}

TEST_F(CloudService, CreditsStrictReading) {
  // The required members other than balance_mc, without the outer braces, so that most cases can
  // vary the start of the object and close it themselves.
  const std::string rest =
      R"("balance_credits":1,"rates_mc_per_sec":{"live":1,"live_multi":2,"file":3,"file_multi":4},)"
      R"("estimate":{"live_seconds":10,"file_seconds":20})";
  struct Case {
    std::string body;
    bool ok;
  };
  // Unknown members are ignored, and orv_mc_per_call may be null. By contrast, cloud_paused may be
  // absent but not null. Refused as well are a fraction or a negative number where a whole,
  // non-negative one is needed, a repeated key, a second document after the first, and a missing
  // estimate.
  const Case cases[] = {
      {R"({"balance_mc":1,"extra":[1,{"x":null}],"cloud_paused":true,"orv_mc_per_call":7,)" + rest + "}", true},
      {R"({"balance_mc":1,"orv_mc_per_call":null,)" + rest + "}", true},
      {R"({"balance_mc":1,"cloud_paused":null,)" + rest + "}", false},
      {R"({"balance_mc":1.5,)" + rest + "}", false},
      {R"({"balance_mc":1,"balance_mc":2,)" + rest + "}", false},
      {R"({"balance_mc":1,)" + rest + "} {}", false},
      {R"({"balance_mc":1,"orv_mc_per_call":-1,)" + rest + "}", false},
      {R"({"balance_mc":1,"balance_credits":1,"rates_mc_per_sec":{"live":-1,"live_multi":2,"file":3,"file_multi":4},)"
       R"("estimate":{"live_seconds":10,"file_seconds":20}})",
       false},
      {R"({"balance_mc":1,"balance_credits":1,"rates_mc_per_sec":{"live":1.5,"live_multi":2,"file":3,"file_multi":4},)"
       R"("estimate":{"live_seconds":10,"file_seconds":20}})",
       false},
      {R"({"balance_mc":1,"balance_credits":1,"rates_mc_per_sec":{"live":1,"live_multi":2,"file":3,"file_multi":4}})",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.enqueue(FakeResponse::json(200, c.body));
    auto r = commands.call("cloud_credits");
    // Each answer has status 200, so Server here comes from reading the document and not from the
    // status table.
    EXPECT_EQ(kind_of(r), c.ok ? "ok" : R"({"kind":"Server"})");
  }
  // The optional members reach the page as the service sent them.
  server.enqueue(FakeResponse::json(200, cases[0].body));
  auto r = commands.call("cloud_credits");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["cloud_paused"], true);
  EXPECT_EQ((*r)["orv_mc_per_call"], 7);
}

TEST_F(CloudService, CreditPacks) {
  const char* pack = R"({"id":"p1","credits":100,"price_eur":9.99,"live_seconds":3600,"checkout_url":"https://pay/1"})";
  server.enqueue(FakeResponse::json(200, std::string(R"({"packs":[)") + pack + "]}"));
  auto r = commands.call("cloud_credit_packs");
  ASSERT_TRUE(r) << r.error().text();
  // The command unwraps the "packs" envelope and hands the page the bare array.
  EXPECT_EQ(r->dump(), std::string("[") + pack + "]");
  EXPECT_EQ(server.requests().back().target, "/v1/credits/packs");

  // An empty list is a valid answer; a missing one, as in the next case, is an error.
  server.enqueue(FakeResponse::json(200, R"({"packs":[]})"));
  EXPECT_EQ(commands.call("cloud_credit_packs")->dump(), "[]");
  server.enqueue(FakeResponse::json(200, "{}"));
  EXPECT_EQ(kind_of(commands.call("cloud_credit_packs")), R"({"kind":"Server"})");
  // The pack has no checkout_url. One incomplete pack fails the whole list instead of being
  // skipped.
  server.enqueue(FakeResponse::json(200, R"({"packs":[{"id":"p","credits":1,"price_eur":1,"live_seconds":1}]})"));
  EXPECT_EQ(kind_of(commands.call("cloud_credit_packs")), R"({"kind":"Server"})");
}

TEST_F(CloudService, RefusedStatusesAndBrokenAnswers) {
  server.enqueue(FakeResponse::json(503, R"({"error":"cloud_paused"})"));
  EXPECT_EQ(kind_of(commands.call("cloud_credit_packs")), R"({"kind":"Paused"})");

  // A 503 body that does not arrive whole reads as empty: not paused.
  auto cut = FakeResponse::json(503, R"({"error":"cloud_paused"})");
  cut.framing = FakeResponse::Framing::Chunked;  // no last chunk: the read fails
  server.enqueue(cut.then(FakeResponse::Ending::Close));
  EXPECT_EQ(kind_of(commands.call("cloud_credits")), R"({"kind":"Server"})");

  server.enqueue(FakeResponse::json(401, R"({"error":"cloud_paused"})"));
  EXPECT_EQ(kind_of(commands.call("cloud_credits")), R"({"kind":"Unauthorized"})");

  // A success body cut short: Server for the balance.
  auto short_body = FakeResponse::json(200, kCredits);
  short_body.framing = FakeResponse::Framing::Chunked;
  server.enqueue(short_body.then(FakeResponse::Ending::Close));
  EXPECT_EQ(kind_of(commands.call("cloud_credits")), R"({"kind":"Server"})");
}

TEST_F(CloudService, Preflight) {
  // Only 204 counts as success here: the table below expects Server for a 200. The command's own
  // result is null.
  server.enqueue(FakeResponse::text(204, ""));
  auto ok = commands.call("cloud_stream_preflight", {{"query", Json::object()}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(server.requests().back().target, "/v1/stt/preflight");  // no "?" at all

  server.enqueue(FakeResponse::text(204, ""));
  // The pairs are sorted by key in byte order, whatever order the page used: "b", "a", "B" go out
  // as "B", "a", "b", since capitals come before small letters.
  ASSERT_TRUE(commands.call("cloud_stream_preflight", {{"query", {{"b", "2"}, {"a", "x y"}, {"B", "é"}}}}));
  EXPECT_EQ(server.requests().back().target, "/v1/stt/preflight?B=%C3%A9&a=x+y&b=2");
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer dev-token");

  struct Case {
    int status;
    const char* kind;
  };
  for (const Case& c : {Case{200, R"({"kind":"Server"})"}, Case{429, R"({"kind":"TooManyStreams"})"},
                        Case{402, R"({"kind":"NoCredits"})"}}) {
    server.enqueue(FakeResponse::text(c.status, ""));
    EXPECT_EQ(kind_of(commands.call("cloud_stream_preflight", {{"query", Json::object()}})), c.kind);
  }

  // A member that is not a string stops the call in the router.
  const size_t before = server.requests().size();
  auto bad = commands.call("cloud_stream_preflight", {{"query", {{"a", 1}}}});
  ASSERT_FALSE(bad);
  // The router's own errors are plain text, unlike the objects with a "kind" that the cloud
  // commands return.
  EXPECT_TRUE(bad.error().is_text());
  EXPECT_EQ(server.requests().size(), before);
}

TEST(CloudCommands, NoTokenMeansNoRequest) {
  testing::TempHome home;
  FakeHttpServer server;
  // A handler answers whatever arrives, where an empty queue would not. If a command did send a
  // request without a token, it would get a good answer and both checks below would show it.
  server.set_handler([](const testing::RecordedRequest&) { return FakeResponse::json(200, kCredits); });
  ScopedEnv base("SONVALE_API_BASE", server.url());
  ScopedEnv token("SONVALE_DEVICE_TOKEN", nullptr);
  Commands commands;
  for (const char* name : {"cloud_credits", "cloud_credit_packs", "cloud_device_token"})
    EXPECT_EQ(kind_of(commands.call(name)), R"({"kind":"Unauthorized"})") << name;
  EXPECT_EQ(kind_of(commands.call("cloud_stream_preflight", {{"query", Json::object()}})), R"({"kind":"Unauthorized"})");
  EXPECT_TRUE(server.requests().empty());
}

TEST(CloudCommands, TokenFromEnvironmentOrStore) {
  testing::TempHome home;
  ScopedEnv token("SONVALE_DEVICE_TOKEN", nullptr);
  secrets::FileStore store(home.settings_dir() / "secrets.json");
  EXPECT_FALSE(device_token(store));
  ASSERT_TRUE(store.set(std::string(kDeviceTokenKey), "stored-token"));
  auto stored = device_token(store);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "stored-token");
  // The store still holds its token at this point, so this shows the environment taking
  // precedence.
  ScopedEnv env("SONVALE_DEVICE_TOKEN", "env-token");
  EXPECT_EQ(device_token(store).value(), "env-token");

  // The command reads the store registered in the App's state.
  ScopedEnv unset("SONVALE_DEVICE_TOKEN", nullptr);
  Commands commands;
  // Looked up by the base type, the one under which Commands registers its file store.
  auto& registered = commands.app().state().get<secrets::SecretStore>();
  ASSERT_TRUE(registered.set(std::string(kDeviceTokenKey), "registered-token"));
  auto r = commands.call("cloud_device_token");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "registered-token");
  ASSERT_TRUE(registered.remove(std::string(kDeviceTokenKey)));
}

TEST(CloudCommands, SettingsStoreAndRemoveTheTokenWithoutSeeingIt) {
  testing::TempHome home;
  ScopedEnv unset("SONVALE_DEVICE_TOKEN", nullptr);
  Commands commands;
  auto& registered = commands.app().state().get<secrets::SecretStore>();
  // Asks the command afresh on each use, so the same lambda can follow the state through the test.
  // The answer holds two flags and not the token.
  auto state = [&] { return commands.call("cloud_device_token_state").value(); };
  EXPECT_EQ(state(), (Json{{"stored", false}, {"fromEnvironment", false}}));

  // Outer whitespace, such as the line break that comes along with a paste, is trimmed before the
  // check for spaces and control characters. Only whitespace inside the token is refused.
  ASSERT_TRUE(commands.call("cloud_set_device_token", {{"token", " pasted-token\n"}}));
  EXPECT_EQ(registered.get(std::string(kDeviceTokenKey)).value(), "pasted-token");
  EXPECT_EQ(state(), (Json{{"stored", true}, {"fromEnvironment", false}}));

  // Inside a header a line break would start another one.
  for (const char* bad : {"two words", "a\r\nX-Other: 1", "tab\there"}) {
    auto r = commands.call("cloud_set_device_token", {{"token", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "The device token cannot contain spaces or control characters.");
  }
  // A refused token leaves the earlier one in place.
  EXPECT_EQ(registered.get(std::string(kDeviceTokenKey)).value(), "pasted-token");

  {
    ScopedEnv env("SONVALE_DEVICE_TOKEN", "env-token");
    // The flags are independent: a token in the environment wins when used, but does not hide that
    // one is stored.
    EXPECT_EQ(state(), (Json{{"stored", true}, {"fromEnvironment", true}}));
  }
  for (const Json& removal : {Json(nullptr), Json("  ")}) {
    // Stored again in each round, since the round before removed it and would leave nothing to
    // prove.
    ASSERT_TRUE(registered.set(std::string(kDeviceTokenKey), "t"));
    ASSERT_TRUE(commands.call("cloud_set_device_token", {{"token", removal}}));
    // The outer value() unwraps a read that worked; what must be empty is the optional inside it.
    // A missing entry is therefore not an error.
    EXPECT_FALSE(registered.get(std::string(kDeviceTokenKey)).value()) << removal;
  }
  EXPECT_EQ(state(), (Json{{"stored", false}, {"fromEnvironment", false}}));
}

TEST(CloudCommands, TokenStaysOffPlainHttpAndDeadHosts) {
  ScopedEnv token("SONVALE_DEVICE_TOKEN", "dev-token");
  Commands commands;
  {
    // Plain HTTP works for the loopback addresses of the other tests but not for a named host,
    // where the token would travel unencrypted. Local, unlike Network, marks this as the client's
    // own refusal.
    ScopedEnv base("SONVALE_API_BASE", "http://cloud.example");
    auto r = commands.call("cloud_credits");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value()["kind"], "Local");
    EXPECT_EQ(r.error().text().find("dev-token"), std::string::npos);
  }
  {
    // Loopback is allowed, so this call gets as far as connecting and fails there, which gives
    // Network.
    ScopedEnv base("SONVALE_API_BASE", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    EXPECT_EQ(kind_of(commands.call("cloud_credits")), R"({"kind":"Network"})");
  }
}

TEST(CloudCommands, RedirectsToAnotherOriginAreNotFollowed) {
  // Both servers are on loopback but have different ports, and that is enough to make them
  // different origins.
  FakeHttpServer elsewhere;
  FakeHttpServer server;
  server.enqueue(FakeResponse::text(302, "").with_header("Location", elsewhere.url("/v1/credits")));
  ScopedEnv base("SONVALE_API_BASE", server.url());
  ScopedEnv token("SONVALE_DEVICE_TOKEN", "dev-token");
  Commands commands;
  // The 302 itself becomes the result and goes through the status table as Server. The other
  // server, checked next, sees no request and so no token.
  EXPECT_EQ(kind_of(commands.call("cloud_credits")), R"({"kind":"Server"})");
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace sonvale::cloud
