// A back end with the updates commands, a fake update service on loopback
// and a stand-in program in a temporary folder for the updates to replace.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/updates.h"
#include "core/app.h"
#include "core/router.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "shell/updates.h"
#include "support/fake_http_server.h"
#include "support/router_call.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/update_fixtures.h"

namespace sonvale::testing {

// Runs the update commands in process against a loopback server, with a script standing in for the
// installed program. The constructor prepares the script and registers the commands, but the
// manager exists only after `start()`, so a test may first adjust what `params()` returns.
// Commands then go through the router to the manager, which talks to the fake server. Progress
// events and restart requests are recorded under one mutex, and tests read them as copies through
// `sent()` and `restarted()`.
inline constexpr const char* kToken = "device-token-123";
inline constexpr const char* kCheckPath = "/v1/updates/linux/x86_64/0.9.0";

class UpdatesTest : public ::testing::Test {
 public:
  struct Event {
    std::string phase;
    uint64_t downloaded;
    // Empty when the event carried no `total`, which keeps an unknown size distinct from a size of
    // zero.
    std::optional<uint64_t> total;
  };
  struct Restart {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    updates::ActivityState flags;  // the gate while the restart runs
  };

  UpdatesTest() {
    std::filesystem::create_directories(dir);
    write_text(exe, version_script("0.9.0"));
    ::chmod(exe.c_str(), 0755);
    app.state().manage(sessions);
    app.state().manage(mirror);
    commands::register_updates_commands(router);
    // Copies each progress event into a typed record under the lock, so a test can read the list
    // while an update is still reporting.
    app.events().listen("updates:progress", [this](const std::string&, const Json& p) {
      std::lock_guard lk(mu);
      std::optional<uint64_t> total;
      if (p.contains("total")) total = p["total"].get<uint64_t>();
      events.push_back({p["phase"].get<std::string>(), p["downloaded"].get<uint64_t>(), total});
    });
  }

  // The parameters of the service under test; `start()` builds it.
  UpdatesParams params() {
    UpdatesParams p;
    p.endpoint = updates::build_endpoint(server.url("/").c_str(), "https://unused.test");
    p.arch = "x86_64";
    p.current_version = "0.9.0";
    p.public_key = signer.public_key();
    p.executable = exe;
    p.arguments = {"sonvale", "--headless"};
    // Replaces the real restart with a record of what it would have run. It reads the gate through
    // `manager`, so that member must be set before an install can reach this point.
    p.restart = [this](App&, const std::filesystem::path& e, const std::vector<std::string>& args) -> Status {
      std::lock_guard lk(mu);
      restarts.push_back({e, args, *manager->gate().flags()});
      return {};
    };
    return p;
  }
  // Takes the parameters by value so a test can change single fields first. The manager is shared
  // with the app state, so commands and direct test calls see the same pending update and gate.
  void start(UpdatesParams p) {
    manager = std::make_shared<UpdatesManager>(std::move(p));
    app.state().manage(manager);
  }
  void start() { start(params()); }

  // The release document of a signed bundle at `bundle_url` (default: this
  // server's /bundle.tar.gz).
  Json release(const std::string& version, const std::string& bundle, std::string bundle_url = {}) {
    if (bundle_url.empty()) bundle_url = server.url("/bundle.tar.gz");
    return Json{{"version", version},
                {"notes", "Better things"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"url", bundle_url},
                {"signature", signer.sign_release(bundle, version)}};
  }
  // Serves `doc` at the check's path and `bundle` at /bundle.tar.gz.
  void serve(const Json& doc, const std::string& bundle) {
    // Captures copies, so the handler stays valid after the caller's document and bundle are gone.
    server.set_handler([doc, bundle](const RecordedRequest& r) {
      if (r.target == kCheckPath) return FakeResponse::json(200, doc.dump());
      if (r.target == "/bundle.tar.gz") return FakeResponse::text(200, bundle, "application/gzip");
      return FakeResponse::text(404, "");
    });
  }
  std::string new_program(const std::string& version = "0.9.1") {
    return make_bundle({{"sonvale", version_script(version, "echo new\n")}});
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    return call_command(router, name, std::move(args));
  }
  std::vector<Event> sent() {
    std::lock_guard lk(mu);
    return events;
  }
  std::vector<Restart> restarted() {
    std::lock_guard lk(mu);
    return restarts;
  }
  size_t requests_to(const std::string& target) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target;
    return n;
  }
  // Whatever is in the program's folder besides the program.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    // Entries are built from `dir` just as `exe` is, so the paths compare equal for the program
    // itself. The order of the result is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path() != exe) out.push_back(e.path().filename().string());
    return out;
  }

  TempHome home;  // first: everything below sees the redirected folders
  ScopedEnv token{"SONVALE_DEVICE_TOKEN", std::string(kToken)};
  FakeHttpServer server;
  TestSigner signer;
  // Members initialise in declaration order: `dir` needs `home`, `exe` needs `dir`, and `router`
  // needs `app`. Keep them in this order.
  std::filesystem::path dir = home.root() / "opt" / "sonvale";
  std::filesystem::path exe = dir / "sonvale";
  App app;
  Router router{app};
  std::shared_ptr<RecordingSessions> sessions = std::make_shared<RecordingSessions>();
  std::shared_ptr<RecordingMirrorStore> mirror = std::make_shared<RecordingMirrorStore>();
  std::shared_ptr<UpdatesManager> manager;
  std::mutex mu;
  std::vector<Event> events;
  std::vector<Restart> restarts;
};

}  // namespace sonvale::testing
