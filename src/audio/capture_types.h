// The records that system-audio capture hands to the page: the start result
// (also the payload of "system-audio-info"), the chunk of PCM
// ("system-audio-chunk") and the failure ("system-audio-error", and the
// rejection value of a failed start). Their JSON keys keep the order the page
// relies on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/json.h"

namespace sonvale {

struct SystemAudioStartResult {
  std::string capture_id;
  std::string source;
  std::string state = "active";
  uint32_t input_sample_rate = 0;
  uint32_t output_sample_rate = 0;
  uint16_t channels = 0;

  Json to_json() const;
};

struct CaptureError {
  std::string capture_id;
  std::string phase;  // "startup" or "runtime"
  std::string code;   // "busy", "no_output_device", "stream_start_failed", "source_disconnected", ...
  bool recoverable = true;
  std::string message;

  static CaptureError startup(std::string capture_id, std::string code, std::string message);
  Json to_json() const;
};

// The payload of "system-audio-chunk": the samples as signed 16-bit
// little-endian bytes (so always an even count), held as a binary value; the
// bridge sends them to the page as bytes, not as numbers.
Json system_audio_chunk(const std::string& capture_id, uint64_t sequence, std::span<const int16_t> samples);

namespace capture_events {
inline constexpr const char* kInfo = "system-audio-info";
inline constexpr const char* kChunk = "system-audio-chunk";
inline constexpr const char* kError = "system-audio-error";
}  // namespace capture_events

}  // namespace sonvale
