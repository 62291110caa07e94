#include "shell/updates.h"

#include "library/mirror.h"
#include "library/recording_sessions.h"

namespace sonvale::updates {

std::string_view message(UpdateFailure kind) {
  switch (kind) {
    case UpdateFailure::CaptureBusy:
      return "Cannot install while a capture is active or still being saved.";
    case UpdateFailure::CheckFailed:
      return "Could not check for updates. Try again.";
    case UpdateFailure::NoPendingUpdate:
      return "Check for updates again before installing.";
    case UpdateFailure::DownloadFailed:
      return "Could not download or verify the update. No file was installed.";
    case UpdateFailure::InstallFailed:
      return "Could not install the update.";
  }
  return "";
}

namespace detail {
struct GateState {
  std::mutex mu;
  bool poisoned = false;
  ActivityState flags;

  // Runs `f(flags)` under the lock; false when poisoned. `f` returns whether
  // the operation was accepted.
  template <class F>
  bool apply(F&& f) {
    std::lock_guard lk(mu);
    if (poisoned) return false;
    try {
      return f(flags);
    } catch (...) {
      poisoned = true;
      throw;
    }
  }
};
}  // namespace detail

namespace {
Error busy() { return to_error(UpdateFailure::CaptureBusy); }
}  // namespace

CaptureStartReservation::CaptureStartReservation(CaptureStartReservation&& o) noexcept
    : s_(std::move(o.s_)), committed_(o.committed_) {}

CaptureStartReservation::~CaptureStartReservation() {
  if (!s_ || committed_) return;
  s_->apply([](ActivityState& f) {
    f.capture_starting = false;
    return true;
  });
}

Status CaptureStartReservation::commit() {
  // Consumed either way: the state stays with this object only until the
  // caller lets it go, and the drop does the rest.
  bool ok = s_ && s_->apply([](ActivityState& f) {
    if (!f.capture_starting || f.installing) return false;
    f.capture_starting = false;
    f.capture_active = true;
    return true;
  });
  if (!ok) return busy();
  committed_ = true;
  return {};
}

InstallReservation::InstallReservation(InstallReservation&& o) noexcept : s_(std::move(o.s_)) {}

InstallReservation::~InstallReservation() {
  if (!s_) return;
  s_->apply([](ActivityState& f) {
    f.installing = false;
    return true;
  });
}

CaptureUpdateGate::CaptureUpdateGate() : s_(std::make_shared<detail::GateState>()) {}

Result<CaptureStartReservation> CaptureUpdateGate::begin_capture_start(bool session_open, bool mirror_active) {
  bool ok = s_->apply([&](ActivityState& f) {
    if (f.installing || f.capture_starting || f.capture_active || session_open || mirror_active) return false;
    f.capture_starting = true;
    return true;
  });
  if (!ok) return busy();
  return CaptureStartReservation(s_);
}

Status CaptureUpdateGate::finish_recording() {
  bool ok = s_->apply([](ActivityState& f) {
    f.capture_starting = false;
    f.capture_active = false;
    return true;
  });
  if (!ok) return busy();
  return {};
}

Status CaptureUpdateGate::set_capture_busy(bool busy_flag, bool session_open, bool mirror_active) {
  bool ok = s_->apply([&](ActivityState& f) {
    if (f.installing) return false;
    if (!busy_flag && (session_open || mirror_active || f.capture_starting)) return false;
    f.capture_busy = busy_flag;
    return true;
  });
  if (!ok) return busy();
  return {};
}

Result<InstallReservation> CaptureUpdateGate::reserve_install(bool session_open, bool mirror_active) {
  bool ok = s_->apply([&](ActivityState& f) {
    if (f.capture_busy || f.capture_starting || f.capture_active || f.installing || session_open || mirror_active)
      return false;
    f.installing = true;
    return true;
  });
  if (!ok) return busy();
  return InstallReservation(s_);
}

Result<ActivityState> CaptureUpdateGate::flags() const {
  ActivityState out;
  bool ok = s_->apply([&](ActivityState& f) {
    out = f;
    return true;
  });
  if (!ok) return busy();
  return out;
}

void CaptureUpdateGate::poison_for_test() {
  std::lock_guard lk(s_->mu);
  s_->poisoned = true;
}

bool recording_mirror_active(const RecordingMirrorStore& store) {
  auto state = store.get();
  if (!state) return true;
  return *state && ((*state)->is_recording || (*state)->is_paused);
}

bool session_open(const RecordingSessions& sessions) {
  auto n = sessions.count();
  return !n || *n != 0;
}

}  // namespace sonvale::updates
