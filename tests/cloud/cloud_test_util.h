// Shared helpers of the cloud tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/secrets.h"
#include "support/scoped_env.h"

namespace sonvale::cloudtest {

using ScopedEnv = testing::ScopedEnv;

// Runs a command as the page would, through the full router, with the
// credential store that the start-up would choose here: the file back end
// (this program keeps its tests in a fresh home).
class Commands {
 public:
  Commands() {
    app_.state().manage<secrets::SecretStore>(std::make_shared<secrets::FileStore>());
    register_all_commands(router_);
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    Call c;
    c.name = name;
    c.args = std::move(args);
    return router_.run_now(c);
  }
  App& app() { return app_; }

 private:
  App app_;
  Router router_{app_};
};

}  // namespace sonvale::cloudtest
