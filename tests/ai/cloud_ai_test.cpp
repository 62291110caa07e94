/*
 * Checks the helpers around the cloud service: how its base address is taken from
 * SONVALE_API_BASE, how a status and body become a cloud_ai_error code, which addresses may
 * receive credentials, and how complete_text asks for one whole answer without streaming. The
 * first tests are tables over plain functions; complete_text runs against the scripted server. The
 * last test covers the device token's lookup, first in the environment and then in a store that is
 * empty here.
 */
#include <gtest/gtest.h>

#include "ai/cloud_ai.h"
#include "ai_test_util.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "core/http_client.h"
#include "settings/secrets.h"
#include "support/isolated_store.h"

// The device token falls back to the credential store: never the real one.
SONVALE_ISOLATE_CREDENTIAL_STORE();

namespace sonvale::ai {
namespace {

using namespace testutil;
using testing::FakeHttpServer;
using testing::FakeResponse;

TEST(CloudAi, BaseUrl) {
  struct Case {
    const char* env;  // null: unset
    const char* base;
  };
  // The suffix is added without looking whether it is there, so a base that already ends in /v1/ai
  // gets it twice.
  const Case cases[] = {
      {nullptr, "https://api.sonvale.app/v1/ai"},
      {"http://h/", "http://h/v1/ai"},
      {"http://h//", "http://h/v1/ai"},
      {"  http://h \n", "http://h/v1/ai"},
      {"   ", "https://api.sonvale.app/v1/ai"},
      {"", "https://api.sonvale.app/v1/ai"},
      {"http://h/v1/ai", "http://h/v1/ai/v1/ai"},
      {"\xFF", "https://api.sonvale.app/v1/ai"},
      {"not a url", "https://api.sonvale.app/v1/ai"},
      {"ftp://h/", "https://api.sonvale.app/v1/ai"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv env("SONVALE_API_BASE", c.env);
    EXPECT_EQ(cloud_ai::base_url(), c.base);
  }
}

TEST(CloudAi, OrvUrlAndErrorTexts) {
  // Slashes at the end and one /v1/ai are taken off before /v1/orv is added. With the suffix
  // doubled, as in the last line, the first one stays.
  EXPECT_EQ(cloud_ai::orv_url("http://h/v1/ai/"), "http://h/v1/orv");
  EXPECT_EQ(cloud_ai::orv_url("http://h"), "http://h/v1/orv");
  EXPECT_EQ(cloud_ai::orv_url("/"), "/v1/orv");
  EXPECT_EQ(cloud_ai::orv_url("http://h/v1/ai/v1/ai"), "http://h/v1/ai/v1/orv");

  struct Case {
    uint16_t status;
    const char* body;
    const char* plain;
    const char* with_body;
  };
  // The two columns differ in one row only: 503 with cloud_paused. The same body under 500 changes
  // nothing, and a status with no code of its own, even 200, reads as failed.
  const Case cases[] = {
      {401, "", "cloud_ai_error:unauthorized", "cloud_ai_error:unauthorized"},
      {402, "", "cloud_ai_error:no_credits", "cloud_ai_error:no_credits"},
      {413, "", "cloud_ai_error:too_large", "cloud_ai_error:too_large"},
      {429, "", "cloud_ai_error:busy", "cloud_ai_error:busy"},
      {502, "", "cloud_ai_error:unavailable", "cloud_ai_error:unavailable"},
      {503, R"({"error":"cloud_paused"})", "cloud_ai_error:unavailable", "cloud_ai_error:paused"},
      {503, "", "cloud_ai_error:unavailable", "cloud_ai_error:unavailable"},
      {500, R"({"error":"cloud_paused"})", "cloud_ai_error:failed", "cloud_ai_error:failed"},
      {200, "", "cloud_ai_error:failed", "cloud_ai_error:failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(cloud_ai::error_message(c.status), c.plain);
    EXPECT_EQ(cloud_ai::error_message_with_body(c.status, c.body), c.with_body);
  }

  // Only a top-level error that is exactly this string counts. Other fields do no harm; a nested
  // code, other case or text that is not an object does not match.
  EXPECT_TRUE(cloud_ai::is_cloud_paused(R"({"error":"cloud_paused","detail":1})"));
  for (const char* body : {R"({"error":{"code":"cloud_paused"}})", R"({"error":"CLOUD_PAUSED"})", "[]", "paused", ""})
    EXPECT_FALSE(cloud_ai::is_cloud_paused(body)) << body;
}

TEST(CloudAi, TokenOnlyOverHttpsOrLoopback) {
  for (const char* ok : {"https://api.example.com/v1/ai", "http://127.0.0.1:8/x", "http://localhost/x", "http://[::1]:9/"})
    EXPECT_TRUE(http::credentials_allowed(ok)) << ok;
  // The last host begins like the loopback address but is an ordinary name, so comparing the start
  // of the host would not be enough. Loopback does not excuse another scheme either.
  for (const char* no : {"http://api.example.com/v1/ai", "ftp://127.0.0.1/", "not a url", "http://127.0.0.1.example.com/"})
    EXPECT_FALSE(http::credentials_allowed(no)) << no;
}

TEST(CloudAi, CompleteText) {
  FakeHttpServer server;
  // Only items of type text that have a text are joined, in order: "A " and "B" make "A B". The
  // tool item, the item without a text and the bare string are passed over.
  server.enqueue(FakeResponse::json(
      200,
      R"({"id":"m","content":[{"type":"text","text":"A "},{"type":"tool_use","text":"no"},{"type":"text"},)"
      R"("oops",{"type":"text","text":"B"}]})"));
  auto r = cloud_ai::complete_text(server.url("/v1/ai/"), "tok", "Title please", 40);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "A B");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/ai/messages");
  // Unlike the streaming request, this body has neither a stream nor a system key.
  EXPECT_EQ(reqs[0].body,
            R"({"max_tokens":40,"messages":[{"content":"Title please","role":"user"}],"model":"claude-haiku-5-5",)"
            R"("output_config":{"effort":"low"}})");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  struct Case {
    const char* name;
    FakeResponse response;
    Result<std::string> expected;
  };
  // A readable reply without usable content is a success with an empty text; a reply that cannot
  // be read as JSON, or is cut off, is unavailable.
  Case cases[] = {
      {"no content", FakeResponse::json(200, R"({"stop_reason":"end_turn"})"), std::string()},
      {"content not a list", FakeResponse::json(200, R"({"content":"x"})"), std::string()},
      {"not json", FakeResponse::text(200, "hello"), Error("cloud_ai_error:unavailable")},
      {"body cut", FakeResponse::json(200, R"({"content":[)").then(FakeResponse::Ending::Close),
       Error("cloud_ai_error:unavailable")},
      {"no credits", FakeResponse::json(402, "{}"), Error("cloud_ai_error:no_credits")},
      {"paused", FakeResponse::json(503, R"({"error":"cloud_paused"})"), Error("cloud_ai_error:paused")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.response);
    auto got = cloud_ai::complete_text(server.url("/v1/ai"), "tok", "p", 10);
    // Both sides must agree on success before either is dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : got.error().text());
    if (got)
      EXPECT_EQ(*got, *c.expected);
    else
      EXPECT_EQ(got.error().text(), c.expected.error().text());
  }

  auto dead = cloud_ai::complete_text("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1/ai", "tok",
                                      "p", 10);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().text(), "cloud_ai_error:unavailable");
  // Plain http to another machine is refused with the same text as a failed connection, so the
  // caller cannot tell the two apart.
  auto clear = cloud_ai::complete_text("http://cloud.example/v1/ai", "tok", "p", 10);
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error().text(), "cloud_ai_error:unavailable");
}

TEST(CloudAccount, DeviceToken) {
  secrets::FileStore store;  // in this program's fresh home, empty
  {
    ScopedEnv env("SONVALE_DEVICE_TOKEN", "dt-1");
    auto t = cloud::device_token(store);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "dt-1");
  }
  // Unset and empty are treated alike: both go on to the store, which has nothing. The cast gives
  // the list one element type, which nullptr and a literal do not share.
  for (const char* v : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("SONVALE_DEVICE_TOKEN", v);
    auto t = cloud::device_token(store);
    ASSERT_FALSE(t);
    // This error is a structured value with a kind, not a plain text.
    EXPECT_EQ(t.error().value().dump(), R"({"kind":"Unauthorized"})");
  }
}

}  // namespace
}  // namespace sonvale::ai
