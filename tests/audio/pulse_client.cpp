/*
 * Talks to a PulseAudio server in a blocking style on top of the library's asynchronous interface.
 * Each request starts an operation, then turns a main loop by hand until the callback has run or
 * five seconds have passed. `PulseClient` does this on the caller's thread, while `TonePlayer`
 * runs a separate loop and connection on its own thread. The two therefore share no PulseAudio
 * objects, and a player and its owner communicate only through `run_` and `state_`.
 */
#include "pulse_client.h"

#include <pulse/pulseaudio.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

namespace sonvale::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The context is built from the main loop, so `ml` must stay declared before `ctx`, and the
// destructor releases them in reverse.
struct Loop {
  pa_mainloop* ml = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "sonvale-test");
  ~Loop() {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(ml);
  }
  // One pass of the loop, with the wait given in microseconds. Callbacks run in here, on the
  // calling thread, so nothing progresses unless someone keeps iterating.
  void iterate(int ms = 20) {
    if (pa_mainloop_prepare(ml, ms * 1000) < 0) return;
    pa_mainloop_poll(ml);
    pa_mainloop_dispatch(ml);
  }
  bool connect() {
    // Without autospawn, a missing server is a failed connection instead of a newly started
    // daemon.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      auto st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(st)) return false;
      iterate();
    }
    return false;
  }
  // Takes over the caller's reference to `op`. Null, cancelled and timed-out operations all give
  // false.
  bool wait(pa_operation* op) {
    if (!op) return false;
    auto deadline = Clock::now() + 5s;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && Clock::now() < deadline) iterate();
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }
};

}  // namespace

struct PulseClient::Impl {
  Loop loop;
  bool ok = false;
};

PulseClient::PulseClient() : impl_(std::make_unique<Impl>()) { impl_->ok = impl_->loop.connect(); }
// Defined here because `unique_ptr` needs the complete `Impl` to destroy it.
PulseClient::~PulseClient() = default;

bool PulseClient::connected() const { return impl_->ok; }

std::optional<std::string> PulseClient::default_sink() {
  if (!impl_->ok) return std::nullopt;
  std::optional<std::string> name;
  auto* op = pa_context_get_server_info(
      impl_->loop.ctx,
      [](pa_context*, const pa_server_info* info, void* ud) {
        // The library takes a plain function pointer, so the lambda cannot capture and gets `name`
        // through `ud`. The text is copied because `info` lasts only for the callback.
        if (info && info->default_sink_name) *static_cast<std::optional<std::string>*>(ud) = info->default_sink_name;
      },
      &name);
  impl_->loop.wait(op);
  return name;
}

namespace {
void note_success(pa_context*, int success, void* ud) { *static_cast<bool*>(ud) = success != 0; }
}  // namespace

int PulseClient::kill_own_record_streams() {
  if (!impl_->ok) return 0;
  std::vector<uint32_t> own;
  auto* op = pa_context_get_source_output_info_list(
      impl_->loop.ctx,
      [](pa_context*, const pa_source_output_info* info, int eol, void* ud) {
        // The list ends with an extra call that has `eol` set and no entry.
        if (eol != 0 || !info) return;
        const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        // The property is text, hence the string comparison. Matching the process id spares the
        // streams of tests running in other processes.
        if (pid && std::to_string(::getpid()) == pid) static_cast<std::vector<uint32_t>*>(ud)->push_back(info->index);
      },
      &own);
  impl_->loop.wait(op);
  int killed = 0;
  for (uint32_t idx : own) {
    bool ok = false;
    if (impl_->loop.wait(pa_context_kill_source_output(impl_->loop.ctx, idx, note_success, &ok)) && ok) ++killed;
  }
  return killed;
}

// The thread starts during member initialisation and uses `run_` and `state_` at once, so both
// must be declared before `thread_`.
TonePlayer::TonePlayer(double frequency, float amplitude)
    : thread_([this, frequency, amplitude] { loop(frequency, amplitude); }) {}

TonePlayer::~TonePlayer() {
  run_ = false;
  thread_.join();
}

// `state_` is 0 while undecided, 1 once the stream is ready and -1 on failure. A timeout leaves it
// at 0, which also returns false.
bool TonePlayer::playing() {
  auto deadline = Clock::now() + 5s;
  while (state_ == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return state_ == 1;
}

void TonePlayer::loop(double frequency, float amplitude) {
  Loop loop;
  if (!loop.connect()) {
    state_ = -1;
    return;
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_stream* s = pa_stream_new(loop.ctx, "test tone", &spec, nullptr);
  struct Tone {
    double phase = 0, step;
    // At 1000 Hz the step is about 0.131 radians, or 48 frames per cycle.
    float amplitude;
  } tone{0, 2 * M_PI * frequency / 48000.0, amplitude};
  pa_stream_set_write_callback(
      s,
      [](pa_stream* st, size_t bytes, void* ud) {
        auto* t = static_cast<Tone*>(ud);
        // Rounds down to whole stereo frames: 4100 bytes are 1025 floats, of which 1024 are used.
        std::vector<float> buf(bytes / sizeof(float) / 2 * 2);
        for (size_t i = 0; i < buf.size(); i += 2) {
          buf[i] = buf[i + 1] = t->amplitude * static_cast<float>(std::sin(t->phase));
          // The phase persists between callbacks to avoid clicks, and wrapping keeps it small and
          // precise.
          t->phase = std::fmod(t->phase + t->step, 2 * M_PI);
        }
        // With no free callback given, the library copies the data, so the local buffer may go.
        pa_stream_write(st, buf.data(), buf.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
      },
      &tone);
  if (pa_stream_connect_playback(s, PulseClient::kTestSink, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
    state_ = -1;
  } else {
    while (run_) {
      auto st = pa_stream_get_state(s);
      if (st == PA_STREAM_READY) state_ = 1;
      if (!PA_STREAM_IS_GOOD(st)) {
        state_ = -1;
        break;
      }
      loop.iterate();
    }
    pa_stream_disconnect(s);
  }
  // The stream is released before `loop` goes out of scope and frees its context.
  pa_stream_unref(s);
}

}  // namespace sonvale::testing
