#include "settings/secrets.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "memory_store.h"
#include "settings/settings.h"
#include "support/scoped_env.h"
#include "support/required.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::ok;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

using testing::ScopedEnv;

// The behaviour every back end shares.
void exercise(secrets::SecretStore& store, const std::string& a, const std::string& b) {
  ASSERT_TRUE(store.remove(a)) << "removing a missing key is not an error";
  auto none = store.get(a);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.set(b, "value-b"));
  ASSERT_TRUE(store.set(a, "first"));
  ASSERT_TRUE(store.set(a, std::string("ünï\0code", 9)));  // replaced, bytes kept whole
  EXPECT_EQ(*ok(store.get(a)), std::string("ünï\0code", 9));
  EXPECT_EQ(ok(store.list()), (std::vector<std::string>{a, b}));

  ASSERT_TRUE(store.remove(a));
  EXPECT_FALSE(ok(store.get(a)));
  EXPECT_EQ(ok(store.list()), std::vector<std::string>{b});
  ASSERT_TRUE(store.remove(b));
  EXPECT_TRUE(store.list()->empty());
}

TEST(FileStoreTest, KeepsKeysInAnOwnerOnlyFileOfTheSettingsFolder) {
  TempHome home;
  secrets::FileStore store;
  const fs::path file = home.settings_dir() / "secrets.json";
  EXPECT_TRUE(store.list()->empty());
  EXPECT_FALSE(fs::exists(file)) << "reading creates nothing";

  exercise(store, "aiCoach.providers.x.y.apiKey", "transcription.apiKey");

  ASSERT_TRUE(store.set("transcription.apiKey", "dg"));
  EXPECT_EQ(read_text(file), "{\n  \"transcription.apiKey\": \"dg\"\n}");
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(home.settings_dir()), 0700u);
}

TEST(FileStoreTest, DamagedFileIsNeitherQuotedNorOverwritten) {
  TempHome home;
  const fs::path file = home.settings_dir() / "secrets.json";
  secrets::FileStore store;
  for (const std::string text : {R"({"transcription.apiKey": "sk-SECRET)", R"({"a": 1})", R"(["sk-SECRET"])"}) {
    SCOPED_TRACE(text);
    write_text(file, text);
    for (const auto& err : {store.set("x", "y").error(), store.list().error(), store.get("x").error()}) {
      EXPECT_TRUE(err.text().starts_with("secrets.json could not be read (")) << err.text();
      EXPECT_EQ(err.text().find("SECRET"), std::string::npos) << err.text();
    }
    EXPECT_EQ(read_text(file), text);
  }

  // The save of the settings fails with it and leaves the file alone.
  Settings settings(store);
  ASSERT_TRUE(settings.get_config());
  auto s = settings.save_config(SortedJson::parse(R"({"transcription": {"apiKey": "new"}})"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("secrets.json could not be read ("));
  EXPECT_FALSE(fs::exists(home.settings_dir() / "appConfig.json"));
}

TEST(ChooseStoreTest, WithoutASessionBusFallsBackToTheFileWithOneWarning) {
  TempHome home;  // its runtime folder holds no bus socket
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv not_forced("SONVALE_SECRET_STORE", nullptr);
  EXPECT_FALSE(secrets::secret_service_answers(500));
  ::testing::internal::CaptureStderr();
  auto store = secrets::choose_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[config] no Secret Service: keeping service keys in an owner-only file\n");
  EXPECT_EQ(store->kind(), "file");
}

TEST(ChooseStoreTest, EnvironmentForcesTheFileQuietly) {
  ScopedEnv forced("SONVALE_SECRET_STORE", "file");
  ::testing::internal::CaptureStderr();
  auto store = secrets::choose_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store->kind(), "file");
}

TEST(ChooseStoreTest, PrefersTheSecretServiceWhenOneAnswers) {
  ScopedEnv not_forced("SONVALE_SECRET_STORE", nullptr);
  SONVALE_REQUIRE_SERVICE(secrets::secret_service_answers(), "no Secret Service on the session bus");
  ::testing::internal::CaptureStderr();
  auto store = secrets::choose_store();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store->kind(), "secret-service");
}

// Against a real Secret Service when the session has one (CI runs
// gnome-keyring on a private bus). A schema of its own keeps the test away
// from the user's items.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONVALE_REQUIRE_SERVICE(secrets::secret_service_answers(), "no Secret Service on the session bus");
    schema_name = "com.sonvale.app.settings.test" + std::to_string(::getpid());
    store = std::make_unique<secrets::SecretServiceStore>(schema_name);
    for (const auto& key : ok(store->list())) (void)store->remove(key);
  }
  void TearDown() override {
    if (!store) return;
    auto keys = store->list();
    if (keys)
      for (const auto& key : *keys) (void)store->remove(key);
  }

  std::string schema_name;
  std::unique_ptr<secrets::SecretServiceStore> store;
};

TEST_F(SecretServiceTest, StoresLabelledItemsOfTheSchema) {
  exercise(*store, "aiCoach.providers.a.b.apiKey", "transcription.apiKey");

  ASSERT_TRUE(store->set("transcription.apiKey", "dg-real"));
  SecretSchema schema{};
  schema.name = schema_name.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* err = nullptr;
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &err, "key",
                                             "transcription.apiKey", nullptr);
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_EQ(g_list_length(items), 1u);
  gchar* label = secret_retrievable_get_label(SECRET_RETRIEVABLE(items->data));
  EXPECT_STREQ(label, "Sonvale: transcription.apiKey");
  g_free(label);
  g_list_free_full(items, g_object_unref);
}

TEST_F(SecretServiceTest, SettingsRoundTripThroughTheService) {
  TempHome home;
  const SortedJson doc = SortedJson::parse(
      R"({"transcription": {"apiKey": "dg-real"}, "aiCoach": {"providers": {"p": {"apiKey": "sk-real", "url": "u"}}}})");
  Settings settings(*store);
  ASSERT_TRUE(settings.save_config(doc));
  EXPECT_EQ(read_text(home.settings_dir() / "appConfig.json").find("real"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.settings_dir() / "secrets.json"));
  EXPECT_EQ(ok(store->list()), (std::vector<std::string>{"aiCoach.providers.p.apiKey", "transcription.apiKey"}));

  auto back = settings.get_config();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "dg-real");

  ASSERT_TRUE(settings.save_config(SortedJson::parse(R"({"transcription": {}})")));
  EXPECT_TRUE(store->list()->empty());
}

// A Secret Service that appears on a machine whose keys are in the file.
class MigratingStoreTest : public SecretServiceTest {
 protected:
  void SetUp() override {
    SecretServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    file = home.settings_dir() / "secrets.json";
    store_over = std::make_unique<secrets::MigratingStore>(std::make_unique<secrets::SecretServiceStore>(schema_name),
                                                           std::make_unique<secrets::FileStore>(file));
  }

  TempHome home;
  fs::path file;
  std::unique_ptr<secrets::MigratingStore> store_over;
};

TEST_F(MigratingStoreTest, ReadsAndMovesKeysTheServiceLacks) {
  const std::string key = "aiCoach.providers.openai-compat.apiKey";
  struct Case {
    const char* name;
    std::optional<std::string> in_file, in_service;
    std::optional<std::string> read;  // and where it lives afterwards: the service only
  };
  const Case cases[] = {
      {"file only", "sk-file", std::nullopt, "sk-file"},
      {"service only", std::nullopt, "sk-service", "sk-service"},
      // The service's value wins; the file's stale copy leaves the file.
      {"both", "sk-file", "sk-service", "sk-service"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    (void)store->remove(key);
    if (c.in_file) write_text(file, R"({"other": "kept", ")" + key + R"(": ")" + *c.in_file + R"("})");
    if (c.in_service) ASSERT_TRUE(store->set(key, *c.in_service));

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ok(store_over->get(key)), c.read);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("sk-"), std::string::npos) << log;

    EXPECT_EQ(ok(store->get(key)), c.read) << "the service holds the value";
    if (c.in_file)
      EXPECT_EQ(read_text(file), "{\n  \"other\": \"kept\"\n}") << "only that key left the file";
    else
      EXPECT_FALSE(fs::exists(file)) << "a machine without the file gets none";
    // Read again: the same value, now from the service alone.
    EXPECT_EQ(ok(store_over->get(key)), c.read);
  }
}

TEST_F(MigratingStoreTest, ListsBothAndRemovesFromBoth) {
  write_text(file, R"({"cloud.deviceToken": "tok-file", "transcription.apiKey": "dg-file"})");
  ASSERT_TRUE(store->set("transcription.apiKey", "dg-service"));
  EXPECT_EQ(ok(store_over->list()), (std::vector<std::string>{"cloud.deviceToken", "transcription.apiKey"}));

  // Removing must reach the file's copy, or the key would come back.
  ASSERT_TRUE(store_over->remove("transcription.apiKey"));
  EXPECT_FALSE(ok(store_over->get("transcription.apiKey")));
  // A write to the service takes the file's stale copy away.
  ASSERT_TRUE(store_over->set("cloud.deviceToken", "tok-new"));
  EXPECT_EQ(read_text(file), "{}");
  EXPECT_EQ(ok(store_over->get("cloud.deviceToken")), "tok-new");

  // The settings that the page loads show a key that only the file held.
  write_text(file, R"({"aiCoach.providers.custom.apiKey": "sk-file"})");
  write_text(home.settings_dir() / "appConfig.json", R"({"aiCoach": {"providers": {"custom": {"url": "u"}}}})");
  Settings settings(*store_over);
  auto doc = settings.get_config();
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ((*doc)["aiCoach"]["providers"]["custom"]["apiKey"], "sk-file");
  EXPECT_EQ(ok(store->get("aiCoach.providers.custom.apiKey")), "sk-file");
}

TEST_F(MigratingStoreTest, DamagedFileIsReportedAndLeftAlone) {
  const std::string text = R"({"transcription.apiKey": "dg-SECRET)";
  write_text(file, text);
  ASSERT_TRUE(store->set("held", "v"));
  EXPECT_EQ(ok(store_over->get("held")), "v") << "a key the service holds needs no file";
  for (const auto& err : {store_over->get("transcription.apiKey").error(), store_over->list().error(),
                          store_over->remove("held").error()}) {
    EXPECT_TRUE(err.text().starts_with("secrets.json could not be read (")) << err.text();
    EXPECT_EQ(err.text().find("SECRET"), std::string::npos) << err.text();
  }
  ASSERT_TRUE(store_over->set("transcription.apiKey", "dg-new"));
  EXPECT_EQ(read_text(file), text);
}

// A service that refuses the write: the file keeps the key and it is still
// read from there.
TEST(MigratingStoreRefusedTest, KeepsTheFilesKeyWhenTheServiceRefuses) {
  TempHome home;
  const fs::path file = home.settings_dir() / "secrets.json";
  write_text(file, R"({"cloud.deviceToken": "tok"})");
  auto service = std::make_unique<testing::MemoryStore>();
  service->fail_set_after = 0;
  auto* svc = service.get();
  secrets::MigratingStore store(std::move(service), std::make_unique<secrets::FileStore>(file));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ok(store.get("cloud.deviceToken")), "tok");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("could not move cloud.deviceToken"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok\""), std::string::npos) << log;
  EXPECT_EQ(read_text(file), R"({"cloud.deviceToken": "tok"})");
  EXPECT_TRUE(svc->items.empty());
}

}  // namespace
}  // namespace sonvale
