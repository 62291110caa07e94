// What the engine's tests share: a fresh home, an App whose events are
// recorded, and a scripted runtime behind a FakeHttpServer.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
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

// A machine's graphics cards as the program finds them: a sysfs tree of
// DRM cards (SONVALE_SYSFS) and an nvidia-smi first on PATH, both under
// `dir`. The two variables are set for the life of the object; with nothing
// added the machine has no card, whatever the real one has.
class FakeGraphics {
 public:
  explicit FakeGraphics(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(sysfs() / "class/drm");
    std::filesystem::create_directories(bin());
    nvidia_smi("exit 9");
    for (const char* name : {"SONVALE_SYSFS", "PATH"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    path_ = bin().string() + ":" + saved_[1].second.value_or("/usr/bin:/bin");
    ::setenv("SONVALE_SYSFS", sysfs().c_str(), 1);
    ::setenv("PATH", path_.c_str(), 1);
  }
  ~FakeGraphics() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  FakeGraphics(const FakeGraphics&) = delete;
  FakeGraphics& operator=(const FakeGraphics&) = delete;

  std::filesystem::path sysfs() const { return dir_ / "sys"; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  // The fake's folder, then the PATH the test process had.
  const std::string& path() const { return path_; }

  // /sys/class/drm/<card>/device with its vendor id and memory in bytes.
  void drm_card(const std::string& card, const std::string& vendor, uint64_t total, uint64_t used) {
    const auto device = sysfs() / "class/drm" / card / "device";
    write_text(device / "vendor", vendor + "\n");
    write_text(device / "mem_info_vram_total", std::to_string(total) + "\n");
    write_text(device / "mem_info_vram_used", std::to_string(used) + "\n");
  }
  // An nvidia-smi that runs `body` when asked exactly the program's query,
  // and fails otherwise.
  void nvidia_smi(const std::string& body) {
    const auto script = bin() / "nvidia-smi";
    write_text(script,
               "#!/bin/sh\n"
               "[ \"$*\" = \"--query-gpu=memory.total,memory.used --format=csv,noheader,nounits\" ] || exit 64\n" +
                   body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

 private:
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string path_;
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
