// From what the sound server delivers to what the page receives: interleaved
// 32-bit float frames to one mono channel, then to signed 16-bit samples at
// 48 kHz. Pure functions and one small stateful resampler; no locks, no
// threads (the capture thread owns its resampler).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sonvale::audio {

// Four bytes per float, little-endian, in whole groups of four: one to three
// trailing bytes are dropped.
std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes);

// Averages each frame of `channels` interleaved samples into one (fewer than
// two channels count as one). A short last frame is averaged over what it has.
std::vector<float> interleaved_to_mono(std::span<const float> samples, unsigned channels);

// One sample in [-1, 1] to 16 bits: NaN is silence, anything beyond full scale
// is clipped, and halves round away from zero.
int16_t to_pcm16(float x);

// Linear-interpolation resampler from `input_rate` to 48 kHz for one mono
// stream. It keeps the samples it still needs between calls, so the output is
// continuous across buffers; at 48 kHz in, every sample comes out unchanged
// (apart from the conversion to 16 bits) one call later than it went in,
// because the last sample of each call waits for its successor.
class MonoResampler {
 public:
  static constexpr uint32_t kOutputRate = 48000;

  explicit MonoResampler(uint32_t input_rate = kOutputRate);  // input_rate > 0

  std::vector<int16_t> process_mono(std::span<const float> input);

  uint32_t input_rate() const { return input_rate_; }

 private:
  std::vector<float> pending_;
  double position_ = 0.0;  // read position into pending_, in input samples
  uint32_t input_rate_;
  double step_;
};

}  // namespace sonvale::audio
