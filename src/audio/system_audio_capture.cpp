#include "audio/system_audio_capture.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>

#include "audio/conversion.h"
#include "core/events.h"

namespace sonvale {

namespace {

constexpr const char* kBusyMessage = "A system audio capture is already in progress.";
constexpr const char* kCancelledMessage = "The capture was cancelled before it finished starting.";

// The capture thread's first report: room for exactly one, and a mark when
// the thread ended without sending any.
class FirstReport {
 public:
  using Outcome = SystemAudioCapture::StartOutcome;

  void send(Outcome outcome) {
    {
      std::lock_guard lk(mu_);
      if (value_ || closed_) return;
      value_ = std::move(outcome);
    }
    cv_.notify_all();
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // The report, or the reason there is none.
  std::variant<Outcome, std::string> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return value_.has_value() || closed_; });
    if (value_) return std::move(*value_);
    if (closed_) return std::string("channel is empty and sending half is closed");
    return std::string("timed out waiting on channel");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Outcome> value_;
  bool closed_ = false;
};

}  // namespace

struct SystemAudioCapture::Run {
  Run(std::string id, Events& events) : id(std::move(id)), events(events) {}

  const std::string id;
  Events& events;
  // Set while the capture should go on; clearing it makes the thread stop.
  std::atomic<bool> run{true};
  // Set once the start was accepted and announced: chunks flow only then.
  std::atomic<bool> active{false};
  // Set by the thread as its very last step, so that it can be joined at once.
  std::atomic<bool> finished{false};
  FirstReport first_report;

  // Activation and a dying stream may race: exactly one of them sends the
  // error event, and never before the info event.
  std::mutex failure_mu;
  bool announced = false;
  std::optional<std::string> failure;

  void activate() {
    std::optional<std::string> failed;
    {
      std::lock_guard lk(failure_mu);
      announced = true;
      failed = failure;
      if (!failed) active = true;
    }
    if (failed) send_error(*failed);
  }

  void fail(const std::string& text) {
    run = false;
    active = false;
    bool was_announced;
    {
      std::lock_guard lk(failure_mu);
      failure = text;
      was_announced = announced;
    }
    if (was_announced) send_error(text);
  }

  void send_error(const std::string& text) {
    CaptureError err{id, "runtime", "source_disconnected", true, text};
    emit(capture_events::kError, err.to_json());
  }

  void emit(const char* name, const Json& payload) {
    try {
      events.emit(name, payload);
    } catch (...) {
      // A window that cannot take the event does not end the capture.
    }
  }
};

namespace {

// Turns the stream's buffers into chunk events. Lives on the capture thread.
class ChunkSender {
 public:
  ChunkSender(SystemAudioCapture::Run& run, audio::StreamFormat format)
      : run_(run), channels_(format.channels), resampler_(format.rate) {}

  void operator()(std::span<const uint8_t> bytes) {
    if (!run_.active || !run_.run) return;
    auto mono = audio::interleaved_to_mono(audio::bytes_to_f32(bytes), channels_);
    if (mono.empty()) return;
    auto pcm = resampler_.process_mono(mono);
    if (pcm.empty()) return;
    run_.emit(capture_events::kChunk, system_audio_chunk(run_.id, sequence_++, pcm));
  }

 private:
  SystemAudioCapture::Run& run_;
  unsigned channels_;
  audio::MonoResampler resampler_;
  uint64_t sequence_ = 0;
};

void capture_thread(std::shared_ptr<audio::CaptureBackend> backend, std::shared_ptr<SystemAudioCapture::Run> run,
                    std::chrono::milliseconds poll_interval) {
  struct Finish {
    SystemAudioCapture::Run& r;
    ~Finish() {
      r.active = false;
      r.finished = true;
      r.first_report.close();
    }
  } finish{*run};
  try {
    auto opened = backend->open(run->run);
    if (auto* f = std::get_if<audio::OpenFailure>(&opened)) {
      run->first_report.send(CaptureError::startup(run->id, f->code, f->message));
      return;
    }
    auto stream = std::move(std::get<std::unique_ptr<audio::CaptureStream>>(opened));
    const auto format = stream->format();
    ChunkSender sender(*run, format);
    const audio::BytesHandler on_bytes = [&sender](std::span<const uint8_t> bytes) { sender(bytes); };
    run->first_report.send(SystemAudioStartResult{run->id, backend->source(), "active", format.rate,
                                                  audio::MonoResampler::kOutputRate, 1});
    while (run->run) {
      if (auto err = stream->pump(poll_interval, on_bytes)) {
        run->fail(*err);
        break;
      }
    }
    run->active = false;
    stream.reset();
  } catch (...) {
    // A thread that failed is treated as ended; a missing first report is
    // seen by `start` when the report slot closes.
  }
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<audio::CaptureBackend> backend,
                                       SystemAudioCaptureOptions options)
    : backend_(std::move(backend)), options_(options) {}

SystemAudioCapture::~SystemAudioCapture() {
  stop(std::nullopt);
  reap_late_threads(/*all=*/true);
}

SystemAudioCapture::Phase SystemAudioCapture::phase() const {
  std::lock_guard lk(mu_);
  return state_.phase;
}

void SystemAudioCapture::set_idle() {
  std::lock_guard lk(mu_);
  state_ = State{};
}

void SystemAudioCapture::reap_late_threads(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(late_mu_);
    for (auto it = late_.begin(); it != late_.end();) {
      if (all || it->second->finished) {
        done.push_back(std::move(it->first));
        it = late_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

SystemAudioCapture::StartOutcome SystemAudioCapture::start(Events& events, const std::string& capture_id) {
  reap_late_threads(/*all=*/false);
  {
    std::lock_guard lk(mu_);
    if (state_.phase != Phase::Idle) return CaptureError::startup(capture_id, "busy", kBusyMessage);
    state_.phase = Phase::Starting;
    state_.id = capture_id;
  }

  auto run = std::make_shared<Run>(capture_id, events);
  std::thread thread;
  try {
    thread = std::thread(capture_thread, backend_, run, options_.poll_interval);
  } catch (...) {
    set_idle();
    throw;
  }

  auto report = run->first_report.wait_for(options_.start_timeout);
  auto* outcome = std::get_if<StartOutcome>(&report);
  if (!outcome) {
    const auto& reason = std::get<std::string>(report);
    run->run = false;
    if (run->finished) {
      thread.join();
    } else {
      // The thread may be stuck inside the sound library: it is not waited
      // for here, so that the page hears back within the limit.
      std::lock_guard lk(late_mu_);
      late_.emplace_back(std::move(thread), run);
    }
    set_idle();
    return CaptureError::startup(capture_id, "stream_start_failed",
                                 fmt::format("Native capture did not respond: {}", reason));
  }
  if (auto* err = std::get_if<CaptureError>(outcome)) {
    run->run = false;
    thread.join();
    set_idle();
    return std::move(*err);
  }

  auto& result = std::get<SystemAudioStartResult>(*outcome);
  run->emit(capture_events::kInfo, result.to_json());
  run->activate();
  bool accepted = false;
  {
    std::lock_guard lk(mu_);
    if (state_.phase == Phase::Starting && state_.id == capture_id) {
      state_.phase = Phase::Running;
      state_.run = run;
      state_.thread = std::move(thread);
      accepted = true;
    }
  }
  if (!accepted) {
    run->run = false;
    run->active = false;
    thread.join();
    return CaptureError::startup(capture_id, "busy", kCancelledMessage);
  }
  return std::move(result);
}

void SystemAudioCapture::stop(const std::optional<std::string>& capture_id) {
  std::thread thread;
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    if (state_.phase != Phase::Running || (capture_id && *capture_id != state_.id)) return;
    thread = std::move(state_.thread);
    run = std::move(state_.run);
    state_ = State{};
    state_.phase = Phase::Stopping;
  }
  run->active = false;
  run->run = false;
  if (thread.joinable()) thread.join();
  set_idle();
}

audio::AudioDevices SystemAudioCapture::devices() { return backend_->devices(); }

}  // namespace sonvale
