/*
 * Checks how settings documents travel between the page, two JSON files and the store of service
 * keys. A save takes the service keys out of the document, puts them in the store and writes the
 * rest sorted and pretty-printed; a load puts them back in their places. Settings also remembers
 * what its last load of each file found: after a failed load it refuses to save over that file,
 * and keys that a load could not see are not cleared by the next save. The tests therefore depend
 * on the order of loads and saves. The last one runs the same paths through the router's commands.
 */
#include "commands/config.h"
#include "settings/config.h"
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/app.h"
#include "core/router.h"
#include "memory_store.h"
#include "settings/secrets.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::ok;
using testing::MemoryStore;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Throws on text that is not JSON, so the tests write damaged documents to the file as plain text
// instead.
SortedJson parse(const std::string& text) { return SortedJson::parse(text); }

// Each test gets a new home folder, store and Settings, so neither files nor remembered load
// results pass from one test to the next.
class ConfigTest : public ::testing::Test {
 protected:
  fs::path app_file() const { return home.settings_dir() / "appConfig.json"; }
  fs::path transcription_file() const { return home.settings_dir() / "transcriptionConfig.json"; }
  fs::path secrets_file() const { return home.settings_dir() / "secrets.json"; }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so the home is in place before the store and the settings, and outlives both.
  TempHome home;
  // What the start-up chooses under SONVALE_SECRET_STORE=file.
  secrets::FileStore file_store;
  Settings settings{file_store};
};

// In this raw string \n is a backslash and an n, just as the JSON file holds it, not a line break.
constexpr const char* kDefaultAppText = R"({
  "meetingDetection": {
    "autoStartRecording": true,
    "checkInterval": 500,
    "confirmationIntervals": 3,
    "enabled": false,
    "sensitivity": "low"
  },
  "meetingSummary": {
    "enabledPromptOnStop": true,
    "executivePromptTemplate": "Act as a chief of staff who is an expert at synthesizing meetings. Write an executive summary in the same language as the transcript (translate the headings too) with TL;DR, decisions, next steps, risks, open questions and key mentions. Do not invent data.\n\nTitle: {title}\nDate: {date}\nDuration: {duration}\n\nTranscript:\n{transcript}"
  },
  "recording": {
    "autoTranscribe": false,
    "saveRecording": true,
    "webhookEnabled": false
  },
  "transcription": {
    "autoTranscribe": false,
    "enabled": false,
    "language": "en",
    "modelType": "deepgram",
    "selectedModel": "nova-3",
    "webhookEnabled": false
  }
})";

// The same six members and values as the "transcription" section of the application defaults; a
// change to one default text needs a look at the other.
constexpr const char* kDefaultTranscriptionText = R"({
  "autoTranscribe": false,
  "enabled": false,
  "language": "en",
  "modelType": "deepgram",
  "selectedModel": "nova-3",
  "webhookEnabled": false
})";

TEST_F(ConfigTest, DefaultsHaveTheirExactText) {
  EXPECT_EQ(ok(config::to_file_text(config::default_app_config())), kDefaultAppText);
  EXPECT_EQ(ok(config::to_file_text(config::default_transcription_config())), kDefaultTranscriptionText);

  const auto tmpl = config::default_app_config()["meetingSummary"]["executivePromptTemplate"].get<std::string>();
  // Counted on the parsed value, where each \n escape has become one character. The numbers catch
  // a slip in the long text even if the same slip was copied into the expected text above.
  EXPECT_EQ(tmpl.size(), 332u);
  EXPECT_EQ(std::count(tmpl.begin(), tmpl.end(), '\n'), 7);
  EXPECT_TRUE(tmpl.ends_with("Transcript:\n{transcript}"));
}

TEST_F(ConfigTest, FirstStartAnswersDefaultsAndWritesNothing) {
  // Makes sure that the folder seen further down was made by the loads and not by the fixture.
  ASSERT_FALSE(fs::exists(home.settings_dir()));
  auto app = settings.get_config();
  ASSERT_TRUE(app) << app.error().text();
  EXPECT_EQ(*app, config::default_app_config());
  auto legacy = settings.get_transcription_config();
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(*legacy, config::default_transcription_config());

  // Loading makes the folder but no file, so later starts still answer the defaults until
  // something is saved.
  EXPECT_TRUE(fs::is_directory(home.settings_dir()));
  EXPECT_TRUE(fs::is_empty(home.settings_dir()));
  // The wire form keeps the members in key order.
  EXPECT_EQ(Json(*app).dump(2), kDefaultAppText);
}

TEST_F(ConfigTest, SavedDocumentIsSortedPrettyPrintedAndOwnerOnly) {
  // Members arrive in the page's order; the file and later loads sort them
  // by the bytes of the key (upper case before lower case, UTF-8 last).
  const Json from_page = Json::parse(R"({
    "zeta": {"b": 1, "a": [], "c": {}},
    "Upper": true,
    "éclair": "x",
    "alpha": [3, {"y": true, "x": null}],
    "text": "é ✓ \"q\" \\ / \n\t\u0001",
    "int": 500, "neg": -7, "float": 1.5, "whole": 2.0, "big": 18446744073709551615
  })");
  // Turning the page's Json into SortedJson does the sorting, at each level of objects; arrays
  // keep their order.
  ASSERT_TRUE(settings.save_config(SortedJson(from_page)));

  // Numbers keep their kind: 2.0 does not become 2, and the largest unsigned 64-bit number stays
  // exact instead of turning into a rounded float.
  const std::string expected = R"({
  "Upper": true,
  "alpha": [
    3,
    {
      "x": null,
      "y": true
    }
  ],
  "big": 18446744073709551615,
  "float": 1.5,
  "int": 500,
  "neg": -7,
  "text": "é ✓ \"q\" \\ / \n\t\u0001",
  "whole": 2.0,
  "zeta": {
    "a": [],
    "b": 1,
    "c": {}
  },
  "éclair": "x"
})";
  EXPECT_EQ(read_text(app_file()), expected);
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(file_mode(app_file()), 0600u);
  // Nothing but the file itself is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(home.settings_dir()), fs::directory_iterator()), 1);

  auto back = settings.get_config();
  ASSERT_TRUE(back) << back.error().text();
  // Checked apart from the text, since a comparison of values would take 500 and 500.0 as equal.
  EXPECT_TRUE((*back)["int"].is_number_integer());
  EXPECT_EQ(Json(*back).dump(2), expected);

  // Text that is not UTF-8 is refused, not mangled on its way to the file.
  auto bad = settings.save_config(SortedJson{{"k", "a\xff"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("UTF-8"), std::string::npos) << bad.error().text();
  // The refused save left the earlier document in place, byte for byte.
  EXPECT_EQ(read_text(app_file()), expected);
}

TEST_F(ConfigTest, AnyJsonValueIsStoredAsIs) {
  // Each text is already in the form the pretty-printer gives, so the same string serves as input,
  // expected file and expected value.
  const std::vector<std::string> docs = {"null", "42", "\"text\"", "true", "[\n  1,\n  \"a\"\n]", "{}", "[]"};
  for (const auto& text : docs) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(settings.save_config(parse(text)));
    EXPECT_EQ(read_text(app_file()), text);
    auto back = settings.get_config();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, parse(text));
    // A document that is no object has no locale to look up, and this must give false rather than
    // fail.
    EXPECT_FALSE(settings.ui_locale());

    ASSERT_TRUE(settings.save_transcription_config(parse(text)));
    EXPECT_EQ(read_text(transcription_file()), text);
    EXPECT_EQ(ok(settings.get_transcription_config()), parse(text));
  }
}

TEST_F(ConfigTest, DamagedFileIsReportedKeptAndNotOverwritten) {
  // An empty file and one with only blanks count as damaged, unlike a missing file, which gives
  // the defaults.
  const std::vector<std::string> damaged = {"", " \n", "{", "{\"a\": 1} x", "[1,]", "nul"};
  // Both files keep the same rules, so the same steps run for each through the load and save
  // helpers below.
  for (const bool app : {true, false}) {
    const fs::path file = app ? app_file() : transcription_file();
    const std::string name = file.filename().string();
    auto load = [&] { return app ? settings.get_config() : settings.get_transcription_config(); };
    auto save = [&](const SortedJson& doc) {
      return app ? settings.save_config(doc) : settings.save_transcription_config(doc);
    };
    for (const auto& text : damaged) {
      SCOPED_TRACE(name + ": " + text);
      write_text(file, text);
      // The failed load is what starts the refusal; the save below is turned down because of it.
      auto r = load();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("parse error at line ")) << r.error().text();

      auto s = save(parse(R"({"fresh": true})"));
      ASSERT_FALSE(s);
      // The message carries the file's name and the load's own error, so the user can find the
      // place to mend.
      EXPECT_EQ(s.error().text(), name + " could not be read (" + r.error().text() + "); fix or remove it before saving");
      EXPECT_EQ(read_text(file), text);

      // The other file is not held back.
      auto other = app ? settings.save_transcription_config(parse("{}")) : settings.save_config(parse("{}"));
      EXPECT_TRUE(other);

      // Removing the file lifts the refusal.
      fs::remove(file);
      // No load is needed after the removal: with no file left, there is nothing a save could
      // destroy.
      ASSERT_TRUE(save(parse(R"({"fresh": true})")));
      EXPECT_EQ(read_text(file), "{\n  \"fresh\": true\n}");
    }
  }
}

TEST_F(ConfigTest, RefusalLastsUntilALoadSucceeds) {
  write_text(app_file(), "{\"a\":");
  ASSERT_FALSE(settings.get_config());
  // Fixed by hand, but the page still holds its own defaults: not yet.
  write_text(app_file(), R"({"a": 1})");
  // The refusal rests on the last load, not on what the file holds now. If this save went through,
  // defaults shown after the failed load would replace the mended settings.
  EXPECT_FALSE(settings.save_config(parse(R"({"b": 2})")));
  EXPECT_EQ(read_text(app_file()), R"({"a": 1})");

  // A good load gives the page the real document, so its next save may replace the file.
  ASSERT_TRUE(settings.get_config());
  ASSERT_TRUE(settings.save_config(parse(R"({"b": 2})")));
  EXPECT_EQ(read_text(app_file()), "{\n  \"b\": 2\n}");

  // A failed read of the key alone does not block the page's saves.
  write_text(app_file(), "{");
  EXPECT_FALSE(settings.get_deepgram_api_key());
  // The locale has no way to report an error, so a damaged file simply gives false.
  EXPECT_FALSE(settings.ui_locale());
  // The file still holds "{", yet the save goes through, because the last get_config succeeded and
  // the two reads above leave no refusal behind.
  EXPECT_TRUE(settings.save_config(parse(R"({"c": 3})")));
}

// What an instance remembers of a file is its own: a refusal earned in one
// home does not follow another instance into another home.
TEST_F(ConfigTest, InstancesDoNotShareWhatTheyRememberOfAFile) {
  write_text(app_file(), "{");
  ASSERT_FALSE(settings.get_config());
  {
    // While this second home lives, saves land in its folder; the block ends its life before the
    // first home is used again.
    TempHome second;
    // Both instances share one key store, so what is kept apart here is only their memory of the
    // files.
    Settings other(file_store);
    ASSERT_TRUE(other.save_config(parse(R"({"b": 2})")));
    EXPECT_EQ(read_text(second.settings_dir() / "appConfig.json"), "{\n  \"b\": 2\n}");
  }
  write_text(app_file(), R"({"a": 1})");
  // The other instance's successful save did not lift this one's refusal.
  EXPECT_FALSE(settings.save_config(parse(R"({"b": 2})")));
  EXPECT_EQ(read_text(app_file()), R"({"a": 1})");
}

TEST_F(ConfigTest, ParserTextNamesThePlaceButNeverQuotesTheFile) {
  struct Case {
    std::string text;
    std::string must_contain;
  };
  // A string that never ends, a bare value, a missing colon and a line break inside a string: in
  // each the parser stops in or beside the key. In the second, the brace, the quoted name, the
  // colon and the blank take columns 1 to 11, so the bare value begins at column 12.
  const std::vector<Case> cases = {
      {R"({"transcription": {"apiKey": "sk-live-SECRET)", "line 1, column"},
      {R"({"apiKey": sk-live-SECRET})", "line 1, column 12"},
      {"{\"apiKey\" \"sk-live-SECRET\x01\"}", "; expected ':'"},
      {"{\n  \"aiCoach\": {\"orv\": {\"apiKey\": \"sk-live-SECRET\n\"}}}", "line 3, column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(app_file(), c.text);
    auto r = settings.get_config();
    ASSERT_FALSE(r);
    // Two parts of the key are looked for, its prefix and its end, so that a message quoting just
    // a piece of it is caught as well.
    EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("sk-"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find(c.must_contain), std::string::npos) << r.error().text();
    // The reason must survive the removal of the quoted text, or the message would be of little
    // use to the reader.
    EXPECT_NE(r.error().text().find("syntax error"), std::string::npos) << r.error().text();
  }
}

TEST_F(ConfigTest, UiLocaleIsSpanishOnlyForExactlyEs) {
  // Without a file: English, and the folder is not created.
  EXPECT_FALSE(settings.ui_locale());
  // Unlike get_config, asking for the locale leaves the disk untouched.
  EXPECT_FALSE(fs::exists(home.settings_dir()));

  // The value is compared as it stands: no trimming, no change of case and no match on the
  // language part of "es-ES". A wrong type on the way there, such as a text for "appearance" or an
  // array for the whole document, gives false too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"appearance": {"locale": "es"}})", true},
      {R"({"appearance": {"locale": "es", "theme": "auto"}, "transcription": {}})", true},
      {R"({"appearance": {"locale": "ES"}})", false},
      {R"({"appearance": {"locale": " es"}})", false},
      {R"({"appearance": {"locale": "es "}})", false},
      {R"({"appearance": {"locale": "es-ES"}})", false},
      {R"({"appearance": {"locale": "en"}})", false},
      {R"({"appearance": {"locale": 1}})", false},
      {R"({"appearance": {}})", false},
      {R"({"appearance": "es"})", false},
      {R"({"locale": "es"})", false},
      {R"(["es"])", false},
      {R"({"appearance": {"locale": "es"})", false},  // damaged
  };
  for (const auto& [text, spanish] : cases) {
    SCOPED_TRACE(text);
    write_text(app_file(), text);
    EXPECT_EQ(settings.ui_locale(), spanish);
  }
}

TEST_F(ConfigTest, LocalSttThreadsAreWholeNumbersOnly) {
  // A free function with no Settings behind it: it reads the file anew at each call, so the loop
  // below sees each text it writes.
  EXPECT_EQ(config::local_stt_threads(), std::nullopt);  // no file
  EXPECT_FALSE(fs::exists(home.settings_dir()));

  // Whole numbers come back unchecked, 0 and -3 included, so a caller has to deal with them. A
  // number too large for int64_t is held at INT64_MAX instead of wrapping to -1. Fractions, texts,
  // null and booleans count as not set.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {R"({"transcription": {"localThreads": 2}})", 2},
      {R"({"transcription": {"language": "es", "localThreads": 0}})", 0},
      {R"({"transcription": {"localThreads": -3}})", -3},
      {R"({"transcription": {"localThreads": 18446744073709551615}})", INT64_MAX},
      {R"({"transcription": {"localThreads": 2.5}})", std::nullopt},
      {R"({"transcription": {"localThreads": "4"}})", std::nullopt},
      {R"({"transcription": {"localThreads": null}})", std::nullopt},
      {R"({"transcription": {"localThreads": true}})", std::nullopt},
      {R"({"transcription": {}})", std::nullopt},
      {R"({"localThreads": 2})", std::nullopt},
      {R"({"transcription": {"localThreads": 2})", std::nullopt},  // damaged
  };
  for (const auto& [text, threads] : cases) {
    SCOPED_TRACE(text);
    write_text(app_file(), text);
    EXPECT_EQ(config::local_stt_threads(), threads);
  }
}

TEST_F(ConfigTest, DeepgramKeyFallsBackToTheOlderFile) {
  struct Case {
    // No value means that the file does not exist, which differs from an empty or damaged one.
    std::optional<std::string> app, legacy;
    std::optional<std::string> key;  // none: an error is expected
  };
  // A key in the application file wins if it is more than blanks, and is returned with its blanks
  // untrimmed; no-break and ideographic spaces count as blanks too. Otherwise the older file's
  // text is returned as it is, even "  ", and a number there gives "". A damaged older file
  // matters only when it is needed, so "dg" is still found, while a damaged application file is an
  // error even if the older one has a key.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {R"({"transcription": {"apiKey": "  dg-key  "}})", R"({"apiKey": "legacy"})", "  dg-key  "},
      {R"({"transcription": {"apiKey": "   "}})", R"({"apiKey": "legacy"})", "legacy"},
      {"{\"transcription\": {\"apiKey\": \"\\u00a0\\t\\u3000\"}}", std::nullopt, ""},
      {R"({"transcription": {}})", R"({"apiKey": "  "})", "  "},
      {R"({"transcription": {"apiKey": 5}})", R"({"apiKey": ""})", ""},
      {std::nullopt, R"({"apiKey": 5})", ""},
      {R"([1])", R"({"apiKey": "x"})", "x"},
      {R"({"transcription": {"apiKey": "dg"}})", "{", "dg"},
      {"{", R"({"apiKey": "legacy"})", std::nullopt},
      {R"({})", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app.value_or("<none>") + " | " + c.legacy.value_or("<none>"));
    // Both files go first, because a case without a file would otherwise read the one left by the
    // case before.
    fs::remove(app_file());
    fs::remove(transcription_file());
    if (c.app) write_text(app_file(), *c.app);
    if (c.legacy) write_text(transcription_file(), *c.legacy);
    auto key = settings.get_deepgram_api_key();
    if (c.key) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(*key, *c.key);
    } else {
      EXPECT_FALSE(key);
    }
  }
}

// ---- service keys ----

const char* kWithKeys = R"({
  "transcription": {"provider": "own", "apiKey": "dg-secret-1"},
  "aiCoach": {
    "enabled": true,
    "providers": {
      "openai": {"url": "https://api.example", "apiKey": "sk-secret-2", "model": "m"},
      "my.local": {"apiKey": "sk-secret-3"},
      "blank": {"apiKey": ""},
      "nokey": {"url": "u"},
      "odd": {"apiKey": 7}
    },
    "orv": {"model": "o", "apiKey": "orv-secret-4"}
  },
  "recording": {"apiKey": "not-a-service-key"}
})";

TEST_F(ConfigTest, ServiceKeysLiveInTheStoreAndComeBackInPlace) {
  ::testing::internal::CaptureStderr();
  const SortedJson doc = parse(kWithKeys);
  ASSERT_TRUE(settings.save_config(doc));

  const std::string file = read_text(app_file());
  // Each of the four service keys contains "secret" and nothing else in the document does, so one
  // search covers them all.
  EXPECT_EQ(file.find("secret"), std::string::npos) << file;
  // Only non-empty texts in the known places are moved. The empty key of "blank", the number in
  // "odd" and the key under "recording" stay in the file.
  SortedJson without = doc;
  without["transcription"].erase("apiKey");
  without["aiCoach"]["providers"]["openai"].erase("apiKey");
  without["aiCoach"]["providers"]["my.local"].erase("apiKey");
  without["aiCoach"]["orv"].erase("apiKey");
  EXPECT_EQ(parse(file), without);

  // The names are paths joined by dots, and a provider's own name may hold a dot too. In
  // "aiCoach.providers.my.local.apiKey" the provider is "my.local", so splitting the name at each
  // dot would build the wrong levels on load.
  EXPECT_EQ(read_text(secrets_file()), R"({
  "aiCoach.orv.apiKey": "orv-secret-4",
  "aiCoach.providers.my.local.apiKey": "sk-secret-3",
  "aiCoach.providers.openai.apiKey": "sk-secret-2",
  "transcription.apiKey": "dg-secret-1"
})");
  EXPECT_EQ(file_mode(secrets_file()), 0600u);

  auto back = settings.get_config();
  ASSERT_TRUE(back) << back.error().text();
  // Equal to the whole document, which also proves that "my.local" came back as one provider.
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "dg-secret-1");

  // Clearing a key in the page clears it from the store.
  SortedJson cleared = doc;
  // Two ways to drop a key, an empty text and a missing provider, and both must remove the stored
  // entry.
  cleared["transcription"]["apiKey"] = "";
  cleared["aiCoach"]["providers"].erase("openai");
  ASSERT_TRUE(settings.save_config(cleared));
  EXPECT_EQ(read_text(secrets_file()), R"({
  "aiCoach.orv.apiKey": "orv-secret-4",
  "aiCoach.providers.my.local.apiKey": "sk-secret-3"
})");
  // The empty text itself stays in the file, so the page gets "" back and not a missing member.
  EXPECT_EQ(ok(settings.get_config()), cleared);
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "");

  // A document with no place for keys drops all that the application file had; the store's file
  // remains as an empty object.
  ASSERT_TRUE(settings.save_config(parse("null")));
  EXPECT_EQ(read_text(secrets_file()), "{}");

  // The capture has run since the start of the test, so it covers the saves, the loads and the
  // clearing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("secret"), std::string::npos);
}

TEST_F(ConfigTest, ClearTextKeysOfAnOlderFileAreReadAndMovedOnSave) {
  // Written straight to the file, past save_config, so the keys are in clear text and the store
  // knows nothing of them.
  write_text(app_file(), R"({"transcription": {"apiKey": "dg-old"}, "aiCoach": {"orv": {"apiKey": "orv-old"}}})");
  auto got = settings.get_config();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["transcription"]["apiKey"], "dg-old");
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "dg-old");

  ASSERT_TRUE(settings.save_config(*got));
  // Both old keys end in "-old", so this one search shows that neither is left in the file.
  EXPECT_EQ(read_text(app_file()).find("-old"), std::string::npos);
  EXPECT_EQ(ok(settings.get_config()), *got);

  // Once stored, the store's value wins over a text left in a file.
  write_text(app_file(), R"({"transcription": {"apiKey": "dg-stale"}})");
  ASSERT_TRUE(settings.get_config());
  // If the file's text won instead, an old copy of the file put back by hand would bring back a
  // key that has since been replaced.
  EXPECT_EQ((ok(settings.get_config()))["transcription"]["apiKey"], "dg-old");
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "dg-old");
}

TEST_F(ConfigTest, StoredKeysCreateMissingLevelsButNeverReplaceValues) {
  MemoryStore store;
  Settings in_memory(store);
  // Filled directly, so the stored names need not match anything that was ever saved in the file.
  store.items = {{"aiCoach.providers.x.apiKey", "k1"},
                 {"transcription.apiKey", "k2"},
                 {"transcriptionConfig.apiKey", "k3"}};
  write_text(app_file(), R"({"transcription": "flat"})");
  auto got = in_memory.get_config();
  ASSERT_TRUE(got) << got.error().text();
  // No aiCoach section: nothing is made up for it (the page would take such a
  // section for its whole aiCoach settings).
  EXPECT_EQ(*got, parse(R"({"transcription": "flat"})"));

  write_text(app_file(), R"({"aiCoach": {"enabled": true}, "transcription": "flat"})");
  got = in_memory.get_config();
  ASSERT_TRUE(got) << got.error().text();
  // Now that the aiCoach section exists, the missing "providers" and "x" levels are made for k1.
  EXPECT_EQ(*got, parse(R"({"aiCoach": {"enabled": true, "providers": {"x": {"apiKey": "k1"}}}, "transcription": "flat"})"));

  // The older file's key is its own; the page gets it back there.
  auto legacy = in_memory.get_transcription_config();
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)["apiKey"], "k3");
  // k2 is still in the store, but the application document has no place for it while
  // "transcription" is a text, so the answer is the older file's k3.
  EXPECT_EQ(ok(in_memory.get_deepgram_api_key()), "k3");
}

TEST_F(ConfigTest, OlderFileKeyGoesToTheStoreToo) {
  // The key is stored under a name of its own, apart from the application file's key, so the two
  // files cannot overwrite each other's.
  ASSERT_TRUE(settings.save_transcription_config(parse(R"({"apiKey": "dg-legacy", "language": "es"})")));
  EXPECT_EQ(read_text(transcription_file()), "{\n  \"language\": \"es\"\n}");
  EXPECT_EQ((ok(settings.get_transcription_config()))["apiKey"], "dg-legacy");
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "dg-legacy");

  // Saving the application settings leaves the other file's key alone.
  ASSERT_TRUE(settings.save_config(parse("{}")));
  // A save clears only names that belong to its own file; clearing all names missing from "{}"
  // would lose this key.
  EXPECT_EQ(ok(settings.get_deepgram_api_key()), "dg-legacy");
}

TEST_F(ConfigTest, StoreFailureFailsTheSaveAndChangesNothing) {
  MemoryStore store;
  Settings in_memory(store);
  ASSERT_TRUE(in_memory.save_config(parse(R"({"transcription": {"apiKey": "old"}})")));
  const std::string before = read_text(app_file());

  // The second key cannot be stored: the first one is taken back.
  store.fail_set_after = 1;
  auto s = in_memory.save_config(
      parse(R"({"aiCoach": {"orv": {"apiKey": "new-orv"}}, "transcription": {"apiKey": "new-dg"}})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store: locked");
  EXPECT_EQ(read_text(app_file()), before);
  // Whichever key was stored first, the undo must cover it: a new entry is removed again and a
  // replaced one gets its old value back.
  EXPECT_EQ(store.items, (std::map<std::string, std::string>{{"transcription.apiKey", "old"}}));

  // Removing a stale key fails: the save fails as a whole.
  store.fail_set_after = -1;
  store.fail_remove = true;
  // No load comes between, so the successful save at the top is enough for the key to count as
  // known and to be cleared when it is left out.
  s = in_memory.save_config(parse(R"({"transcription": {}})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "store: remove refused");
  EXPECT_EQ(read_text(app_file()), before);
  // The file and the store still match after the failure, so the next load gives the document from
  // before.
  EXPECT_EQ(store.items, (std::map<std::string, std::string>{{"transcription.apiKey", "old"}}));
}

TEST_F(ConfigTest, FileWriteFailureTakesTheStoredKeysBack) {
  MemoryStore store;
  Settings in_memory(store);
  // A folder where the file should be: the rename fails.
  fs::create_directories(app_file() / "inside");
  auto s = in_memory.save_config(parse(R"({"transcription": {"apiKey": "dg"}})"));
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().text().empty());
  // A key left behind here would show up in a later load although its save was reported as failed.
  EXPECT_TRUE(store.items.empty());
  EXPECT_TRUE(fs::is_directory(app_file() / "inside"));
}

TEST_F(ConfigTest, KeysNotSeenByTheLastLoadAreNotCleared) {
  MemoryStore store;
  Settings in_memory(store);
  ASSERT_TRUE(in_memory.save_config(parse(R"({"transcription": {"apiKey": "kept-key"}})")));

  // Makes the store unable to list its entries, so the load cannot tell which keys exist.
  store.fail_list = true;
  ::testing::internal::CaptureStderr();
  auto got = in_memory.get_config();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().text();
  // The load still succeeds, so a locked store does not keep the user from the other settings;
  // only the key is missing.
  EXPECT_EQ(*got, parse(R"({"transcription": {}})"));
  EXPECT_NE(err.find("[config] could not read the service keys of appConfig.json: store: list refused"),
            std::string::npos);
  EXPECT_EQ(err.find("kept-key"), std::string::npos);

  // The page never saw the key: its save must not clear it.
  store.fail_list = false;
  // The document lacks the key because the load could not see it, not because the user cleared it.
  ASSERT_TRUE(in_memory.save_config(*got));
  EXPECT_EQ(store.items.at("transcription.apiKey"), "kept-key");

  // After a load that saw it, leaving it out clears it.
  ASSERT_TRUE(in_memory.get_config());
  // The same document as in the save above, now with the opposite result: the load just before saw
  // the key, so leaving it out is taken as a wish to clear it.
  ASSERT_TRUE(in_memory.save_config(*got));
  EXPECT_FALSE(store.items.count("transcription.apiKey"));
}

// ---- commands ----

TEST_F(ConfigTest, CommandsDecodeCallAndShape) {
  App app;
  // The commands find their Settings in the app's state, so it has to be there before the first
  // call. It is an instance of its own, apart from the fixture's, and shares only the files and
  // the store with it.
  app.state().manage(std::make_shared<Settings>(file_store));
  Router router(app);
  commands::register_config_commands(router);
  // Takes the arguments as the page would send them and hands back the command's result directly,
  // with no window or event loop.
  auto call = [&](const std::string& name, Json args) {
    Call c;
    c.name = name;
    c.args = std::move(args);
    return router.run_now(c);
  };

  auto missing = call("save_config", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "invalid args `config` for command `save_config`: command save_config missing required key config");

  // A null that is present is a value and gets saved; only a missing member is an argument error.
  auto saved = call("save_config", Json{{"config", nullptr}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(saved->is_null());
  EXPECT_EQ(read_text(app_file()), "null");

  // The unknown argument "extra" is ignored, and the members come back sorted below although they
  // were sent as b, a and d, c.
  ASSERT_TRUE(call("save_config", Json::parse(R"({"config": {"b": 1, "a": {"d": 2, "c": 3}}, "extra": 1})")));
  auto loaded = call("get_config", Json::object());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->dump(), R"({"a":{"c":3,"d":2},"b":1})");

  ASSERT_TRUE(call("save_transcription_config", Json{{"config", Json{{"apiKey", "dg"}}}}));
  EXPECT_EQ(call("get_transcription_config", Json::object())->dump(), R"({"apiKey":"dg"})");
  // The application document saved above has no "transcription" section, so the key comes from the
  // older file's entry.
  EXPECT_EQ(ok(call("get_deepgram_api_key", Json::object())), Json("dg"));

  write_text(app_file(), "{");
  auto damaged = call("get_config", Json::object());
  ASSERT_FALSE(damaged);
  // A load error reaches the page as plain text, not as a structured object.
  EXPECT_TRUE(damaged.error().is_text());
}

}  // namespace
}  // namespace sonvale
