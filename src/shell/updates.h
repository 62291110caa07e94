// The updates service: it checks for, downloads, verifies and installs
// updates (the pieces are in shell/updates/), and holds the capture/update
// gate (library/capture_update_gate.h) that keeps installations and captures
// apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "library/capture_update_gate.h"
#include "shell/updates/release.h"

namespace sonvale {

class App;
class Events;
namespace secrets {
class SecretStore;
}

namespace updates {

// The result of `updates_get_status`.
struct UpdateStatus {
  bool configured = true;
  std::string current_version;
  bool can_install = false;
  Json to_json() const;
};

// The result of `updates_check`; version, notes and publishedAt are left out
// when absent.
struct UpdateCheckResult {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;  // already cut to kMaxNotesBytes
  std::optional<std::string> published_at;
  Json to_json() const;
};
inline constexpr size_t kMaxNotesBytes = 16384;

enum class UpdatePhase { Downloading, Verifying, Installing };

// One "updates:progress" event; `total` is left out when no size was
// announced. Sending never fails the caller.
void emit_progress(Events& events, UpdatePhase phase, uint64_t downloaded, std::optional<uint64_t> total);
inline constexpr std::string_view kProgressEvent = "updates:progress";

}  // namespace updates

// What the updates service is built with. `default_params()` is the running
// program's: SONVALE_API_BASE (else the built-in base), this machine's
// architecture, the application's version, the key from the build setting
// SONVALE_UPDATE_PUBKEY (the environment variable of the same name replaces
// it), /proc/self/exe and /proc/self/cmdline as they are at start-up.
struct UpdatesParams {
  std::string endpoint;  // placeholders still in it (see updates::build_endpoint)
  std::string target = "linux";
  std::string arch;
  std::string current_version;
  std::string public_key;  // Base64 of a minisign public-key file; empty: nothing installs
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{600'000};  // download and verification together
  std::chrono::milliseconds version_timeout{10'000};    // the new program's --version
  uint64_t max_bundle_bytes = 512ull << 20;
  // Runs after a successful installation: the orderly shutdown and the
  // new program (updates::restart_into), which returns only when it fails.
  std::function<Status(App&, const std::filesystem::path&, const std::vector<std::string>&)> restart;

  static UpdatesParams default_params();
};

// The long-lived updates service: the capture/update gate, the endpoint, the
// pending update and the install lock.
//
// - The pending update's lock is held only to copy or replace it; a check
//   may run during an installation and replace it, never the copy being
//   installed.
// - `install` holds the install lock for its whole run (a second call waits
//   its turn on its own thread) and the gate's install reservation from
//   before the download until the new program runs; on failure both go and
//   the pending update stays.
// - Every failure is one `UpdateFailure` message; the reason goes to stderr
//   under "[updates]", the token never.
class UpdatesManager {
 public:
  explicit UpdatesManager(UpdatesParams params = UpdatesParams::default_params());

  updates::CaptureUpdateGate& gate() { return gate_; }
  const UpdatesParams& params() const { return params_; }

  updates::UpdateStatus status(bool session_open, bool mirror_active) const;
  // A copy of the pending update, or none.
  std::optional<updates::Release> pending() const;

  // Asks the service with the account's device token from `store` (null: the
  // environment only). No usable token: CheckFailed, and nothing is sent.
  Result<updates::UpdateCheckResult> check(secrets::SecretStore* store);

  // Downloads, verifies and installs the pending update, then restarts into
  // it; progress goes out as "updates:progress" through `app`'s events.
  Status install(App& app);

 private:
  struct Pending {
    updates::Release release;
    // The check's header, kept only when the download is on the endpoint's
    // own origin.
    std::optional<std::string> authorization;
  };
  // The check's exchange: the newer release, none, or why not.
  Result<std::optional<updates::Release>> ask_service(const std::string& url, const std::string& authorization) const;
  Status install_locked(App& app, const Pending& pending);

  UpdatesParams params_;
  updates::CaptureUpdateGate gate_;
  Guarded<std::optional<Pending>> pending_{"updates poisoned"};
  std::mutex install_mu_;
};

}  // namespace sonvale
