// The engine's commands as the page calls them: argument keys, results and
// error texts passed through unchanged.
#include <stdlib.h>

#include "commands/engine.h"
#include "core/router.h"
#include "engine_fixture.h"
#include "support/router_call.h"

namespace sonvale::testing {
namespace {

// Puts a real LocalEngine behind the commands and replaces what it would learn from the machine:
// memory comes from a written file, graphics cards from a fake tree and the model library from a
// local server.
class EngineCommands : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    meminfo = home.root() / "meminfo";
    // The figures are in kB: 16777216 / 1024 gives the 16384 MB of total memory expected below,
    // and 8388608 / 1024 the 8192 MB available.
    write_text(meminfo, "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n");
    ::setenv("SONVALE_MEMINFO", meminfo.c_str(), 1);
    graphics.emplace(home.root() / "machine");
    auto p = params();
    // The registry address is set before the engine is made from these parameters, so its requests
    // go to the fake server.
    p.registry.library_base = library.url();
    app.state().manage(std::make_shared<ai::LocalEngine>(p));
    commands::register_engine_commands(router);
  }
  // The environment belongs to the whole process, so the variable is removed here. Otherwise later
  // tests would look for this test's memory file.
  void TearDown() override {
    graphics.reset();
    ::unsetenv("SONVALE_MEMINFO");
  }

  // Folds both outcomes into one object under ok or err, so that a single comparison checks the
  // outcome and the value together.
  Json call(const std::string& name, Json args = Json::object()) {
    auto r = call_command(router, name, std::move(args));
    return r ? Json{{"ok", r.value()}} : Json{{"err", r.error().value()}};
  }

  std::filesystem::path meminfo;
  std::optional<FakeGraphics> graphics;
  FakeHttpServer library;
  // Declared in the derived fixture while app is in the base, so the router is destroyed before
  // the app it was built on.
  Router router{app};
};

TEST_F(EngineCommands, WithNothingInstalled) {
  EXPECT_EQ(call("engine_status").dump(), R"({"ok":{"state":"notInstalled"}})");
  EXPECT_EQ(call("engine_start").dump(), R"({"err":"engine not installed"})");
  EXPECT_EQ(call("engine_installed_models").dump(), R"({"err":"engine not installed"})");
  EXPECT_EQ(call("engine_pull_model", {{"model", "m"}}).dump(), R"({"err":"engine not installed"})");
  // Warming up and runtime information ask for a running engine, so they answer "not running" even
  // though nothing is installed either.
  EXPECT_EQ(call("engine_warmup", {{"model", "m"}}).dump(), R"({"err":"engine not running"})");
  EXPECT_EQ(call("engine_runtime_info").dump(), R"({"err":"engine not running"})");
  // Clearing the model and stopping an engine that is not there are both accepted and answer null.
  EXPECT_EQ(call("engine_set_model", {{"model", ""}}).dump(), R"({"ok":null})");
  EXPECT_EQ(call("engine_stop").dump(), R"({"ok":null})");
  // Here the model argument is missing altogether. Only the key's name is looked for, not the full
  // decoding text.
  EXPECT_TRUE(call("engine_pull_model")["err"].get<std::string>().find("model") != std::string::npos);
}

TEST_F(EngineCommands, AGraphicsCardsFreeMemoryDecidesTheFit) {
  // The card has 8 GiB with 1 GiB in use: 8192 - 1024 leaves the 7168 MB that the fit is measured
  // against.
  graphics->drm_card("card0", "0x1002", uint64_t{8} << 30, uint64_t{1} << 30);
  EXPECT_EQ(call("engine_system_info")["ok"].dump(),
            R"({"totalRamMb":16384,"availableRamMb":8192,"vramMb":8192,"vramUsedMb":1024,"vramAvailableMb":7168,)"
            R"j("gpuName":"AMD (card0)","gpuActive":null,"unifiedMemory":false,"memoryKind":"dedicated"})j");
  // A null override means none was given, so the card's free memory counts. The 0 further down is
  // a real figure and leaves no room on the GPU.
  auto rows = call("engine_catalog_with_fit", {{"vramOverrideMb", nullptr}})["ok"];
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows[0]["fit"].dump(), R"({"verdict":"gpu","note":"Fits on the GPU (0 GB of 7 GB free VRAM)."})");
  // 6500 MB is below the 7168 free, but close enough to be called tight.
  EXPECT_EQ(rows[7]["fit"]["verdict"], "gpuTight");  // qwen2.5:7b, 6500 MB
  EXPECT_EQ(rows[17]["fit"]["verdict"], "tooBig");   // llama3.1:70b
  // The page's override still replaces the card's figure.
  EXPECT_EQ(call("engine_catalog_with_fit", {{"vramOverrideMb", 0}})["ok"][0]["fit"]["verdict"], "cpu");
}

// No card is added to the fake tree here, so the video memory is 0 and the memory kind is system.
TEST_F(EngineCommands, MemoryCatalogueAndRegistry) {
  EXPECT_EQ(call("engine_system_info")["ok"].dump(),
            R"({"totalRamMb":16384,"availableRamMb":8192,"vramMb":0,"vramUsedMb":0,"vramAvailableMb":0,)"
            R"("gpuName":null,"gpuActive":null,"unifiedMemory":false,"memoryKind":"system"})");
  EXPECT_EQ(call("engine_library_base")["ok"], library.url());
  EXPECT_EQ(call("engine_catalog")["ok"].size(), 19u);

  // No graphics card: only the page's override makes a GPU fit.
  auto plain = call("engine_catalog_with_fit", {{"vramOverrideMb", nullptr}})["ok"];
  ASSERT_EQ(plain.size(), 19u);
  EXPECT_EQ(plain[0]["fit"]["verdict"], "cpu");
  // The same model that was a cpu fit a moment ago becomes a gpu fit, with the override as the
  // only difference.
  auto card = call("engine_catalog_with_fit", {{"vramOverrideMb", 8192}})["ok"];
  EXPECT_EQ(card[0]["fit"]["verdict"], "gpu");
  EXPECT_EQ(card[0].size(), 10u);

  // The page lists one model with one size, which is why the checks below expect a single row with
  // 7b as its best tag.
  library.set_handler([](const RecordedRequest&) {
    return FakeResponse::text(200, "<li x-test-model><div x-test-model-title title=\"qwen2.5\"></div>"
                                   "<span x-test-size>7b</span><span x-test-pull-count>1M</span></li>");
  });
  // This listing has to succeed before the forced refresh at the end, which depends on what it
  // stored. Both arguments are null and count as not given, so the fit is again cpu.
  auto reg = call("engine_registry", {{"vramOverrideMb", nullptr}, {"forceRefresh", nullptr}})["ok"];
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["bestTag"], "7b");
  EXPECT_EQ(reg[0]["tagsWithFit"][0]["fit"]["verdict"], "cpu");
  EXPECT_EQ(reg[0]["recommendationLabel"], "recommended");
  // From here the server still answers 200 but with no models in the page, so the refresh fails on
  // content and not on the connection.
  library.set_handler([](const RecordedRequest&) { return FakeResponse::text(200, "<html></html>"); });
  // A forced refresh of a page without models falls back to the file just written.
  EXPECT_EQ(call("engine_registry", {{"forceRefresh", true}})["ok"].size(), 1u);
}

}  // namespace
}  // namespace sonvale::testing
