// What the engine's tests share: a fresh home, an App whose events are
// recorded, and a scripted runtime behind a FakeHttpServer.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/engine/files.h"
#include "ai/engine/local_engine.h"
#include "core/app.h"
#include "support/fake_http_server.h"
#include "support/fake_ollama.h"
#include "support/temp_home.h"

namespace sonvale::testing {

struct RecordedEvents {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;

  void attach(App& app) {
    app.events().listen("", [this](const std::string& name, const Json& payload) {
      std::lock_guard lk(mu);
      list.emplace_back(name, payload);
    });
  }
  std::vector<Json> named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (const auto& [n, p] : list)
      if (n == name) out.push_back(p);
    return out;
  }
};

// A JSON reply of the runtime's shape.
inline FakeResponse runtime_json(const std::string& body, int status = 200) { return FakeResponse::json(status, body); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { events.attach(app); }

  // Engine parameters for a machine without a system install and without a
  // service on the adoption port.
  ai::LocalEngine::Params params() {
    auto p = ai::LocalEngine::Params{};
    p.adoption_port = closed_port();
    p.github_api_base = "http://127.0.0.1:1";
    p.system_places = {};
    p.registry.library_base = "http://127.0.0.1:1";
    return p;
  }

  std::filesystem::path own_exe() { return *ai::local_engine::engine_path(); }
  std::filesystem::path fake_state() { return home.root() / "fake-state"; }

  void install_fake(FakeHttpServer& upstream, FakeRuntimeOptions o = {}) {
    write_fake_runtime(own_exe(), upstream.port(), fake_state(), o);
  }

  TempHome home;
  App app;
  RecordedEvents events;
};

}  // namespace sonvale::testing
