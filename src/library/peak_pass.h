// The waveform peaks of a WAV file, folded in as the bytes of its data chunk
// go by. The pass owns no read buffer: the peaks of a file on disk walk the
// buffer the file is read into, and an import walks the blocks it copies,
// so the file is read once in both cases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"
#include "library/recording_types.h"
#include "library/wav.h"

namespace sonvale::recordings {

// Min and max of each of N buckets of the frames' channel means. Frame k
// goes to bucket min(k / P, N - 1) with P = max(1, frames / N), so the last
// bucket takes the frames left over; a bucket that gets no frame is 0 and 0.
// Integer samples are scaled by 2^-31 (32-bit), 2^-23 (24-bit) or 2^-15
// (16- and 8-bit); 32-bit float samples are taken as they are.
class PeakPass {
 public:
  // `total_samples` over all channels, as the data chunk declares them;
  // samples after the last whole frame are never looked at. Refuses float
  // samples other than 32-bit when there is a frame to read, with the
  // reader's text.
  static Result<PeakPass> start(const WavSpec& spec, uint32_t total_samples, uint32_t buckets);

  // Bytes of the data chunk the pass takes: its whole frames.
  uint64_t data_bytes() const { return wanted_; }
  uint64_t bytes_left() const { return wanted_ - fed_; }
  // Folds the next `n` bytes of the data chunk, in file order. A block may
  // end anywhere, even inside a sample; bytes beyond `data_bytes` are
  // ignored.
  void feed(const uint8_t* p, size_t n);
  // The peaks once every whole frame was fed; the reader's truncation text
  // when the data ended before.
  Result<WaveformPeaks> finish();

 private:
  enum class Kernel { Mono8, Mono16, Mono24, Mono32, Sum8, Sum16, Sum24, Sum32, Float };
  PeakPass() = default;
  // Folds `count` whole frames starting at `p`.
  void frames(const uint8_t* p, size_t count);
  // Folds `count` whole frames that all fall into the current bucket.
  void run(const uint8_t* p, size_t count);
  // Stores the current bucket's extremes and starts the next bucket's.
  void close();

  WavSpec spec_;
  Kernel kernel_ = Kernel::Mono16;
  size_t frame_bytes_ = 0;
  uint64_t frames_ = 0;
  uint64_t per_bucket_ = 1;
  uint64_t wanted_ = 0, fed_ = 0;
  std::vector<float> mins_, maxs_;
  size_t bucket_ = 0;
  uint64_t bucket_left_ = 0;  // frames the current bucket still takes (the last takes all)
  // Integer samples: the extreme channel sums of the bucket so far. A
  // frame's value never decreases as its sum grows, so only integers are
  // compared until the bucket closes.
  int64_t lo_ = INT64_MAX, hi_ = INT64_MIN;
  float flo_ = 1.0f, fhi_ = -1.0f;
  // A frame split between two blocks.
  std::vector<uint8_t> carry_;
  size_t carried_ = 0;
};

inline constexpr uint32_t kPreviewBuckets = 96;
// The waveform pass reads the file straight into one buffer of this size and
// walks each block while it is still in the processor's cache; nothing else
// of the file is held. At 64 KiB the system calls and the copy out of the
// reader's own buffer made it about 1.5 times as slow as `cat`; a quarter of
// a megabyte fits the cache and keeps it level with `cat`.
inline constexpr size_t kPeaksReadBuffer = 256 * 1024;

// The `kPreviewBuckets` amplitudes of the recording lists: each bucket's
// min-to-max span, at most 1 (a span that is not a number counts as 1).
std::vector<float> preview_amplitudes(const WaveformPeaks& peaks);

// Min and max of each of `buckets` (>= 1) buckets of the frames' channel
// means, with the duration, rate and channel count.
Result<WaveformPeaks> compute_wav_peaks(const std::filesystem::path& path, uint32_t buckets);

}  // namespace sonvale::recordings
