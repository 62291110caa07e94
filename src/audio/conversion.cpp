/*
 * Decodes little-endian float bytes, averages interleaved frames to mono and interpolates the
 * result to 48 kHz, rounding each output through `to_pcm16`. Decoding and averaging are stateless.
 * The resampler carries unread samples and a fractional read position between calls, so one
 * instance must get the buffers of a single stream, in order.
 */
#include "audio/conversion.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sonvale::audio {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

std::vector<float> bytes_to_f32(std::span<const uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
  } else {
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t* b = bytes.data() + 4 * i;
      uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
      out[i] = std::bit_cast<float>(u);
    }
  }
  return out;
}

std::vector<float> interleaved_to_mono(std::span<const float> samples, unsigned channels) {
  const size_t c = channels < 2 ? 1 : channels;
  std::vector<float> out;
  // Rounds up to count a short last frame: 5 samples in 2 channels give 3 outputs.
  out.reserve((samples.size() + c - 1) / c);
  for (size_t i = 0; i < samples.size(); i += c) {
    const size_t n = std::min(c, samples.size() - i);
    float sum = 0.0f;
    for (size_t k = 0; k < n; ++k) sum += samples[i + k];
    out.push_back(sum / static_cast<float>(n));
  }
  return out;
}

int16_t to_pcm16(float x) {
  // NaN passes both comparisons below, and converting it to an integer is undefined, so it must
  // leave here.
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<int16_t>(std::round(x * 32767.0f));
}

MonoResampler::MonoResampler(uint32_t input_rate)
    : input_rate_(input_rate), step_(static_cast<double>(input_rate) / kOutputRate) {
  // A zero step would never advance `position_`, and the loop in `process_mono` would not end.
  if (input_rate == 0) throw std::invalid_argument("resampler input rate must be positive");
}

std::vector<int16_t> MonoResampler::process_mono(std::span<const float> input) {
  // Non-finite input would poison the interpolation of its neighbours too
  // (inf - inf, inf * 0), so it is tamed on the way in: NaN is silence,
  // infinities are full scale.
  pending_.reserve(pending_.size() + input.size());
  for (float v : input) {
    if (std::isnan(v))
      v = 0.0f;
    else if (std::isinf(v))
      v = v > 0 ? 1.0f : -1.0f;
    pending_.push_back(v);
  }
  const size_t n = pending_.size();
  std::vector<int16_t> out;
  // A lone sample has no successor to interpolate towards; it stays in `pending_` for the next
  // call.
  if (n <= 1) return out;
  out.reserve(static_cast<size_t>(static_cast<double>(n) / step_) + 1);
  // Keeps `j + 1` inside the buffer. At 48 kHz in, 480 fresh samples give 479 outputs, and the
  // last one waits.
  while (position_ + 1.0 < static_cast<double>(n)) {
    const auto j = static_cast<size_t>(position_);
    const float frac = static_cast<float>(position_ - static_cast<double>(j));
    const float x = pending_[j] + (pending_[j + 1] - pending_[j]) * frac;
    out.push_back(to_pcm16(x));
    position_ += step_;
  }
  const auto k = static_cast<size_t>(position_);
  if (k > 0) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(k, n)));
    position_ -= static_cast<double>(k);
  }
  return out;
}

}  // namespace sonvale::audio
