/*
 * Runs an update in two separate steps that share the guarded pending_ value. check asks the
 * service with the device token and stores the release it found, together with the authorization
 * header if the download may carry it. install takes a copy of that value under the install lock,
 * reserves the gate, then downloads, verifies, replaces the executable and restarts, sending a
 * progress event at each phase. Failures in either step pass through failed, which logs the reason
 * and returns the general message, except a missing pending update or a refused reservation, which
 * are returned directly.
 */
#include "shell/updates.h"

#include <iostream>

#include "cloud/account.h"
#include "core/app.h"
#include "core/events.h"
#include "shell/updates/install.h"
#include "shell/updates/signature.h"
#include "shell/updates/transport.h"

namespace sonvale::updates {

Json UpdateStatus::to_json() const {
  return Json{{"configured", configured}, {"currentVersion", current_version}, {"canInstall", can_install}};
}

Json UpdateCheckResult::to_json() const {
  Json j = Json::object();
  j["available"] = available;
  if (version) j["version"] = *version;
  if (notes) j["notes"] = *notes;
  if (published_at) j["publishedAt"] = *published_at;
  return j;
}

void emit_progress(Events& events, UpdatePhase phase, uint64_t downloaded, std::optional<uint64_t> total) {
  const char* name = phase == UpdatePhase::Downloading ? "downloading"
                     : phase == UpdatePhase::Verifying ? "verifying"
                                                       : "installing";
  Json payload{{"phase", name}, {"downloaded", downloaded}};
  if (total) payload["total"] = *total;
  try {
    events.emit(std::string(kProgressEvent), payload);
  } catch (...) {  // a window that cannot take it misses one step of a progress bar
  }
}

}  // namespace sonvale::updates

namespace sonvale {

using namespace updates;

namespace {

// 4u << 20 is 4,194,304 bytes, the limit handed to the fetch of the release document.
constexpr size_t kMaxReleaseDocumentBytes = 4u << 20;

// The reason stays in the diagnostics; the page gets the kind's one message.
Error failed(UpdateFailure kind, std::string_view why) {
  std::cerr << "[updates] " << message(kind) << " (" << why << ")\n";
  return to_error(kind);
}

}  // namespace

UpdatesManager::UpdatesManager(UpdatesParams params) : params_(std::move(params)) {
  // A restart function given by the caller is kept; the default wraps restart_into, whose returned
  // Error becomes a failed Status.
  if (!params_.restart)
    params_.restart = [](App& app, const std::filesystem::path& exe, const std::vector<std::string>& args) -> Status {
      return restart_into(app, exe, args);
    };
}

UpdateStatus UpdatesManager::status(bool session_open, bool mirror_active) const {
  UpdateStatus s;
  s.current_version = params_.current_version;
  auto flags = gate_.flags();
  // Installing is possible only if the gate's flags could be read and equal a default
  // ActivityState. Unreadable flags count as busy.
  s.can_install = flags && *flags == ActivityState{} && !session_open && !mirror_active;
  return s;
}

std::optional<Release> UpdatesManager::pending() const {
  // There are two layers to test: p says whether the guarded value could be read, *p whether an
  // update is pending. Both negative cases look the same to the caller.
  auto p = pending_.get();
  if (!p || !*p) return std::nullopt;
  return (*p)->release;
}

Result<std::optional<Release>> UpdatesManager::ask_service(const std::string& url,
                                                            const std::string& authorization) const {
  // Parsed before anything is sent, because read_release needs a version to compare the offered
  // one with.
  auto current = Version::parse(params_.current_version);
  if (!current) return Error("the running version is not a semantic version");
  auto document = fetch_release_document(url, authorization, params_.check_timeout, kMaxReleaseDocumentBytes);
  if (!document) return document.error();
  // A fetch that succeeds without a document is passed on as success with no release, not as an
  // error.
  if (!*document) return std::optional<Release>();
  // The key joins target and architecture, so "linux" and "x86_64" look up "linux-x86_64".
  auto release = read_release(**document, *current, params_.target + "-" + params_.arch);
  // Applies to every release found, whether or not its download will carry the token. One that
  // fails here turns the whole check into an error, so it never becomes pending.
  if (release && *release && !http::credentials_allowed((*release)->url))
    return Error("the release's download is not https");
  return release;
}

Result<UpdateCheckResult> UpdatesManager::check(secrets::SecretStore* store) {
  auto token = cloud::device_token(store);
  if (!token) return failed(UpdateFailure::CheckFailed, "no device token");
  auto header = authorization_header(*token);
  // Wiped before the header is tested, so the token's own string is cleared on the failure path as
  // well.
  wipe(*token);
  if (!header) return failed(UpdateFailure::CheckFailed, "the device token cannot be sent");
  std::string authorization = std::move(*header);
  // Holds a reference to authorization, which is declared earlier and so destroyed later: the wipe
  // runs at every return below while the string still exists. The copy kept in the pending update
  // is a separate string and is not touched.
  struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { wipe(secret); }
  } wipe_on_exit{authorization};

  const std::string url = fill_endpoint(params_.endpoint, params_.target, params_.arch, params_.current_version);
  auto release = ask_service(url, authorization);
  if (!release) return failed(UpdateFailure::CheckFailed, release.error().text());

  UpdateCheckResult out;
  // Stays empty when nothing newer is offered, and storing it then clears an earlier pending
  // update. A check that fails before the store leaves the earlier one in place.
  std::optional<Pending> next;
  if (*release) {
    Release& r = **release;
    out.available = true;
    out.version = r.version;
    if (r.notes) out.notes = std::string(cut_notes(*r.notes, kMaxNotesBytes));
    if (r.pub_date.is_string()) out.published_at = r.pub_date.get<std::string>();
    // r is moved from here, so the fields of out had to be copied first, and the origin test below
    // reads the URL through next.
    next = Pending{std::move(r), std::nullopt};
    // The token belongs to the update service: a download elsewhere goes
    // without it.
    if (same_origin(next->release.url, url)) next->authorization = authorization;
  }
  auto stored = pending_.with([&](std::optional<Pending>& p) { p = std::move(next); });
  if (!stored) return failed(UpdateFailure::CheckFailed, stored.error().text());
  return out;
}

Status UpdatesManager::install(App& app) {
  std::lock_guard lock(install_mu_);
  // Read only after the lock is held, so a call that waited for another installation takes
  // whatever is pending by then.
  auto pending = pending_.get();
  if (!pending || !*pending) return to_error(UpdateFailure::NoPendingUpdate);
  return install_locked(app, **pending);
}

// Works on the caller's copy, so a check that replaces pending_ meanwhile cannot change the URL,
// signature or version halfway through. The order matters: nothing reaches the disk before the
// signature check, and the restart comes only after the file is in place.
Status UpdatesManager::install_locked(App& app, const Pending& pending) {
  const auto inputs = capture_inputs(app.state());
  // Held until the new program runs, or dropped with any failure below.
  auto reservation = gate_.reserve_install(inputs.session_open, inputs.mirror_active);
  if (!reservation) return reservation.error();

  Events& events = app.events();
  emit_progress(events, UpdatePhase::Downloading, 0, std::nullopt);
  // One fixed point in time for download and verification together; with the default 600,000 ms
  // that is ten minutes from here.
  const auto deadline = std::chrono::steady_clock::now() + params_.download_timeout;
  DownloadRequest request{pending.release.url, pending.authorization, deadline, params_.max_bundle_bytes};
  auto download = download_bundle(request, [&events](const DownloadProgress& p) {
    emit_progress(events, UpdatePhase::Downloading, p.downloaded, p.total);
  });
  if (!download) return failed(UpdateFailure::DownloadFailed, download.error().text());
  const DownloadProgress done = download->progress;
  emit_progress(events, UpdatePhase::Verifying, done.downloaded, done.total);
  if (auto ok = verify_bundle(download->bytes, pending.release.signature, params_.public_key, pending.release.version);
      !ok)
    return failed(UpdateFailure::DownloadFailed, ok.error().text());
  // verify_bundle takes no deadline, so the time it used is checked afterwards, before the
  // executable is touched.
  if (std::chrono::steady_clock::now() > deadline)
    return failed(UpdateFailure::DownloadFailed, "the time limit ran out during verification");

  emit_progress(events, UpdatePhase::Installing, done.downloaded, done.total);
  if (params_.executable.empty()) return failed(UpdateFailure::InstallFailed, "the running program's path is unknown");
  ReplaceParams target{params_.executable, pending.release.version, params_.version_timeout};
  if (auto ok = replace_executable(download->bytes, target); !ok)
    return failed(UpdateFailure::InstallFailed, ok.error().text());
  // The bundle is not needed any more; the restart should not carry it.
  download->bytes = std::string();

  if (auto restarted = params_.restart(app, params_.executable, params_.arguments); !restarted) {
    // The new version is in place but could not be started from here: end
    // the program, the next launch runs it.
    std::cerr << "[updates] " << restarted.error().text() << "\n";
    app.request_exit(0);
  }
  // Also reached after a failed restart: the new program is already installed, so the call still
  // counts as a success.
  return {};
}

}  // namespace sonvale
