// Settings files nested far deeper than any real one: refused with a clear
// error like any other damaged file, and the program goes on.
#include <gtest/gtest.h>

#include "commands/config.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/config.h"
#include "settings/secrets.h"
#include "settings/settings.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;

std::string nested(size_t depth) { return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; }

TEST(NestedSettings, DeepFilesAreRefusedAndKept) {
  testing::TempHome home;
  secrets::FileStore store;
  Settings settings{store};
  const std::string deep = nested(53000);
  for (const char* name : {"appConfig.json", "transcriptionConfig.json"}) {
    SCOPED_TRACE(name);
    const fs::path file = home.settings_dir() / name;
    testing::write_text(file, deep);
    const bool app = std::string(name) == "appConfig.json";
    for (int i = 0; i < 3; ++i) {  // every read, not only the first
      auto r = app ? settings.get_config() : settings.get_transcription_config();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "JSON nested deeper than 256 levels");
    }
    auto saved = app ? settings.save_config(SortedJson::object()) : settings.save_transcription_config(SortedJson::object());
    EXPECT_FALSE(saved);
    EXPECT_EQ(testing::read_text(file), deep);  // kept for the user to look at
    fs::remove(file);
  }
  // Just inside the limit, a document is read as any other.
  testing::write_text(home.settings_dir() / "appConfig.json", nested(kMaxJsonDepth - 1));
  EXPECT_TRUE(settings.get_config());
  EXPECT_FALSE(config::parse_document(nested(kMaxJsonDepth)));
  EXPECT_FALSE(config::ui_locale());
}

TEST(NestedSettings, DeepSecretsFileIsRefused) {
  testing::TempHome home;
  testing::write_text(home.settings_dir() / "secrets.json", nested(53000));
  secrets::FileStore store;
  auto r = store.get("deepgram");
  EXPECT_FALSE(r);
}

TEST(NestedSettings, DeepCommandArgumentsAreSavedOnlyUpToTheLimit) {
  testing::TempHome home;
  secrets::FileStore store;
  App app;
  app.state().manage(std::make_shared<Settings>(store));
  Router router(app);
  commands::register_config_commands(router);
  Call c;
  c.name = "save_config";
  c.args = Json{{"config", parse_json(nested(200))}};
  auto saved = router.run_now(c);
  ASSERT_TRUE(saved) << saved.error().text();
  c.name = "get_config";
  c.args = Json::object();
  auto loaded = router.run_now(c);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ((*loaded)["a"].dump(), std::string(200, '[') + std::string(200, ']'));
}

}  // namespace
}  // namespace sonvale
