// The one system-audio capture of the program: what the computer plays (the
// other side of a call), streamed to the page as events.
//
// States: idle → starting (id) → running (id, its thread) → stopping → idle.
// At most one capture exists. `start` and `stop` block (callers put them on
// the blocking pool); the state mutex is held only to read or replace the
// state, never while waiting for the capture thread or sending an event.
//
// Each capture has a thread of its own that opens the back end's stream and
// turns every buffer into a "system-audio-chunk" (mono, 16-bit, 48 kHz,
// sequence numbers from 0 without gaps). A capture's events are sent only
// after `start` has had the thread's success within its limit, and in this
// order: "system-audio-info", then chunks, then at most one
// "system-audio-error" if the stream dies. A thread that missed the start
// limit (stuck in the sound library) is told to stop and joined later; it
// never sends an event.
//
// Errors: `start` reports every failure as a `CaptureError` and leaves the
// service idle, except "busy", which leaves the state as it was. It throws
// only when the operating system refuses the thread (the state is idle
// again). `stop` never fails.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "audio/capture_backend.h"
#include "audio/capture_types.h"

namespace sonvale {

class Events;

struct SystemAudioCaptureOptions {
  // How long `start` waits for the capture thread's first report.
  std::chrono::milliseconds start_timeout{15000};
  // How often the capture thread looks at its run flag.
  std::chrono::milliseconds poll_interval{50};
};

class SystemAudioCapture {
 public:
  using StartOutcome = std::variant<SystemAudioStartResult, CaptureError>;
  enum class Phase { Idle, Starting, Running, Stopping };

  explicit SystemAudioCapture(std::shared_ptr<audio::CaptureBackend> backend,
                              SystemAudioCaptureOptions options = SystemAudioCaptureOptions());
  // Stops a running capture and joins every thread it started; it waits for
  // a thread still stuck in the sound library.
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // Starts capture `capture_id`, sending its events through `events` (which
  // must outlive this service). Returns once the stream runs, or with the
  // failure; never later than the start limit.
  StartOutcome start(Events& events, const std::string& capture_id);

  // Ends the running capture when no id is given or the id is the running
  // capture's, and waits for its thread. Anything else is left as it is.
  void stop(const std::optional<std::string>& capture_id);

  // The machine's audio devices (the back end's list).
  audio::AudioDevices devices();

  Phase phase() const;

  struct Run;  // one capture: its flags, its first report, its events

 private:
  struct State {
    Phase phase = Phase::Idle;
    std::string id;
    std::shared_ptr<Run> run;
    std::thread thread;
  };

  void set_idle();
  void reap_late_threads(bool all);

  std::shared_ptr<audio::CaptureBackend> backend_;
  SystemAudioCaptureOptions options_;

  mutable std::mutex mu_;
  State state_;

  std::mutex late_mu_;
  std::vector<std::pair<std::thread, std::shared_ptr<Run>>> late_;
};

}  // namespace sonvale
