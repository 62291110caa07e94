// The table of environment variables: the README lists exactly it, nothing
// else in src/ reads the environment, and each variable is read at its moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ai/copilot/decide.h"
#include "cloud/client.h"
#include "cloud/deepgram.h"
#include "core/environment.h"
#include "local_stt/models.h"
#include "rag/engine.h"
#include "support/scoped_env.h"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr const char* kReadme = SONVALE_SOURCE_DIR "/README.md";
constexpr const char* kSection = "## Environment variables";

// The README's row for a variable.
std::string readme_row(const environment::Variable& v) {
  std::string name = "`" + std::string(v.name) + "`";
  if (v.standard) name += " (standard)";
  const char* moment = v.moment == environment::Moment::StartUp ? "at start-up" : "when used";
  return "| " + name + " | " + std::string(v.meaning) + " | " + std::string(v.fallback) + " | " + moment + " |";
}

// The rows of the README's section, by the variable each names.
std::map<std::string, std::string> readme_rows() {
  std::ifstream in(kReadme);
  std::map<std::string, std::string> rows;
  bool inside = false;
  static const std::regex row(R"(^\| `([^`]+)`)");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inside = line == kSection;
    std::smatch m;
    if (inside && std::regex_search(line, m, row)) rows[m[1]] = line;
  }
  return rows;
}

TEST(Environment, TheReadmeListsTheTable) {
  const auto rows = readme_rows();
  ASSERT_FALSE(rows.empty()) << kReadme << " has no table under \"" << kSection << "\"";
  std::map<std::string, const environment::Variable*> table;
  for (const auto& v : environment::kVariables) {
    table[std::string(v.name)] = &v;
    EXPECT_EQ(v.meaning.find('|'), std::string_view::npos) << v.name << ": a | would split its README row";
    EXPECT_EQ(v.fallback.find('|'), std::string_view::npos) << v.name << ": a | would split its README row";
    const std::string want = readme_row(v);
    auto it = rows.find(std::string(v.name));
    if (it == rows.end())
      ADD_FAILURE() << v.name << " is missing from the README; its row:\n" << want;
    else
      EXPECT_EQ(it->second, want) << v.name << ": the README's row differs from the table's";
  }
  for (const auto& [name, line] : rows)
    EXPECT_TRUE(table.count(name)) << "the README lists " << name << ", which src/core/environment.h does not";
}

TEST(Environment, NothingElseInSrcReadsTheEnvironment) {
  const fs::path src = fs::path(SONVALE_SOURCE_DIR) / "src";
  const std::regex read(R"(\b(secure_)?getenv\s*\()");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".h" && p.extension() != ".cpp" && p.extension() != ".c"))
      continue;
    ++files;
    if (p.parent_path().filename() == "core" && p.stem() == "environment") continue;
    std::ifstream in(p);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      ++n;
      if (std::regex_search(line, read))
        ADD_FAILURE() << fs::relative(p, src).string() << ":" << n
                      << " reads the environment itself; read through core/environment.h:\n  " << line;
    }
  }
  EXPECT_GT(files, 100) << "no sources found under " << src;
}

TEST(Environment, EachVariableIsReadAtItsMoment) {
  // A start-up variable keeps the value it had when it was first read,
  // whichever test of this process read it first.
  const char* const first = environment::get("SONVALE_DEVTOOLS");
  const std::string kept = first ? first : "<unset>";
  {
    ScopedEnv changed("SONVALE_DEVTOOLS", kept == "1" ? "0" : "1");
    const char* now = environment::get("SONVALE_DEVTOOLS");
    EXPECT_EQ(now ? now : "<unset>", kept);
    EXPECT_EQ(environment::lookup("SONVALE_DEVTOOLS"), now);
  }
  // Any other variable follows the environment.
  for (const char* value : {"/a/meminfo", "/b/meminfo"}) {
    ScopedEnv set("SONVALE_MEMINFO", value);
    EXPECT_STREQ(environment::get("SONVALE_MEMINFO"), value);
    EXPECT_STREQ(environment::lookup("SONVALE_MEMINFO"), value);
  }
  {
    ScopedEnv unset("SONVALE_MEMINFO", nullptr);
    EXPECT_EQ(environment::get("SONVALE_MEMINFO"), nullptr);
  }
  // A name outside the table reads as unset, even when it is set.
  ScopedEnv unlisted("SONVALE_NOT_A_SETTING", "1");
  EXPECT_EQ(environment::lookup("SONVALE_NOT_A_SETTING"), nullptr);
}

// The defaults the table documents are the ones the services use.
TEST(Environment, TheDocumentedAddressesAreTheDefaults) {
  struct Case {
    environment::Name name;
    std::string (*read)();
  };
  const Case cases[] = {
      {"SONVALE_API_BASE", [] { return cloud::api_base(); }},
      {"SONVALE_DEEPGRAM_BASE", [] { return deepgram::api_base(); }},
      {"SONVALE_ORVESSA_BASE", [] { return ai::orv::orvessa_base(); }},
      {"SONVALE_STT_MODEL_BASE", [] { return local_stt::models::download_base(); }},
      {"SONVALE_EMBED_MODEL_BASE", [] { return rag::embedding_model_base(); }},
  };
  for (const auto& c : cases) {
    ScopedEnv unset(c.name.variable().name.data(), nullptr);
    EXPECT_EQ("`" + c.read() + "`", c.name.variable().fallback) << c.name.text();
  }
}

}  // namespace
}  // namespace sonvale
