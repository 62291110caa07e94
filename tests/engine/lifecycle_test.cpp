// The runtime's lifecycle against a real child: the fake runtime, launched,
// adopted, never ready, dead, started from several threads at once, and the
// program itself killed.
#include <signal.h>
#include <stdlib.h>

#include <future>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "support/bridge_client.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace sonvale::testing {
namespace {

using ai::LocalEngine;
using namespace std::chrono_literals;

// A runtime with two installed models, one of them loaded.
void serve_runtime(FakeHttpServer& upstream) {
  // Both /api/tags and /api/ps have fixed answers and other targets get an empty object. The
  // second entry of /api/tags carries neither size nor modified_at, so a test that lists the
  // models also covers the defaults: sizeBytes 0 and modifiedAt null.
  upstream.set_handler([](const RecordedRequest& r) {
    if (r.target == "/api/tags")
      return runtime_json(R"({"models":[{"name":"qwen2.5:3b","size":1900,"modified_at":"2025-01-01T00:00:00Z"},)"
                          R"({"name":"llama3.2:1b"}]})");
    if (r.target == "/api/ps") return runtime_json(R"({"models":[{"name":"qwen2.5:3b","size":5,"size_vram":0}]})");
    return runtime_json("{}");
  });
}

// Compares the whole target and keeps the order of requests(), so size() counts the calls to one
// endpoint.
std::vector<RecordedRequest> requests_to(const FakeHttpServer& s, const std::string& target) {
  std::vector<RecordedRequest> out;
  for (const auto& r : s.requests())
    if (r.target == target) out.push_back(r);
  return out;
}

// One JSON value lets a single dump() comparison cover the values, the key order and the nulls.
Json models_json(const std::vector<ai::InstalledModel>& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(m.to_json());
  return out;
}

class LifecycleTest : public EngineTest {};

TEST_F(LifecycleTest, OwnRuntimeStartsReportsAndStops) {
  FakeHttpServer upstream;
  serve_runtime(upstream);
  install_fake(upstream);
  // The program's secrets and its own settings stay with it; what the
  // runtime and the graphics drivers read passes.
  const std::vector<std::pair<const char*, bool>> variables = {
      {"SONVALE_DEVICE_TOKEN", false}, {"ORVESSA_API_KEY", false},   {"OPENAI_API_KEY", false},
      {"DEEPGRAM_API_KEY", false},     {"SONVALE_UPDATE_PUBKEY", false}, {"GITHUB_TOKEN", false},
      {"AWS_SECRET", false},           {"PGPASSWORD_X_PASSWORD", false}, {"my_api_key", false},
      {"ORVESSA_URL", false},          {"CUDA_VISIBLE_DEVICES", true}, {"HIP_VISIBLE_DEVICES", true},
      {"ROCR_VISIBLE_DEVICES", true},  {"HSA_OVERRIDE_GFX_VERSION", true}, {"OLLAMA_DEBUG", true},
      {"LD_LIBRARY_PATH", true},       {"HTTPS_PROXY", true},        {"no_proxy", true},
      {"TOKENIZERS_PARALLELISM", true}, {"KEYBOARD", true},
  };
  // The flag plays no part here: every variable is set, to "v-" plus its own name, so a value
  // found in the child can be told from one it had already. The pointers keep the settings in
  // place until set.clear().
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& [name, kept] : variables) set.push_back(std::make_unique<ScopedEnv>(name, std::string("v-") + name));
  LocalEngine engine(params());

  // The upstream could already list two models, yet the expected list is empty: an installed
  // runtime that is not running has nothing to report.
  EXPECT_EQ(engine.status().dump(), R"({"state":"installed","models":[]})");
  auto port = engine.start(app);
  // The child got its environment at launch, so the settings can go as soon as start() has
  // returned.
  set.clear();
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(engine.port(), *port);
  EXPECT_EQ(events.named("engine:status"), std::vector<Json>{"running"});

  auto launches = fake_launches(fake_state());
  ASSERT_EQ(launches.size(), 1u);
  const auto& l = launches[0];
  EXPECT_EQ(l.args, std::vector<std::string>{"serve"});
  // The port that start() returns must be the very one the child was told to bind.
  EXPECT_EQ(l.env.at("OLLAMA_HOST"), "127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(l.env.at("OLLAMA_MODELS"), ai::local_engine::models_dir()->string());
  EXPECT_EQ(l.env.at("OLLAMA_MAX_LOADED_MODELS"), "1");
  EXPECT_EQ(l.env.at("OLLAMA_NUM_PARALLEL"), "1");
  for (const auto& [name, kept] : variables) {
    SCOPED_TRACE(name);
    // A missing variable is read as an empty string because at() would throw and hide the names
    // still to be checked. An empty string never equals "v-" plus a name, so the check fails as it
    // should.
    if (kept) EXPECT_EQ(l.env.count(name) ? l.env.at(name) : "", std::string("v-") + name);
    else EXPECT_EQ(l.env.count(name), 0u);
  }
  EXPECT_EQ(l.env.at("HOME"), home.home().string());
  EXPECT_EQ(l.env.at("PATH"), std::getenv("PATH"));
  EXPECT_EQ(l.stdin_target, "/dev/null");

  // A known port is answered without a request.
  const size_t before = upstream.requests().size();
  EXPECT_EQ(*engine.start(app), *port);
  EXPECT_EQ(upstream.requests().size(), before);

  // No pull, warm-up or benchmark has run here, so the current model is named by hand; the status
  // then carries it between the port and the list.
  engine.set_current_model("qwen2.5:3b");
  EXPECT_EQ(engine.status().dump(), R"({"state":"running","port":)" + std::to_string(*port) +
                                        R"(,"model":"qwen2.5:3b","models":["qwen2.5:3b","llama3.2:1b"]})");
  auto models = engine.installed_models(app);
  ASSERT_TRUE(models);
  EXPECT_EQ(models_json(*models).dump(),
            R"([{"name":"qwen2.5:3b","sizeBytes":1900,"modifiedAt":"2025-01-01T00:00:00Z"},)"
            R"({"name":"llama3.2:1b","sizeBytes":0,"modifiedAt":null}])");

  engine.stop();
  EXPECT_TRUE(wait_process_gone(l.pid, 5000));
  // In Ollama's API an empty prompt generates no text and keep_alive 0 drops the model at once, so
  // this request unloads the model before the process ends.
  auto unloads = requests_to(upstream, "/api/generate");
  ASSERT_EQ(unloads.size(), 1u);
  EXPECT_EQ(unloads[0].method, "POST");
  EXPECT_EQ(unloads[0].body, R"({"model":"qwen2.5:3b","prompt":"","stream":false,"keep_alive":0})");
  EXPECT_EQ(engine.port(), std::nullopt);
  EXPECT_EQ(engine.status().dump(), R"({"state":"installed","models":[]})");
  // Stopping an idle engine asks nothing.
  const size_t after = upstream.requests().size();
  engine.stop();
  EXPECT_EQ(upstream.requests().size(), after);
  // The one event is from the first start: neither the repeated start nor the two stops may send
  // another.
  EXPECT_EQ(events.named("engine:status").size(), 1u);
}

TEST_F(LifecycleTest, RelaysTheRuntimesOutput) {
  FakeHttpServer upstream;
  serve_runtime(upstream);
  install_fake(upstream);
  LocalEngine engine(params());
  ::testing::internal::CaptureStderr();
  // The child's whole life falls inside the capture, and the capture ends before the first
  // assertion. A fatal assertion in between would return with stderr still redirected.
  auto port = engine.start(app);
  engine.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(port);
  // Each search is for a complete line, prefix and line feed included, so other output may
  // surround it.
  EXPECT_NE(err.find("[ollama] fake runtime starting\n"), std::string::npos) << err;
  // An invalid byte is replaced and the relay goes on.
  EXPECT_NE(err.find("[ollama] a line with a bad byte \xEF\xBF\xBD here\n"), std::string::npos) << err;
}

TEST_F(LifecycleTest, AdoptsAServiceAndNeverStopsIt) {
  FakeHttpServer service;
  serve_runtime(service);
  auto p = params();
  // Nothing is installed in this test, so an engine that reaches the running state can only have
  // adopted the service.
  p.adoption_port = service.port();

  {
    // The status alone adopts, and says nothing.
    LocalEngine engine(p);
    // This engine is destroyed at the end of the block without stop(). The single unload counted
    // further down covers both engines, so the destructor adds none to the one from stop().
    auto s = engine.status();
    EXPECT_EQ(s["state"], "running");
    EXPECT_EQ(s["port"], service.port());
    EXPECT_EQ(engine.port(), service.port());
    EXPECT_TRUE(events.named("engine:status").empty());
  }

  LocalEngine engine(p);  // nothing installed: adoption does not need it
  auto port = engine.start(app);
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(*port, service.port());
  engine.stop();
  EXPECT_EQ(requests_to(service, "/api/generate").size(), 1u);  // unloaded, not stopped
  // The service still answers after stop(), so a second start adopts it again and sends a second
  // "adopted" event.
  EXPECT_EQ(*engine.start(app), service.port());
  EXPECT_EQ(events.named("engine:status"), (std::vector<Json>{"adopted", "adopted"}));
}

TEST_F(LifecycleTest, NothingInstalled) {
  LocalEngine engine(params());
  // In this state the status has no models key at all, unlike "installed", where the list is
  // present and empty.
  EXPECT_EQ(engine.status().dump(), R"({"state":"notInstalled"})");
  EXPECT_EQ(engine.start(app).error().text(), "engine not installed");
  EXPECT_EQ(engine.installed_models(app).error().text(), "engine not installed");
  // The status created the engine's folders on the way.
  EXPECT_TRUE(std::filesystem::is_directory(home.data_home() / "sonvale/engine/runtime"));
}

TEST_F(LifecycleTest, ARuntimeThatNeverAnswersIsKilled) {
  FakeHttpServer upstream;
  install_fake(upstream, {.never_listen = true});
  LocalEngine engine(params());
  auto t0 = std::chrono::steady_clock::now();
  auto port = engine.start(app);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "engine did not become ready in 15 s");
  // The full wait is 60 × 250 ms = 15 s, or 59 × 250 ms = 14.75 s if no pause follows the last
  // try. The bound of 14 s holds for both.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 14s);  // 60 tries, 250 ms apart
  auto launches = fake_launches(fake_state());
  ASSERT_EQ(launches.size(), 1u);
  // Checked without waiting: start() has to end the child before it returns the error.
  EXPECT_FALSE(process_alive(launches[0].pid));
  EXPECT_TRUE(events.named("engine:status").empty());
  EXPECT_EQ(engine.status()["state"], "installed");
}

TEST_F(LifecycleTest, AnotherProgramOnTheChosenPortIsNotTakenForTheRuntime) {
  // Between the choice of a free port and the runtime's bind, another
  // program can take the port; its answers must not make the engine ready.
  FakeHttpServer stranger;
  serve_runtime(stranger);
  FakeHttpServer upstream;
  install_fake(upstream, {.never_listen = true});
  auto p = params();
  // Fixing the engine's own port to the stranger's makes the race happen on every run.
  p.own_port = stranger.port();
  // Four short tries replace the full wait; the expected error text stays the same.
  p.ready_tries = 4;
  p.ready_pause = 10ms;
  LocalEngine engine(p);
  auto port = engine.start(app);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "engine did not become ready in 15 s");
  // The stranger answered each of the four tries with a valid model list and was still refused.
  // Without this count the test would also pass if it had never been asked.
  EXPECT_EQ(requests_to(stranger, "/api/tags").size(), 4u);
  EXPECT_FALSE(engine.port());
}

TEST(PortOwnership, ListenersAreFoundByProcessGroup) {
  FakeHttpServer listening;  // a socket of this process, listening
  const uint16_t closed = closed_port();
  struct Case {
    uint16_t port;
    pid_t group;
    bool owned;
  } cases[] = {
      {listening.port(), ::getpgrp(), true},
      {listening.port(), ::getpgrp() + 100000, false},  // no such group
      {closed, ::getpgrp(), false},                     // bound, not listening
  };
  // The comparison is with a filled optional, so an empty result fails in every case, even where
  // false is expected: the function must reach a definite answer.
  for (const auto& c : cases)
    EXPECT_EQ(ai::local_engine::port_listened_by_group(c.port, c.group), std::optional<bool>(c.owned))
        << c.port << " in group " << c.group;
}

TEST_F(LifecycleTest, ADeadChildIsNoticedAndRelaunched) {
  FakeHttpServer upstream;
  serve_runtime(upstream);
  install_fake(upstream);
  LocalEngine engine(params());
  ASSERT_TRUE(engine.start(app));
  auto first = fake_launches(fake_state());
  ASSERT_EQ(first.size(), 1u);
  ::kill(first[0].pid, SIGKILL);
  ASSERT_TRUE(wait_process_gone(first[0].pid, 5000));

  Json s;
  // The death of the process and the engine's notice of it are separate events, so the status is
  // polled for up to 100 × 20 ms = 2 s. If the time runs out, the comparison below fails.
  for (int i = 0; i < 100; ++i) {  // until the engine has reaped it
    s = engine.status();
    if (s["state"] != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(s.dump(), R"({"state":"installed","models":[]})");
  auto port = engine.start(app);
  ASSERT_TRUE(port) << port.error().text();
  // Launch records add up over the test: one from the first start, one from the relaunch.
  EXPECT_EQ(fake_launches(fake_state()).size(), 2u);
  engine.stop();
}

TEST_F(LifecycleTest, OverlappingStartsShareOneRuntime) {
  FakeHttpServer upstream;
  serve_runtime(upstream);
  install_fake(upstream);
  LocalEngine engine(params());
  std::vector<std::future<Result<uint16_t>>> starts;
  // The async policy gives each call its own thread; the default policy may defer the calls and
  // run them one after another in get(). The futures are declared after the engine, so their
  // destructors wait for the threads while it still exists.
  for (int i = 0; i < 4; ++i) starts.push_back(std::async(std::launch::async, [&] { return engine.start(app); }));
  std::set<uint16_t> ports;
  for (auto& f : starts) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().text();
    ports.insert(*r);
  }
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(fake_launches(fake_state()).size(), 1u);
  EXPECT_EQ(events.named("engine:status").size(), 1u);
  engine.stop();
}

TEST_F(LifecycleTest, StopKillsARuntimeThatIgnoresSigterm) {
  FakeHttpServer upstream;
  serve_runtime(upstream);
  install_fake(upstream, {.ignore_sigterm = true});
  auto p = params();
  // Shortens the wait between the polite signal, which this child ignores, and the kill.
  p.stop_grace = 300ms;
  LocalEngine engine(p);
  ASSERT_TRUE(engine.start(app));
  auto launches = fake_launches(fake_state());
  ASSERT_EQ(launches.size(), 1u);
  engine.stop();
  // Checked without waiting: stop() may return only once the child is gone.
  EXPECT_FALSE(process_alive(launches[0].pid));
}

// The program's own runtime must not outlive it, however it ends.
class ProgramExitTest : public EngineTest, public ::testing::WithParamInterface<int> {};

// The parameter is the signal that ends the program. The real binary runs as a child, because the
// signal would otherwise end the test itself.
TEST_P(ProgramExitTest, LeavesNoRuntimeBehind) {
  FakeHttpServer upstream;
  serve_runtime(upstream);
  install_fake(upstream);
  auto env = home.env();
  // With nothing listening on this port there is no service to adopt, so the program has to launch
  // the fake runtime.
  env["SONVALE_OLLAMA_PORT"] = std::to_string(closed_port());
  env["SONVALE_OLLAMA_SYSTEM_PATHS"] = "";
  Child program({SONVALE_BIN, "--headless"}, env);
  auto ready = expect_ready(program);
  ASSERT_NE(ready.port, 0);
  auto r = http_request(ready.port, "POST", "/ipc/engine_start", {{"Authorization", "Bearer " + ready.token}}, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto launches = fake_launches(fake_state());
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(r.body, std::to_string(std::stoi(launches[0].env.at("OLLAMA_HOST").substr(10))));

  program.signal(GetParam());
  // The runtime is the program's child, not the test's, so it cannot be waited for in the same
  // way; its pid is polled after the program has ended.
  EXPECT_TRUE(program.wait().has_value());
  EXPECT_TRUE(wait_process_gone(launches[0].pid, 10000));
}

// SIGTERM lets the program clean up. SIGKILL cannot be caught, so in that case the runtime has to
// end without any help from the program's own code.
INSTANTIATE_TEST_SUITE_P(Signals, ProgramExitTest, ::testing::Values(SIGTERM, SIGKILL));

}  // namespace
}  // namespace sonvale::testing
