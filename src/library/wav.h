// WAV files: a streaming reader, and the headers of the files the program
// writes itself.
//
// The reader makes one sequential pass through a small read buffer and holds
// nothing else of the file in memory.
//
// Reads RIFF/WAVE files with PCM integer samples of 8, 16, 24 or 32 bits
// (8-bit samples come out centred on 0), 32-bit float samples, and the same
// inside WAVE_FORMAT_EXTENSIBLE. Chunks other than "fmt " and "data" (LIST,
// fact, JUNK, ...) are skipped with their pad byte. A file with zero
// channels is refused. Error texts are the reader's own, or the operating
// system's for I/O failures.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "core/unique_fd.h"

namespace sonvale {

enum class SampleFormat { Int, Float };

struct WavSpec {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;  // container width: 8, 16, 24, 32 (float: 32 or 64)
  SampleFormat format = SampleFormat::Int;
};

class WavReader {
 public:
  static constexpr size_t kDefaultBufferSize = 8192;

  static Result<WavReader> open(const std::filesystem::path& path, size_t buffer_size = kDefaultBufferSize);

  const WavSpec& spec() const { return spec_; }
  // Samples over all channels, as the data chunk's size declares them.
  uint32_t total_samples() const { return total_; }
  // The same, counting only what the file holds after the chunk's start
  // when that is less than the header claims (a recording cut short, a
  // streaming header's 0xFFFFFFFF): what a duration is computed from.
  uint32_t present_samples() const { return present_; }
  // Where the data chunk's first byte lies in the file.
  uint64_t data_offset() const { return data_offset_; }

  // Reads up to `n` samples of an integer file as signed 32-bit values.
  // Returns how many were read, 0 at the end of the data. Data that ends
  // before the declared size, mid-sample or not, is an error.
  Result<size_t> read_int(int32_t* out, size_t n);
  // The same for a 16-bit integer file, without widening (the recorder's
  // own format, read in bulk for waveforms).
  Result<size_t> read_i16(int16_t* out, size_t n);
  // The same for a 32-bit float file.
  Result<size_t> read_float(float* out, size_t n);
  // Reads up to `n` bytes as they lie in the file, from the start of the
  // data chunk on: what is left in the header's buffer, then straight from
  // the file into `out`, so a caller with a large buffer of its own copies
  // nothing twice. Fewer than `n` only at the end of the file. Not to be
  // mixed with the sample reads above.
  Result<size_t> read_raw(uint8_t* out, size_t n);

 private:
  WavReader() = default;
  Status header();
  // Makes at least `n` bytes available in the buffer; false at end of file.
  Result<bool> need(size_t n);
  Status skip(uint64_t n);
  template <class Convert>
  Result<size_t> read_samples(size_t n, Convert&& convert);

  UniqueFd fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t file_pos_ = 0;  // of the byte after the buffer's end
  uint64_t data_offset_ = 0;
  WavSpec spec_;
  uint16_t bytes_per_sample_ = 0;
  uint32_t total_ = 0;
  uint32_t present_ = 0;
  uint32_t left_ = 0;
};

// The files the program writes itself (recordings, transcription chunks)
// are 16-bit PCM behind the 44-byte canonical header: "RIFF", its size,
// "WAVE", a 16-byte "fmt " chunk at 12 and the "data" chunk's header at 36.
// Only in that layout do offsets 4 and 40 hold the two sizes.
inline constexpr uint64_t kWavHeaderBytes = 44;
// The most data the header can describe: the RIFF size, data + 36, is 32 bits.
inline constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;
inline constexpr const char* kWavTruncated = "WAV data ends before its declared size";
inline constexpr const char* kWavTooLarge = "Recording too large (>4 GB data chunk)";

// The canonical header of a file holding `data_bytes` of samples. The byte
// rate and block align are not checked: they wrap as 32- and 16-bit values.
std::array<uint8_t, kWavHeaderBytes> canonical_wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes);
// The same for a file whose length is not known yet: both sizes are 0 until
// `patch_wav_sizes` fills them in.
std::array<uint8_t, kWavHeaderBytes> streaming_wav_header(uint32_t sample_rate, uint16_t channels);

// The channels, rate and sample width that a header in the canonical layout
// declares (the format tag is not looked at), or none when `header` is laid
// out otherwise and `patch_wav_sizes` would damage the file.
std::optional<WavSpec> canonical_wav_spec(std::span<const uint8_t, kWavHeaderBytes> header);

// Rewrites the RIFF size (offset 4) and the data size (offset 40) of a
// canonical file for `data_bytes` of samples. Positional writes, so the file
// offset never moves; neither flushes nor syncs. More than
// `kMaxWavDataBytes` is refused with `kWavTooLarge` and nothing is written.
Status patch_wav_sizes(int fd, uint64_t data_bytes);

// Writes all `n` bytes at `offset` with positional writes, whatever the file
// offset, retrying interrupted and partial writes. Errors are the operating
// system's text, or "failed to write whole buffer" when a write makes no
// progress.
Status write_all_at(int fd, const void* data, size_t n, uint64_t offset);

}  // namespace sonvale
