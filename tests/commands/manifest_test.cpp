#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"

namespace sonvale {
namespace {

constexpr const char* kManifest = SONVALE_SOURCE_DIR "/frontend/src/lib/api/commands.manifest.json";
constexpr const char* kRegenerate = "regenerate it with: cmake --build build --target command_manifest";

std::map<std::string, Json> by_name(const Json& manifest) {
  std::map<std::string, Json> out;
  for (const auto& c : manifest.at("commands")) out[c.at("name").get<std::string>()] = c;
  return out;
}

// The page is checked against the committed manifest, so the manifest must
// be what the router holds now.
TEST(CommandManifest, MatchesTheRouter) {
  App app;
  Router router(app);
  register_all_commands(router);
  const Json built = router.manifest();

  std::ifstream in(kManifest, std::ios::binary);
  ASSERT_TRUE(in) << "no manifest at " << kManifest << "; " << kRegenerate;
  std::stringstream text;
  text << in.rdbuf();
  Json committed;
  ASSERT_NO_THROW(committed = Json::parse(text.str())) << kManifest << " is not JSON; " << kRegenerate;

  const auto want = by_name(built);
  const auto have = by_name(committed);
  for (const auto& [name, entry] : want) {
    auto it = have.find(name);
    if (it == have.end())
      ADD_FAILURE() << "command " << name << " is missing from the manifest; " << kRegenerate;
    else if (it->second != entry)
      ADD_FAILURE() << "command " << name << " differs: the manifest has " << it->second.dump() << ", the router has "
                    << entry.dump() << "; " << kRegenerate;
  }
  for (const auto& [name, entry] : have)
    if (want.count(name) == 0)
      ADD_FAILURE() << "command " << name << " is in the manifest but not in the router; " << kRegenerate;

  // Same commands, but ordered or laid out by hand.
  if (want == have) EXPECT_EQ(text.str(), built.dump(2) + "\n") << "the manifest is not in the tool's form; " << kRegenerate;
}

}  // namespace
}  // namespace sonvale
