/*
 * Keeps captures and update installations apart by testing and changing four shared flags in one
 * locked step. A capture reserves through begin_capture_start, becomes active through commit and
 * ends with finish_recording, while an installation holds the gate from reserve_install until its
 * reservation is destroyed. Both reservations share the flags through a shared_ptr and undo their
 * own pending flag on destruction, so an abandoned start or install does not block later ones. The
 * helpers at the end work out the two inputs that callers pass in.
 */
#include "library/capture_update_gate.h"

#include "core/state.h"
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

namespace {

Error busy() { return to_error(UpdateFailure::CaptureBusy); }

// Runs `f(flags)` under the gate's lock; false when poisoned. `f` returns
// whether the operation was accepted.
template <class F>
bool apply(detail::GateState& s, F&& f) {
  // Two outcomes collapse into one false here: the state could not be entered, or `f` refused.
  // Callers report both as CaptureBusy.
  Result<bool> accepted = s.with(std::forward<F>(f));
  return accepted && *accepted;
}

}  // namespace

// Moving leaves the source with a null s_, so its destructor returns early and the pending start
// survives the trip through a Result.
CaptureStartReservation::CaptureStartReservation(CaptureStartReservation&& o) noexcept
    : s_(std::move(o.s_)), committed_(o.committed_) {}

CaptureStartReservation::~CaptureStartReservation() {
  if (!s_ || committed_) return;
  apply(*s_, [](ActivityState& f) {
    f.capture_starting = false;
    return true;
  });
}

Status CaptureStartReservation::commit() {
  // Consumed either way: the state stays with this object only until the
  // caller lets it go, and the drop does the rest.
  bool ok = s_ && apply(*s_, [](ActivityState& f) {
    // If finish_recording ran after the reservation, capture_starting is already clear, and this
    // late commit is refused instead of marking an ended capture active.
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
  apply(*s_, [](ActivityState& f) {
    f.installing = false;
    return true;
  });
}

CaptureUpdateGate::CaptureUpdateGate()
    : s_(std::make_shared<detail::GateState>(std::string(message(UpdateFailure::CaptureBusy)))) {}

Result<CaptureStartReservation> CaptureUpdateGate::begin_capture_start(bool session_open, bool mirror_active) {
  bool ok = apply(*s_, [&](ActivityState& f) {
    // capture_busy is not tested here: it holds back installations, not capture starts.
    if (f.installing || f.capture_starting || f.capture_active || session_open || mirror_active) return false;
    f.capture_starting = true;
    return true;
  });
  if (!ok) return busy();
  return CaptureStartReservation(s_);
}

// capture_busy stays as it is, so an installation remains refused until set_capture_busy(false,
// ...) is accepted.
Status CaptureUpdateGate::finish_recording() {
  bool ok = apply(*s_, [](ActivityState& f) {
    f.capture_starting = false;
    f.capture_active = false;
    return true;
  });
  if (!ok) return busy();
  return {};
}

Status CaptureUpdateGate::set_capture_busy(bool busy_flag, bool session_open, bool mirror_active) {
  bool ok = apply(*s_, [&](ActivityState& f) {
    if (f.installing) return false;
    // Raising the flag needs only that no install is running; lowering it also needs no open
    // session, active mirror or pending start. A refusal keeps the previous value.
    if (!busy_flag && (session_open || mirror_active || f.capture_starting)) return false;
    f.capture_busy = busy_flag;
    return true;
  });
  if (!ok) return busy();
  return {};
}

Result<InstallReservation> CaptureUpdateGate::reserve_install(bool session_open, bool mirror_active) {
  bool ok = apply(*s_, [&](ActivityState& f) {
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
  bool ok = apply(*s_, [&](ActivityState& f) {
    out = f;
    return true;
  });
  if (!ok) return busy();
  return out;
}

void CaptureUpdateGate::poison_for_test() { s_->poison(); }

bool recording_mirror_active(const RecordingMirrorStore& store) {
  auto state = store.get();
  // The outer test is for a failed read, the next line's for a missing broadcast. A failed read
  // counts as active, so doubt blocks the install.
  if (!state) return true;
  return *state && ((*state)->is_recording || (*state)->is_paused);
}

bool session_open(const RecordingSessions& sessions) {
  auto n = sessions.count();
  return !n || *n != 0;
}

CaptureInputs capture_inputs(const State& state) {
  CaptureInputs in;
  if (auto sessions = state.try_get<RecordingSessions>()) in.session_open = session_open(*sessions);
  if (auto mirror = state.try_get<RecordingMirrorStore>()) in.mirror_active = recording_mirror_active(*mirror);
  return in;
}

}  // namespace sonvale::updates
