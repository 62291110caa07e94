// The test catalogue that SONVALE_STT_CATALOG names: how its overrides
// apply, and that a small model file then counts as installed.
#include <gtest/gtest.h>

#include <string>

#include "local_stt/service.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace sonvale {
namespace {

using namespace local_stt;

// Checks how a JSON text keyed by model name changes single fields of the built-in model
// catalogue. One test applies texts straight to a copy of the rows and compares the result with
// the original. The other names a file through the environment and watches which model the service
// then treats as installed. In both, an unusable text leaves the built-in rows in force.
const std::string kDigest(64, 'a');

TEST(CatalogOverrides, ApplyWholeOrNotAtAll) {
  const auto builtin = models::catalog();
  struct Case {
    const char* text;
    const char* error;  // null: applies
    // This and the next field are the values expected after the call, whether it succeeds or
    // fails.
    uint64_t base_size;
    std::string turbo_sha;
  };
  const std::string turbo_sha = builtin[1].sha256;
  // In the "tiny" case a valid size of 7 comes before the unknown key, yet the old size must
  // remain, so no row may change until the whole text has passed. The repeated "base" key needs
  // its own check, as a plain parse would quietly keep one of the two.
  const Case cases[] = {
      {R"({})", nullptr, builtin[0].size, turbo_sha},
      {R"({"base": {"size": 7}})", nullptr, 7, turbo_sha},
      {R"({"base": {"size": 7}, "large-v3-turbo-q5_0": {"sha256": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})",
       nullptr, 7, std::string(64, 'A')},
      // Any fault leaves every row as built.
      {R"({"base": {"size": 7}, "tiny": {"size": 1}})", "unknown model tiny", builtin[0].size, turbo_sha},
      {R"({"base": {"size": 0}})", "base: bad field size", builtin[0].size, turbo_sha},
      {R"({"base": {"size": -3}})", "base: bad field size", builtin[0].size, turbo_sha},
      {R"({"base": {"size": "7"}})", "base: bad field size", builtin[0].size, turbo_sha},
      {R"({"base": {"sha256": "abc"}})", "base: bad field sha256", builtin[0].size, turbo_sha},
      {R"({"base": {"file": "../../etc/passwd"}})", "base: bad field file", builtin[0].size, turbo_sha},
      {R"({"base": 7})", "base: not an object", builtin[0].size, turbo_sha},
      {R"({"base": {"size": 7}, "base": {"size": 8}})", "duplicate field `base`", builtin[0].size, turbo_sha},
      {R"([1])", "not a JSON object", builtin[0].size, turbo_sha},
      {R"({"base":)", "", builtin[0].size, turbo_sha},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from a fresh copy, so a change made by one cannot hide a fault in the next.
    auto rows = builtin;
    auto st = models::apply_catalog_overrides(rows, c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // With an empty expected text only the failure counts; the wording for cut-off JSON is left
      // to the parser.
      if (*c.error != '\0') EXPECT_EQ(st.error().text(), c.error);
    }
    EXPECT_EQ(rows[0].size, c.base_size);
    EXPECT_EQ(rows[1].sha256, c.turbo_sha);
    EXPECT_EQ(rows[0].file, builtin[0].file);
    EXPECT_EQ(rows[0].url, builtin[0].url);
  }
}

TEST(CatalogOverrides, TheNamedFileMakesASmallModelInstalled) {
  testing::TempHome home;
  testing::write_tiny_whisper_model(home.data_home() / "sonvale/stt/models/ggml-base.bin");
  const auto file = home.root() / "catalog.json";
  LocalSttOptions opt;
  opt.engine_threads = 1;
  opt.total_ram_mb = [] { return std::optional<uint64_t>(8000); };

  {
    testing::ScopedEnv unset("SONVALE_STT_CATALOG", nullptr);
    // The tiny file is in place, but its size differs from the built-in row, so no model is
    // active. This is the baseline for the block below.
    EXPECT_EQ((*LocalStt(opt).status())["activeModel"], nullptr);
  }
  {
    testing::write_text(file, R"({"base": {"size": )" + std::to_string(testing::tiny_whisper_model().size()) + "}}");
    // The variable is set before the service is built and restored when the block ends, so each
    // block sees only its own setting.
    testing::ScopedEnv set("SONVALE_STT_CATALOG", file.string());
    LocalStt stt(opt);
    EXPECT_EQ((*stt.status())["activeModel"], "base");
    auto chosen = stt.require_model();
    ASSERT_TRUE(chosen) << chosen.error().text();
    // The chosen row carries the overridden size, so status and choice rest on the same catalogue.
    EXPECT_EQ(chosen->first.size, testing::tiny_whisper_model().size());
  }
  // The first text is valid JSON with a wrong type, the second no JSON at all. Both are passed
  // over without failing status(), and the tiny file again counts as not installed.
  for (const char* bad : {"{\"base\": {\"size\": \"small\"}}", "not json"}) {
    SCOPED_TRACE(bad);
    testing::write_text(file, bad);
    testing::ScopedEnv set("SONVALE_STT_CATALOG", file.string());
    EXPECT_EQ((*LocalStt(opt).status())["activeModel"], nullptr);
    EXPECT_EQ(models::catalog()[0].size, 147951465u);
  }
  // A named file that does not exist is treated the same way: the built-in sizes apply.
  testing::ScopedEnv missing("SONVALE_STT_CATALOG", (home.root() / "absent.json").string());
  EXPECT_EQ(models::catalog()[0].size, 147951465u);
}

}  // namespace
}  // namespace sonvale
