/*
 * Folds the samples of a WAV file into one minimum and maximum per bucket without keeping them.
 * `start` picks a kernel for the sample format and sizes the buckets, `feed` cuts blocks of any
 * length into whole frames, `frames` cuts those at bucket borders, and `run` folds each piece into
 * the open bucket. `close` turns the extremes into floats, so integer samples are divided and
 * scaled once per bucket and not once per frame. `finish` comes last and only once, because it
 * moves the buckets out.
 */
#include "library/peak_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>


namespace sonvale::recordings {

namespace {

// Little-endian sample loads from bytes at any alignment.
template <class T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) == 2) v = static_cast<T>(__builtin_bswap16(v));
  if constexpr (std::endian::native == std::endian::big && sizeof(T) == 4) v = static_cast<T>(__builtin_bswap32(v));
  return v;
}

// A sample of W bytes as the reader gives it: 8-bit centred on 0, 24-bit
// sign-extended.
template <int W>
int32_t sample(const uint8_t* p) {
  if constexpr (W == 1) {
    // Eight-bit samples are unsigned with silence at 128: byte 0 gives -128, byte 255 gives 127.
    return static_cast<int32_t>(p[0]) - 128;
  } else if constexpr (W == 2) {
    return load<int16_t>(p);
  } else if constexpr (W == 3) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                       (static_cast<uint32_t>(p[2]) << 16);
    // Shifting left puts the 24-bit sign bit at bit 31, and the signed shift back copies it down:
    // 0xFFFFFF becomes 0xFFFFFF00 and then -1.
    return static_cast<int32_t>(v << 8) >> 8;
  } else {
    return load<int32_t>(p);
  }
}

template <class T>
struct Vec16;
template <>
struct Vec16<uint8_t> {
  typedef uint8_t type __attribute__((vector_size(16)));
};
template <>
struct Vec16<int16_t> {
  typedef int16_t type __attribute__((vector_size(16)));
};
template <>
struct Vec16<int32_t> {
  typedef int32_t type __attribute__((vector_size(16)));
};

// The smallest and largest of `n` values of type T stored at `p` (the start
// values when n is 0). Sixteen bytes of values at a time in two vector
// registers: this is the inner loop of the waveform of a long mono
// recording, and the compiler does not vectorise it by itself at -O2.
template <class T>
void extremes(const uint8_t* p, size_t n, T& lo, T& hi) {
  // Values in one 16-byte register: 16, 8 or 4 for samples of 1, 2 or 4 bytes.
  constexpr size_t kLanes = 16 / sizeof(T);
  using V = typename Vec16<T>::type;
  // Inverted start values, so the first sample replaces both and an empty input leaves lo above
  // hi.
  T l = std::numeric_limits<T>::max(), h = std::numeric_limits<T>::min();
  size_t i = 0;
  // The vector loads take the bytes as they lie in memory, which is the sample's value only on a
  // little-endian machine; elsewhere the scalar loop does all the work through `load`.
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 2 * kLanes) {
      V l0, h0;
      for (size_t k = 0; k < kLanes; ++k) {
        l0[k] = l;
        h0[k] = h;
      }
      V l1 = l0, h1 = h0;
      for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        V a, b;
        std::memcpy(&a, p + i * sizeof(T), sizeof a);
        std::memcpy(&b, p + (i + kLanes) * sizeof(T), sizeof b);
        // A vector comparison gives a mask per lane, and ?: then picks lane by lane. The two
        // register pairs are independent, so one need not wait for the other.
        l0 = a < l0 ? a : l0;
        l1 = b < l1 ? b : l1;
        h0 = a > h0 ? a : h0;
        h1 = b > h1 ? b : h1;
      }
      for (size_t k = 0; k < kLanes; ++k) {
        l = std::min({l, static_cast<T>(l0[k]), static_cast<T>(l1[k])});
        h = std::max({h, static_cast<T>(h0[k]), static_cast<T>(h1[k])});
      }
    }
  }
  // Takes what the vector loop left, always fewer than two registers' worth: of 37 16-bit samples
  // it took 32, and 5 remain.
  for (; i < n; ++i) {
    const T v = load<T>(p + i * sizeof(T));
    l = std::min(l, v);
    h = std::max(h, v);
  }
  lo = l;
  hi = h;
}

// The extreme values of `n` mono samples of W bytes.
template <int W>
void mono_extremes(const uint8_t* p, size_t n, int64_t& lo, int64_t& hi) {
  // No vector lane is three bytes wide, so 24-bit samples are decoded one by one.
  if constexpr (W == 3) {
    int32_t l = INT32_MAX, h = INT32_MIN;
    for (size_t i = 0; i < n; ++i) {
      const int32_t v = sample<3>(p + 3 * i);
      l = std::min(l, v);
      h = std::max(h, v);
    }
    lo = std::min<int64_t>(lo, l);
    hi = std::max<int64_t>(hi, h);
  } else {
    using T = std::conditional_t<W == 1, uint8_t, std::conditional_t<W == 2, int16_t, int32_t>>;
    T l, h;
    extremes<T>(p, n, l, h);
    // Subtracting 128 keeps the order of 8-bit samples, so they are compared as raw bytes and only
    // the two results are shifted.
    const int64_t bias = W == 1 ? 128 : 0;
    lo = std::min<int64_t>(lo, l - bias);
    hi = std::max<int64_t>(hi, h - bias);
  }
}

// The extreme channel sums of `n` frames of `c` samples of W bytes; C is
// the channel count when it is known at compile time (stereo), else 0.
template <int W, uint32_t C>
void sum_extremes(const uint8_t* p, size_t n, uint32_t c, int64_t& lo, int64_t& hi) {
  const uint32_t channels = C != 0 ? C : c;
  int64_t l = lo, h = hi;
  for (size_t k = 0; k < n; ++k, p += static_cast<size_t>(channels) * W) {
    // Two full-scale 32-bit samples already overflow 32 bits, hence the 64-bit sum.
    int64_t sum = 0;
    for (uint32_t ch = 0; ch < channels; ++ch) sum += sample<W>(p + ch * W);
    l = std::min(l, sum);
    h = std::max(h, sum);
  }
  lo = l;
  hi = h;
}

template <int W>
void sum_extremes(const uint8_t* p, size_t n, uint32_t c, int64_t& lo, int64_t& hi) {
  // Stereo gets its own instance, whose inner loop has a constant bound of two.
  if (c == 2) {
    sum_extremes<W, 2>(p, n, c, lo, hi);
  } else {
    sum_extremes<W, 0>(p, n, c, lo, hi);
  }
}

}  // namespace

Result<PeakPass> PeakPass::start(const WavSpec& spec, uint32_t total_samples, uint32_t buckets) {
  // Checked first, because the channel count divides the sample count below.
  if (spec.channels == 0) return Error("WAV file has zero channels");
  PeakPass p;
  p.spec_ = spec;
  const uint32_t c = spec.channels;
  p.frames_ = total_samples / c;
  const size_t n = std::max<uint32_t>(buckets, 1);
  // With 1000 frames and 96 buckets each takes 10, and the last takes the remaining 50. With 50
  // frames each takes 1, and buckets 50 to 95 stay empty.
  p.per_bucket_ = std::max<uint64_t>(1, p.frames_ / n);
  p.bucket_left_ = p.per_bucket_;
  // A minimum above the maximum marks a bucket that has received nothing; `finish` relies on it.
  p.mins_.assign(n, 1.0f);
  p.maxs_.assign(n, -1.0f);

  size_t width = spec.bits_per_sample / 8;
  if (spec.format == SampleFormat::Float) {
    // Only 32-bit floats are read; a file without a whole frame reads nothing.
    if (spec.bits_per_sample != 32 && p.frames_ > 0)
      return Error(fmt::format("cannot read {}-bit float samples as 32-bit floats", spec.bits_per_sample));
    p.kernel_ = Kernel::Float;
  } else {
    const bool mono = c == 1;
    switch (spec.bits_per_sample) {
      case 8: p.kernel_ = mono ? Kernel::Mono8 : Kernel::Sum8; break;
      case 16: p.kernel_ = mono ? Kernel::Mono16 : Kernel::Sum16; break;
      case 24: p.kernel_ = mono ? Kernel::Mono24 : Kernel::Sum24; break;
      case 32: p.kernel_ = mono ? Kernel::Mono32 : Kernel::Sum32; break;
      default: return Error(fmt::format("unsupported PCM sample width: {} bits", spec.bits_per_sample));
    }
  }
  p.frame_bytes_ = static_cast<size_t>(c) * width;
  // Computed in 64 bits, since up to 2^32 - 1 samples of four bytes do not fit in 32.
  p.wanted_ = p.frames_ * p.frame_bytes_;
  p.carry_.resize(p.frame_bytes_);
  return p;
}

void PeakPass::feed(const uint8_t* p, size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, bytes_left()));
  // Bytes parked in `carry_` count as fed. Because `wanted_` is a whole number of frames, nothing
  // is left parked once `bytes_left` reaches 0, so `finish` need not look there.
  fed_ += n;
  // Completes the frame that the previous block cut. With 4-byte frames and two blocks of 6 bytes,
  // the first folds one frame and parks 2 bytes; the second adds 2 to finish that frame and then
  // folds its other 4 directly.
  if (carried_ > 0) {
    const size_t take = std::min(n, frame_bytes_ - carried_);
    std::memcpy(carry_.data() + carried_, p, take);
    carried_ += take;
    p += take;
    n -= take;
    // The block was too short to complete the frame, so all of it is parked and the next call goes
    // on from there.
    if (carried_ < frame_bytes_) return;
    frames(carry_.data(), 1);
    carried_ = 0;
  }
  const size_t whole = n / frame_bytes_;
  frames(p, whole);
  p += whole * frame_bytes_;
  n -= whole * frame_bytes_;
  std::memcpy(carry_.data(), p, n);
  carried_ = n;
}

void PeakPass::frames(const uint8_t* p, size_t count) {
  const size_t n = mins_.size();
  while (count > 0) {
    // The last bucket has no limit and is never closed here, which keeps `bucket_` within the
    // vectors; `finish` closes it.
    const bool last = bucket_ + 1 == n;
    const size_t span = last ? count : static_cast<size_t>(std::min<uint64_t>(bucket_left_, count));
    run(p, span);
    p += span * frame_bytes_;
    count -= span;
    if (!last && (bucket_left_ -= span) == 0) {
      close();
      ++bucket_;
      bucket_left_ = per_bucket_;
    }
  }
}

void PeakPass::run(const uint8_t* p, size_t count) {
  const uint32_t c = spec_.channels;
  // The kernel is chosen once per run of frames, not per sample. Integer kernels return from the
  // switch; only floats go on below it.
  switch (kernel_) {
    case Kernel::Mono8: return mono_extremes<1>(p, count, lo_, hi_);
    case Kernel::Mono16: return mono_extremes<2>(p, count, lo_, hi_);
    case Kernel::Mono24: return mono_extremes<3>(p, count, lo_, hi_);
    case Kernel::Mono32: return mono_extremes<4>(p, count, lo_, hi_);
    case Kernel::Sum8: return sum_extremes<1>(p, count, c, lo_, hi_);
    case Kernel::Sum16: return sum_extremes<2>(p, count, c, lo_, hi_);
    case Kernel::Sum24: return sum_extremes<3>(p, count, c, lo_, hi_);
    case Kernel::Sum32: return sum_extremes<4>(p, count, c, lo_, hi_);
    case Kernel::Float: break;
  }
  // Summed in channel order from -0.0 and compared one frame at a time: the
  // sign of a zero and the rule that a NaN changes nothing depend on it.
  const float cf = static_cast<float>(c);
  float l = flo_, h = fhi_;
  for (size_t k = 0; k < count; ++k, p += frame_bytes_) {
    float sum = -0.0f;
    for (uint32_t ch = 0; ch < c; ++ch) sum += std::bit_cast<float>(load<uint32_t>(p + 4 * ch));
    const float v = sum / cf;
    l = v < l ? v : l;
    h = v > h ? v : h;
  }
  flo_ = l;
  fhi_ = h;
}

void PeakPass::close() {
  const size_t b = bucket_;
  if (kernel_ == Kernel::Float) {
    mins_[b] = flo_;
    maxs_[b] = fhi_;
    flo_ = 1.0f;
    fhi_ = -1.0f;
    return;
  }
  // False for a bucket without frames, which then keeps its start values.
  if (lo_ <= hi_) {
    const float scale = spec_.bits_per_sample == 32   ? 0x1p-31f
                        : spec_.bits_per_sample == 24 ? 0x1p-23f
                                                      : 0x1p-15f;
    const float cf = static_cast<float>(spec_.channels);
    // For 16-bit stereo, a channel sum of 32768 becomes 32768 / 2 * 2^-15 = 0.5.
    const float l = static_cast<float>(lo_) / cf * scale, h = static_cast<float>(hi_) / cf * scale;
    if (l < mins_[b]) mins_[b] = l;
    if (h > maxs_[b]) maxs_[b] = h;
  }
  lo_ = INT64_MAX;
  hi_ = INT64_MIN;
}

Result<WaveformPeaks> PeakPass::finish() {
  if (bytes_left() > 0) return Error(kWavTruncated);
  // Closes the bucket still open. With fewer frames than buckets that one is empty, and closing it
  // changes nothing.
  if (frames_ > 0) close();
  // Buckets still inverted become 0 and 0: those without frames, and float buckets whose frames
  // were all NaN.
  for (size_t i = 0; i < mins_.size(); ++i)
    if (mins_[i] > maxs_[i]) mins_[i] = maxs_[i] = 0.0f;
  WaveformPeaks p;
  p.mins = std::move(mins_);
  p.maxs = std::move(maxs_);
  p.duration = static_cast<double>(frames_) / static_cast<double>(spec_.sample_rate);
  p.sample_rate = spec_.sample_rate;
  p.channels = spec_.channels;
  return p;
}

std::vector<float> preview_amplitudes(const WaveformPeaks& peaks) {
  std::vector<float> out(peaks.mins.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const float d = std::fabs(peaks.maxs[i] - peaks.mins[i]);
    // The NaN test is needed because std::min(d, 1.0f) would return the NaN. A bucket from -0.25
    // to 0.25 gives 0.5; one from -1 to 1 spans 2 and is cut to 1.
    out[i] = std::isnan(d) ? 1.0f : std::min(d, 1.0f);
  }
  return out;
}

Result<WaveformPeaks> compute_wav_peaks(const std::filesystem::path& path, uint32_t buckets) {
  auto reader = WavReader::open(path);
  if (!reader) return reader.error();
  auto pass = PeakPass::start(reader->spec(), reader->total_samples(), buckets);
  if (!pass) return pass.error();
  // The file is read straight into the buffer the pass walks, while the
  // block is still in the processor's cache.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kPeaksReadBuffer, pass->data_bytes())));
  // Without a whole frame the buffer is empty and the loop is skipped. Each read is limited to the
  // bytes still wanted, so nothing after the last whole frame is requested.
  while (pass->bytes_left() > 0) {
    auto got = reader->read_raw(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), pass->bytes_left())));
    if (!got) return got.error();
    // The data ended early; `finish` sees the missing bytes and answers the truncation error.
    if (*got == 0) break;
    pass->feed(buf.data(), *got);
  }
  return pass->finish();
}

}  // namespace sonvale::recordings
