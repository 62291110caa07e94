// PulseAudio layer of system-audio capture.
//
// Each capture thread runs its own plain `pa_mainloop`, iterated by hand with
// a bounded wait, so the thread never blocks inside the library for longer
// than one poll interval and can notice its run flag. Nothing here is shared
// between threads, so no library lock is needed.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "audio/capture_backend.h"

namespace sonvale::audio {

namespace {

using namespace std::chrono_literals;

constexpr const char* kClientName = "Sonvale";
constexpr uint32_t kRate = 48000;
constexpr uint8_t kChannels = 2;
// The fragment the server delivers at a time, and so the audio in one chunk
// event: 100 ms, the size of the blocks the page records in. Every event
// costs each window a socket message and a hand-over to its audio thread, so
// ten a second rather than fifty; the page's ring holds 3 s, and the system
// audio reaches the recording at most this much later.
constexpr pa_usec_t kFragmentUsec = 100000;
constexpr auto kIterateWait = 50ms;
// Listing devices must not hang the command on a server that does not answer.
constexpr auto kListDeadline = 5s;

std::string error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// A main loop and a context connected to the user's server. No autospawn: a
// missing server is reported, never started behind the user's back.
class Connection {
 public:
  Connection() {
    loop_ = pa_mainloop_new();
    if (loop_) ctx_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
  }
  ~Connection() {
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const { return loop_ && ctx_; }
  pa_context* ctx() const { return ctx_; }

  // Runs one round of the loop, waiting at most `wait` for something to do.
  bool iterate(std::chrono::milliseconds wait) {
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::chrono::microseconds(wait).count())) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  // Connects and waits until the context is ready, the connection failed, or
  // `keep_going` says to give up. Returns the library's text on failure.
  std::optional<std::string> connect(const std::function<bool()>& keep_going) {
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return error_text(ctx_);
    for (;;) {
      pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(st)) return error_text(ctx_);
      if (!keep_going()) return std::string(pa_strerror(PA_ERR_TIMEOUT));
      if (!iterate(kIterateWait)) return error_text(ctx_);
    }
  }

  // Runs the loop until `op` has completed. False when the connection broke
  // or `keep_going` said to give up (the operation is then cancelled).
  bool wait_for(pa_operation* op, const std::function<bool()>& keep_going) {
    if (!op) return false;
    bool ok = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || !keep_going() || !iterate(kIterateWait)) {
        pa_operation_cancel(op);
        ok = false;
        break;
      }
    }
    pa_operation_unref(op);
    return ok;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

class PulseStream final : public CaptureStream {
 public:
  PulseStream() = default;
  ~PulseStream() override {
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  StreamFormat format() const override { return {rate_, channels_}; }

  std::optional<std::string> pump(std::chrono::milliseconds max_wait, const BytesHandler& on_bytes) override {
    handler_ = &on_bytes;
    bool ok = conn_.iterate(max_wait);
    handler_ = nullptr;
    if (failure_) return failure_;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_.ctx())) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
      return error_text(conn_.ctx());
    if (!ok) return std::string(pa_strerror(PA_ERR_INTERNAL));
    return std::nullopt;
  }

  // Connects and starts the stream; on failure, what was made so far is
  // released with the object.
  std::optional<OpenFailure> start(const std::atomic<bool>& run);

 private:
  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        self->failure_ = error_text(self->conn_.ctx());
        return;
      }
      if (n == 0) return;  // nothing buffered: nothing to drop either
      // A hole (no data for n bytes) carries no samples; buffers that arrive
      // while nobody pumps (during the start) are not wanted.
      if (data && self->handler_) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        self->gathered_.insert(self->gathered_.end(), bytes, bytes + n);
      }
      pa_stream_drop(s);
      // The server may hand over the monitor in pieces smaller than the
      // fragment asked for (the tests' private PulseAudio server sends about
      // a third of it); each handed-over buffer becomes an event that every
      // window decodes, so they go out a fragment at a time. Nothing may
      // unwind through the library's C frames: a buffer the handler cannot
      // take is dropped.
      if (self->handler_ && self->gathered_.size() >= self->fragment_bytes_) {
        try {
          (*self->handler_)(std::span<const uint8_t>(self->gathered_));
        } catch (...) {
        }
        self->gathered_.clear();
      }
    }
  }

  Connection conn_;
  pa_stream* stream_ = nullptr;
  const BytesHandler* handler_ = nullptr;
  std::optional<std::string> failure_;
  uint32_t rate_ = kRate;
  uint16_t channels_ = kChannels;
  // Bytes read but not yet handed over, and how many make a fragment.
  std::vector<uint8_t> gathered_;
  size_t fragment_bytes_ = 0;
};

std::optional<OpenFailure> PulseStream::start(const std::atomic<bool>& run) {
  auto keep_going = [&run] { return run.load(); };
  if (!conn_.valid()) return OpenFailure{"stream_start_failed", pa_strerror(PA_ERR_INTERNAL)};
  if (auto err = conn_.connect(keep_going)) return OpenFailure{"no_output_device", *err};

  // What the default output plays is its monitor source. The monitor is
  // looked up by name, and the stream may not be moved: when that output goes
  // away, the capture ends rather than quietly continuing on a microphone.
  struct Lookup {
    bool found = false;
    std::string monitor;
  } lookup;
  pa_operation* op = pa_context_get_sink_info_by_name(
      conn_.ctx(), "@DEFAULT_SINK@",
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* l = static_cast<Lookup*>(userdata);
        if (eol == 0 && info && info->monitor_source_name) {
          l->found = true;
          l->monitor = info->monitor_source_name;
        }
      },
      &lookup);
  if (!conn_.wait_for(op, keep_going)) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_.ctx())))
      return OpenFailure{"no_output_device", error_text(conn_.ctx())};
    return OpenFailure{"stream_start_failed", pa_strerror(PA_ERR_TIMEOUT)};
  }
  if (!lookup.found || lookup.monitor.empty())
    return OpenFailure{"no_output_device", "No output device was found to capture."};

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_channel_map map;
  pa_channel_map_init_stereo(&map);
  stream_ = pa_stream_new(conn_.ctx(), "System audio", &spec, &map);
  if (!stream_) return OpenFailure{"stream_start_failed", error_text(conn_.ctx())};
  pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);

  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream_, lookup.monitor.c_str(), &attr, flags) < 0)
    return OpenFailure{"stream_start_failed", error_text(conn_.ctx())};
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(conn_.ctx())))
      return OpenFailure{"stream_start_failed", error_text(conn_.ctx())};
    if (!run) return OpenFailure{"stream_start_failed", pa_strerror(PA_ERR_TIMEOUT)};
    if (!conn_.iterate(kIterateWait)) return OpenFailure{"stream_start_failed", error_text(conn_.ctx())};
  }
  // The server converts to what was asked for; report what it actually
  // delivers all the same.
  if (const pa_sample_spec* got = pa_stream_get_sample_spec(stream_)) {
    rate_ = got->rate;
    channels_ = got->channels;
  }
  // The fragment in whole frames of what the server delivers.
  const pa_sample_spec delivered{PA_SAMPLE_FLOAT32LE, rate_, static_cast<uint8_t>(channels_)};
  fragment_bytes_ = std::max(pa_frame_size(&delivered), pa_usec_to_bytes(kFragmentUsec, &delivered));
  gathered_.reserve(fragment_bytes_ * 2);
  failure_.reset();
  return std::nullopt;
}

class PulseBackend final : public CaptureBackend {
 public:
  std::string source() const override { return "pulseaudio"; }

  OpenResult open(const std::atomic<bool>& run) override {
    auto stream = std::make_unique<PulseStream>();
    if (auto failure = stream->start(run)) return std::move(*failure);
    return std::unique_ptr<CaptureStream>(std::move(stream));
  }

  AudioDevices devices() override {
    AudioDevices out;
    Connection conn;
    if (!conn.valid()) return out;
    const auto deadline = std::chrono::steady_clock::now() + kListDeadline;
    auto keep_going = [deadline] { return std::chrono::steady_clock::now() < deadline; };
    if (conn.connect(keep_going)) return out;

    // Monitors are the outputs seen as inputs; they are listed as outputs.
    pa_operation* op = pa_context_get_source_info_list(
        conn.ctx(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          if (eol != 0 || !info || !info->name || info->monitor_of_sink != PA_INVALID_INDEX) return;
          static_cast<std::vector<AudioDevice>*>(userdata)->push_back(device_of(info->name, info->description));
        },
        &out.inputs);
    if (!conn.wait_for(op, keep_going)) out.inputs.clear();
    op = pa_context_get_sink_info_list(
        conn.ctx(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          if (eol != 0 || !info || !info->name) return;
          static_cast<std::vector<AudioDevice>*>(userdata)->push_back(device_of(info->name, info->description));
        },
        &out.outputs);
    if (!conn.wait_for(op, keep_going)) out.outputs.clear();
    return out;
  }

 private:
  static AudioDevice device_of(const char* name, const char* description) {
    return AudioDevice{name, description && *description ? description : name};
  }
};

}  // namespace

std::shared_ptr<CaptureBackend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace sonvale::audio
