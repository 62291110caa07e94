/*
 * Builds the JSON objects of system-audio capture from plain records and samples, with no state of
 * its own.
 */
#include "audio/capture_types.h"

namespace sonvale {

Json SystemAudioStartResult::to_json() const {
  Json j = Json::object();
  j["captureId"] = capture_id;
  j["source"] = source;
  j["state"] = state;
  j["inputSampleRate"] = input_sample_rate;
  j["outputSampleRate"] = output_sample_rate;
  j["channels"] = channels;
  return j;
}

// Fixes the phase to startup and marks the failure as recoverable, whatever the code.
CaptureError CaptureError::startup(std::string capture_id, std::string code, std::string message) {
  return CaptureError{std::move(capture_id), "startup", std::move(code), true, std::move(message)};
}

Json CaptureError::to_json() const {
  Json j = Json::object();
  j["captureId"] = capture_id;
  j["phase"] = phase;
  j["code"] = code;
  j["recoverable"] = recoverable;
  j["message"] = message;
  return j;
}

Json system_audio_chunk(const std::string& capture_id, uint64_t sequence, std::span<const int16_t> samples) {
  std::vector<uint8_t> pcm;
  pcm.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // The unsigned copy gives the shift a zero-filled result for negative samples, and the low
    // byte goes first on any host: -2 is 0xFFFE and becomes FE, FF.
    auto u = static_cast<uint16_t>(s);
    pcm.push_back(static_cast<uint8_t>(u & 0xff));
    pcm.push_back(static_cast<uint8_t>(u >> 8));
  }
  Json j = Json::object();
  j["captureId"] = capture_id;
  j["sequence"] = sequence;
  j["pcm"] = Json::binary(std::move(pcm));
  return j;
}

}  // namespace sonvale
