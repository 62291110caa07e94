// The live-caption socket addresses the page asks for.
#include <gtest/gtest.h>

#include <map>

#include "cloud/endpoints.h"
#include "cloud_test_util.h"

namespace sonvale::cloud {
namespace {

TEST(ServiceEndpoints, OverridesAreTakenOnlyWhenSafe) {
  struct Case {
    const char* value;  // null: unset
    const char* stream; // what the cloud stream becomes
    bool warned;
  };
  const Case cases[] = {
      {nullptr, "wss://api.sonvale.app", false},
      {"wss://stream.example.org", "wss://stream.example.org", false},
      {"WSS://Stream.Example.org:8443/ignored/path?x=1", "wss://stream.example.org:8443", false},
      {"wss://user:secret@stream.example.org", "wss://stream.example.org", false},
      {"ws://127.0.0.1:4321", "ws://127.0.0.1:4321", false},
      {"ws://[::1]:4321", "ws://[::1]:4321", false},
      {"ws://localhost:80", "ws://localhost", false},
      // Unencrypted to another machine, another scheme, or no address at all.
      {"ws://stream.example.org", "wss://api.sonvale.app", true},
      {"https://stream.example.org", "wss://api.sonvale.app", true},
      {"not a url", "wss://api.sonvale.app", true},
      {"", "wss://api.sonvale.app", false},  // empty, as for the REST bases, means unset
  };
  for (const auto& c : cases) {
    std::map<std::string, const char*> env;
    if (c.value) env[kStreamBaseVar] = c.value;
    std::vector<std::string> warnings;
    auto e = resolve_service_endpoints(
        [&](const char* name) -> const char* {
          auto it = env.find(name);
          return it == env.end() ? nullptr : it->second;
        },
        warnings);
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(e.cloud_stream, c.stream);
    EXPECT_EQ(e.deepgram_stream, "wss://api.deepgram.com");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
    // The refused value is not echoed: it may hold a user name or a key.
    if (c.warned && c.value && *c.value) EXPECT_EQ(warnings[0].find(c.value), std::string::npos);
  }
}

TEST(ServiceEndpoints, DeepgramOverrideAndAccountPageFollowTheirBases) {
  cloudtest::ScopedEnv api("SONVALE_API_BASE", "http://127.0.0.1:5555/base/");
  std::vector<std::string> warnings;
  auto e = resolve_service_endpoints(
      [](const char* name) -> const char* {
        return std::string_view(name) == kDeepgramStreamBaseVar ? "ws://127.0.0.1:7000" : nullptr;
      },
      warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(e.deepgram_stream, "ws://127.0.0.1:7000");
  EXPECT_EQ(e.account_page, "http://127.0.0.1:5555/account");

  cloudtest::Commands commands;
  commands.app().state().manage(std::make_shared<ServiceEndpoints>(e));
  auto r = commands.call("service_endpoints");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->dump(), R"({"cloudStream":"wss://api.sonvale.app","deepgramStream":"ws://127.0.0.1:7000",)"
                       R"("accountPage":"http://127.0.0.1:5555/account"})");
}

}  // namespace
}  // namespace sonvale::cloud
