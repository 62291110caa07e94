/*
 * Calls the AI commands through the router with JSON arguments, as a front end would, and checks
 * the answers and the exact error texts. The fixture registers the services the commands look up,
 * a prompt language and a secret store, before it registers the commands. The last test skips the
 * router and calls test_connection directly, because it needs a much shorter time limit.
 */
#include <gtest/gtest.h>

#include <future>

#include "ai/connection_test.h"
#include "ai_test_util.h"
#include "commands/ai.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/prompt_language.h"
#include "settings/secrets.h"
#include "support/router_call.h"

namespace sonvale::ai {
namespace {

using namespace testutil;
using testing::FakeHttpServer;
using testing::FakeResponse;
using namespace std::chrono_literals;

class AiCommands : public ::testing::Test {
 protected:
  AiCommands() : router(app) {
    app.state().manage(std::make_shared<prompts::PromptLanguage>());
    // The file back end in this program's fresh home.
    app.state().manage<secrets::SecretStore>(std::make_shared<secrets::FileStore>());
    commands::register_ai_commands(router);
  }

  // Returns the same object the command changes, so a test can preset the switch and then read the
  // command's effect.
  prompts::PromptLanguage& language() { return app.state().get<prompts::PromptLanguage>(); }

  Result<Json> call(const std::string& name, Json args) {
    return testing::call_command(router, name, std::move(args));
  }

  // The command's answer as text: the value, or "error: <text>".
  std::string test(const Json& cfg) {
    auto r = call("ai_coach_test_connection", Json{{"providerCfg", cfg}});
    return r ? r.value().get<std::string>() : "error: " + r.error().text();
  }

  // The order counts: members are built in the order declared, and the router's constructor takes
  // the app.
  App app;
  Router router;
};

// English means "en" in either case, alone or followed by `-` or `_`, with outer white space
// removed, the no-break space included. So "en_gb" and even "en-" are English, while "eng" and
// "en." are not. Anything else, blank too, selects Spanish.
TEST_F(AiCommands, PromptLanguage) {
  struct Case {
    const char* code;
    bool english;
  };
  // The last code is split in two literals because a hex escape takes as many hex digits as
  // follow, and the `e` of "en" would be read as one.
  const Case cases[] = {
      {"en", true},     {"EN", true},     {" en\t", true},    {"en-US", true},  {"en_gb", true},
      {"En-AU", true},  {"es", false},    {"es-ES", false},   {"fr", false},    {"english", false},
      {"eng", false},   {"e", false},     {"en.", false},     {"", false},      {"  ", false},
      {"en-", true},    {"\xC2\xA0" "en", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(prompts::parse(c.code), c.english);
    // Starts from the opposite value, so the check fails if the command does nothing.
    language().set_english(!c.english);
    auto r = call("set_prompt_language", Json{{"language", c.code}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.value().is_null());
    EXPECT_EQ(language().english(), c.english);
  }
  // A bad argument leaves the switch as it was.
  language().set_english(false);
  // The argument is checked before the switch is touched, and the error names both the argument
  // and the command.
  auto bad = call("set_prompt_language", Json{{"language", 5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid args `language` for command `set_prompt_language`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(language().english());
}

// The test answers "ok" once some text has come and no error followed, even if the stream lacks
// its end mark. An error the server reports wins over text already received. Silence, a cut body
// and an unreachable address all read "no response", and an empty key is reported as such.
TEST_F(AiCommands, TestConnection) {
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\n";
  struct Case {
    const char* name;
    std::optional<FakeResponse> response;  // none: nothing listens
    const char* key;
    const char* answer;
  };
  Case cases[] = {
      {"a word comes back", FakeResponse::stream({delta, "data: [DONE]\n\n"}), "k", "ok"},
      {"empty answer", FakeResponse::stream({"data: [DONE]\n\n"}), "k", "error: no response"},
      {"answer without an end", FakeResponse::stream({delta}), "k", "ok"},
      {"missing key", std::nullopt, "", "error: missing api key"},
      {"refused", FakeResponse::text(401, "bad key"), "k", "error: openai 401 Unauthorized: bad key"},
      {"text then an error", FakeResponse::stream({delta, "data: {\"error\":{\"message\":\"late\"}}\n\n"}), "k",
       "error: openai stream error: late"},
      {"unreachable", std::nullopt, "k", "error: no response"},
      {"body cut", FakeResponse::stream({": hi\n"}).then(FakeResponse::Ending::Close), "k", "error: no response"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so exactly one request can be demanded below.
    FakeHttpServer server;
    // A port with nothing listening is the default, replaced only when the case has a response to
    // serve.
    std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    if (c.response) {
      server.enqueue(*c.response);
      url = server.url();
    }
    EXPECT_EQ(test(Json{{"kind", "openai"}, {"url", url}, {"apiKey", c.key}}), c.answer);
    if (c.response) {
      auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      // Pins the whole request. The configuration names no model, so the provider's default
      // appears here.
      EXPECT_EQ(reqs[0].body,
                R"({"max_tokens":256,"messages":[{"content":"Reply with a single word.","role":"system"},)"
                R"({"content":"Say 'ok'.","role":"user"}],"model":"gpt-4o-mini","stream":true,"temperature":0.0})");
    }
  }
}

TEST_F(AiCommands, TestConnectionArguments) {
  // Points the cloud address at a closed port, so the test stays off the network and the cloud
  // kind gives its own "unavailable" error.
  ScopedEnv base("SONVALE_API_BASE", ("http://127.0.0.1:" + std::to_string(testing::closed_port())).c_str());
  EXPECT_EQ(test(Json{{"kind", "sonvale-cloud"}, {"apiKey", "tok"}}), "error: cloud_ai_error:unavailable");
  EXPECT_EQ(test(Json{{"url", "x"}}),
            "error: invalid args `providerCfg` for command `ai_coach_test_connection`: missing field `kind`");
  // Uses call() because test() puts in a providerCfg each time. A missing argument and an argument
  // with a missing field have different error texts.
  auto r = call("ai_coach_test_connection", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "invalid args `providerCfg` for command `ai_coach_test_connection`: command ai_coach_test_connection "
            "missing required key providerCfg");
}

// The time limit, shortened: silence gives "no response", text then
// silence gives "ok".
TEST(ConnectionTest, TimeLimit) {
  // The responses are served in the order queued: the first call meets pure silence, the second
  // gets "hi" and then silence. The answer is "ok" and not "hi", so the received text is not
  // passed on.
  App app;
  const std::string delta = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
  FakeHttpServer server;
  server.enqueue(FakeResponse::no_answer());
  server.enqueue(FakeResponse::stream({delta}).then(FakeResponse::Ending::Stall));
  ProviderConfig cfg{ProviderKind::Openai, server.url(), "k", {}};
  auto silent = test_connection(cfg, nullptr, app.runtime(), 300ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "no response");
  auto some = test_connection(cfg, nullptr, app.runtime(), 300ms);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, "ok");
  // Neither response ends by itself, so two closed connections show that the client lets go of the
  // request once its 300 ms are over.
  EXPECT_TRUE(server.wait_for_closed(2));
}

}  // namespace
}  // namespace sonvale::ai
