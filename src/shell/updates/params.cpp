// The running program's update settings. Kept apart so that a new key from
// the build setting recompiles only this file.
#include <sys/utsname.h>

#include <cstdlib>

#include "cloud/client.h"
#include "core/app_context.h"
#include "core/environment.h"
#include "shell/updates.h"
#include "shell/updates/install.h"

#ifndef SONVALE_UPDATE_PUBKEY
#define SONVALE_UPDATE_PUBKEY ""
#endif

namespace sonvale {

namespace {

std::string machine_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
#endif
}

}  // namespace

UpdatesParams UpdatesParams::default_params() {
  UpdatesParams p;
  p.endpoint = updates::build_endpoint(environment::get("SONVALE_API_BASE"), cloud::kDefaultApiBase);
  p.arch = machine_arch();
  p.current_version = std::string(AppContext::version);
  const char* key = environment::get("SONVALE_UPDATE_PUBKEY");
  p.public_key = key != nullptr ? key : SONVALE_UPDATE_PUBKEY;
  p.executable = updates::own_executable();
  p.arguments = updates::own_arguments();
  return p;
}

}  // namespace sonvale
