// The capture/update gate.
//
// Installing an update restarts the program, which would cut a recording
// short, so captures and installations exclude each other through four flags
// behind one mutex (`CaptureUpdateGate`). The mutex is held only for one
// operation's test and change, never together with another lock: callers
// work out "session open" and "mirror active" beforehand, each under its own
// lock. Every refusal is `UpdateFailure::CaptureBusy` with its one message;
// once the gate is poisoned every operation that answers is refused and the
// reservations' drops change nothing.
//
// The gate sits with the recording sessions, whose starts and finishes drive
// it; the updates service (shell/updates.h) holds the shared one and reserves
// it for an installation. Its names stay those of the updates module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"

namespace sonvale {

class RecordingMirrorStore;
class RecordingSessions;
class State;

namespace updates {

enum class UpdateFailure { CaptureBusy, CheckFailed, NoPendingUpdate, DownloadFailed, InstallFailed };

// The one text the page gets for each kind.
std::string_view message(UpdateFailure kind);
inline Error to_error(UpdateFailure kind) { return Error(std::string(message(kind))); }

struct ActivityState {
  bool capture_busy = false;     // the page says it is busy with a capture
  bool capture_starting = false; // a capture start is reserved, not yet committed
  bool capture_active = false;   // a committed capture not yet finished
  bool installing = false;       // an update installation holds the gate
  bool operator==(const ActivityState&) const = default;
};

class CaptureUpdateGate;
namespace detail {
// Poisoned, it answers the CaptureBusy message.
using GateState = Guarded<ActivityState>;
}

// A pending capture start. Dropping it uncommitted clears `capture_starting`.
class CaptureStartReservation {
 public:
  CaptureStartReservation(CaptureStartReservation&& o) noexcept;
  CaptureStartReservation& operator=(CaptureStartReservation&&) = delete;
  ~CaptureStartReservation();

  // Marks the capture active. Consumes the reservation even when refused
  // (the start is no longer pending, or an install has begun); the drop then
  // clears `capture_starting`.
  Status commit();

 private:
  friend class CaptureUpdateGate;
  explicit CaptureStartReservation(std::shared_ptr<detail::GateState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::GateState> s_;
  bool committed_ = false;
};

// Held for a whole installation; dropping it clears `installing`.
class InstallReservation {
 public:
  InstallReservation(InstallReservation&& o) noexcept;
  InstallReservation& operator=(InstallReservation&&) = delete;
  ~InstallReservation();

 private:
  friend class CaptureUpdateGate;
  explicit InstallReservation(std::shared_ptr<detail::GateState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::GateState> s_;
};

// A shared handle: copies share one state, which lives as long as its last
// holder (reservations included).
class CaptureUpdateGate {
 public:
  CaptureUpdateGate();

  Result<CaptureStartReservation> begin_capture_start(bool session_open, bool mirror_active);
  // Clears both capture flags; refused only when poisoned.
  Status finish_recording();
  Status set_capture_busy(bool busy, bool session_open, bool mirror_active);
  Result<InstallReservation> reserve_install(bool session_open, bool mirror_active);

  // The four flags, or CaptureBusy when poisoned.
  Result<ActivityState> flags() const;

  // What a holder that failed inside the lock leaves behind. The operations
  // cannot fail while holding it, so only tests take this path.
  void poison_for_test();

 private:
  std::shared_ptr<detail::GateState> s_;
};

// True when the main window's last broadcast shows recording or paused, false
// before any broadcast, and true when the store is poisoned.
bool recording_mirror_active(const RecordingMirrorStore& store);

// True when a session is registered, or when the count cannot be read.
bool session_open(const RecordingSessions& sessions);

// The two inputs of the gate, each read under its own lock, one after the
// other. A service that is not registered counts as idle.
struct CaptureInputs {
  bool session_open = false;
  bool mirror_active = false;
};
CaptureInputs capture_inputs(const State& state);

}  // namespace updates
}  // namespace sonvale
