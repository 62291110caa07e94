// The platform side of system-audio capture, kept behind a small interface so
// that the capture service (its states, its thread, its events) does not know
// which sound system it talks to, and so that tests can drive it with a fake.
//
// Threads: `open`, and everything on the stream it returns, run on the one
// capture thread of a capture; `devices` runs on the caller's thread. A back
// end may be used by several capture threads at once (a late thread of a
// timed-out start can still be opening while the next capture runs).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace sonvale::audio {

// What a stream delivers: interleaved 32-bit little-endian float frames.
struct StreamFormat {
  uint32_t rate = 48000;
  uint16_t channels = 2;
};

// Why a stream could not be opened: a capture error code and its text.
struct OpenFailure {
  std::string code;
  std::string message;
};

using BytesHandler = std::function<void(std::span<const uint8_t>)>;

// One open capture stream. Destroying it stops the stream and releases it.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual StreamFormat format() const = 0;
  // Waits at most `max_wait` for the stream's next events and hands each
  // delivered buffer to `on_bytes`, on the calling thread. Returns the sound
  // system's text once the stream or its server has gone away; the stream
  // delivers nothing more after that.
  virtual std::optional<std::string> pump(std::chrono::milliseconds max_wait, const BytesHandler& on_bytes) = 0;
};

struct AudioDevice {
  std::string id;    // the sound system's stable name for the device
  std::string name;  // what a person reads
};

struct AudioDevices {
  std::vector<AudioDevice> inputs;
  std::vector<AudioDevice> outputs;
};

using OpenResult = std::variant<std::unique_ptr<CaptureStream>, OpenFailure>;

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // The `source` of the start result, e.g. "pulseaudio".
  virtual std::string source() const = 0;
  // Opens and starts a stream on what the default output device plays.
  // Gives up soon after `run` is cleared (the result is then ignored).
  virtual OpenResult open(const std::atomic<bool>& run) = 0;
  // Input devices, then output devices, each in the sound system's order.
  // Never fails: what cannot be listed is left out.
  virtual AudioDevices devices() = 0;
};

// The Linux layer: a PulseAudio record stream on the default sink's monitor
// (also served by PipeWire's PulseAudio server).
std::shared_ptr<CaptureBackend> make_pulse_backend();

}  // namespace sonvale::audio
