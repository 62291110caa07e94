// Shared helpers of the cloud tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "commands/registry.h"
#include "core/app.h"
#include "core/router.h"
#include "settings/secrets.h"

namespace sonvale::cloudtest {

// Sets (or unsets, with a null value) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
