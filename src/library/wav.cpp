/*
 * Parses WAV headers, streams samples out through one refillable buffer, and builds and patches
 * the 44-byte header of 16-bit PCM files. Opening a reader walks the chunks as far as the data
 * chunk, so a reader handed to the caller already stands on its first sample. The typed reads
 * check the format, then share one loop that hands whole samples to a converter and counts down
 * what the header declared. The raw read takes what is buffered and goes on from the file without
 * that count. The writing side keeps no state between calls.
 */
#include "library/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/fs_util.h"

namespace sonvale {

namespace {

// Assembling the value from single bytes makes it independent of the host's byte order and of
// alignment: 0x34 0x12 gives 0x1234.
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The sub-format GUID of an extensible header, after its leading format tag.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

const Error kTruncated(kWavTruncated);

}  // namespace

Result<WavReader> WavReader::open(const std::filesystem::path& path, size_t buffer_size) {
  WavReader r;
  r.fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.fd_) return Error(fs_util::errno_text(errno));
  ::posix_fadvise(r.fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The floor of 64 keeps the largest request of the header parser, 40 bytes of a fmt chunk,
  // within what the buffer can hold.
  r.buf_.resize(std::max<size_t>(buffer_size, 64));
  SONVALE_TRY(r.header());
  return r;
}

// Unread bytes move to the front before a refill, so a pointer into the buffer taken before this
// call is stale after it. `n` must not exceed the buffer's size: a full buffer would make the read
// ask for 0 bytes, which looks like the end of the file. On false, the leftover bytes stay
// buffered.
Result<bool> WavReader::need(size_t n) {
  if (end_ - pos_ >= n) return true;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n) {
    ssize_t got = ::read(fd_.get(), buf_.data() + end_, buf_.size() - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(fs_util::errno_text(errno));
    }
    if (got == 0) return false;
    end_ += static_cast<size_t>(got);
    file_pos_ += static_cast<uint64_t>(got);
  }
  return true;
}

// Only the part beyond the buffer needs a seek: skipping 100 bytes with 30 buffered moves the file
// on by 70. Seeking past the end of a regular file succeeds, so a chunk that claims too much shows
// up as end of file in the next `need`.
Status WavReader::skip(uint64_t n) {
  uint64_t buffered = end_ - pos_;
  if (n <= buffered) {
    pos_ += static_cast<size_t>(n);
    return {};
  }
  pos_ = end_ = 0;
  if (::lseek(fd_.get(), static_cast<off_t>(n - buffered), SEEK_CUR) < 0) return Error(fs_util::errno_text(errno));
  file_pos_ += n - buffered;
  return {};
}

Status WavReader::header() {
  auto ok = need(12);
  if (!ok) return ok.error();
  if (!*ok || std::memcmp(buf_.data(), "RIFF", 4) != 0) return Error("not a RIFF file");
  if (std::memcmp(buf_.data() + 8, "WAVE", 4) != 0) return Error("not a WAVE file");
  pos_ = 12;

  bool have_fmt = false;
  for (;;) {
    ok = need(8);
    if (!ok) return ok.error();
    if (!*ok) return Error(have_fmt ? "no data chunk in WAV file" : "no fmt chunk in WAV file");
    const uint8_t* h = buf_.data() + pos_;
    char id[4];
    std::memcpy(id, h, 4);
    uint32_t size = u32(h + 4);
    pos_ += 8;

    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size < 16) return Error(fmt::format("fmt chunk too short ({} bytes)", size));
      // `pos_` stays at the chunk's start while the fields are read, so that the skip below can
      // pass over the whole chunk, including anything after the first 40 bytes.
      size_t want = std::min<uint32_t>(size, 40);
      ok = need(want);
      if (!ok) return ok.error();
      if (!*ok) return Error("WAV file ends inside its fmt chunk");
      const uint8_t* f = buf_.data() + pos_;
      uint16_t tag = u16(f);
      spec_.channels = u16(f + 2);
      spec_.sample_rate = u32(f + 4);
      uint16_t block_align = u16(f + 12);
      spec_.bits_per_sample = u16(f + 14);
      // Here the real format tag is the first two bytes of the GUID at offset 24, and the other 14
      // bytes must match the fixed tail.
      if (tag == kFormatExtensible) {
        if (size < 40) return Error("extensible fmt chunk too short");
        const uint8_t* guid = f + 24;
        if (std::memcmp(guid + 2, kGuidTail, sizeof kGuidTail) != 0) return Error("unknown WAV sub-format");
        tag = u16(guid);
      }
      if (tag == kFormatPcm) {
        spec_.format = SampleFormat::Int;
        if (spec_.bits_per_sample != 8 && spec_.bits_per_sample != 16 && spec_.bits_per_sample != 24 &&
            spec_.bits_per_sample != 32)
          return Error(fmt::format("unsupported PCM sample width: {} bits", spec_.bits_per_sample));
      } else if (tag == kFormatFloat) {
        spec_.format = SampleFormat::Float;
        if (spec_.bits_per_sample != 32 && spec_.bits_per_sample != 64)
          return Error(fmt::format("unsupported float sample width: {} bits", spec_.bits_per_sample));
      } else {
        return Error(fmt::format("unsupported WAV format tag {:#06x}", tag));
      }
      if (spec_.channels == 0) return Error("WAV file has zero channels");
      bytes_per_sample_ = static_cast<uint16_t>(spec_.bits_per_sample / 8);
      // The product is compared as 32 bits, so a channel count too large for the 16-bit field is
      // refused instead of wrapping into a match. 16-bit stereo needs 4.
      if (block_align != static_cast<uint32_t>(spec_.channels) * bytes_per_sample_)
        return Error(fmt::format("invalid block align {} for {} channels of {} bits", block_align, spec_.channels,
                                 spec_.bits_per_sample));
      have_fmt = true;
      // The sum is taken in 64 bits: a size of 0xFFFFFFFF plus its pad byte would wrap to 0 in 32.
      SONVALE_TRY(skip(static_cast<uint64_t>(size) + (size & 1)));
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return Error("data chunk before fmt chunk");
      // A partial sample at the end is dropped: 1001 bytes of 16-bit data count as 500. The
      // divisor cannot be 0, since the fmt branch has admitted only known widths.
      total_ = left_ = size / bytes_per_sample_;
      // With a 44-byte header and 8192 bytes read, 8148 are still unread, which gives 44.
      data_offset_ = file_pos_ - (end_ - pos_);
      // A header may claim more data than the file holds (a recording cut
      // short, a streaming header's 0xFFFFFFFF): what is really there.
      uint64_t present = size;
      struct stat st {};
      if (::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        const uint64_t file_size = static_cast<uint64_t>(st.st_size);
        present = std::min<uint64_t>(present, file_size > data_offset_ ? file_size - data_offset_ : 0);
      }
      // For 16-bit data at offset 44 in a file of 32044 bytes, a claim of 0xFFFFFFFF comes down to
      // 16000 samples. `left_` keeps the declared count, so sample reads still report the
      // truncation. When the file is not a regular one, the declared size stands.
      present_ = static_cast<uint32_t>(present / bytes_per_sample_);
      return {};
    } else {
      SONVALE_TRY(skip(static_cast<uint64_t>(size) + (size & 1)));
    }
  }
}

// `convert` gets the source bytes, the number of whole samples there and the output index to start
// at. On an error `out` may already be partly filled, and `left_` is lowered only after full
// success.
template <class Convert>
Result<size_t> WavReader::read_samples(size_t n, Convert&& convert) {
  if (n > left_) n = left_;
  size_t done = 0;
  const size_t bps = bytes_per_sample_;
  while (done < n) {
    // Asking for a single sample is enough to go on with whatever is buffered. A full 8192-byte
    // buffer holds 2730 24-bit samples and 2 bytes over, which the next call joins to the rest of
    // their sample.
    auto ok = need(bps);
    if (!ok) return ok.error();
    if (!*ok) return kTruncated;
    size_t avail = (end_ - pos_) / bps;
    size_t take = std::min(avail, n - done);
    const uint8_t* p = buf_.data() + pos_;
    convert(p, take, done);
    pos_ += take * bps;
    done += take;
  }
  left_ -= static_cast<uint32_t>(n);
  return n;
}

Result<size_t> WavReader::read_int(int32_t* out, size_t n) {
  if (spec_.format != SampleFormat::Int) return Error("WAV file holds float samples, not integers");
  switch (bytes_per_sample_) {
    case 1:
      return read_samples(n, [out](const uint8_t* p, size_t k, size_t at) {
        // 8-bit WAV samples are unsigned: 0 becomes -128, 128 becomes 0 and 255 becomes 127.
        for (size_t i = 0; i < k; ++i) out[at + i] = static_cast<int32_t>(p[i]) - 128;
      });
    case 2:
      return read_samples(n, [out](const uint8_t* p, size_t k, size_t at) {
        for (size_t i = 0; i < k; ++i) out[at + i] = static_cast<int16_t>(u16(p + 2 * i));
      });
    case 3:
      return read_samples(n, [out](const uint8_t* p, size_t k, size_t at) {
        for (size_t i = 0; i < k; ++i) {
          const uint8_t* s = p + 3 * i;
          uint32_t v = static_cast<uint32_t>(s[0]) | (static_cast<uint32_t>(s[1]) << 8) |
                       (static_cast<uint32_t>(s[2]) << 16);
          // Shifting up and back down copies the sign bit of the 24-bit value into the top byte:
          // 0xFFFFFF becomes -1.
          out[at + i] = static_cast<int32_t>(v << 8) >> 8;
        }
      });
    default:
      return read_samples(n, [out](const uint8_t* p, size_t k, size_t at) {
        for (size_t i = 0; i < k; ++i) out[at + i] = static_cast<int32_t>(u32(p + 4 * i));
      });
  }
}

Result<size_t> WavReader::read_i16(int16_t* out, size_t n) {
  if (spec_.format != SampleFormat::Int || spec_.bits_per_sample != 16)
    return Error("WAV file does not hold 16-bit integer samples");
  return read_samples(n, [out](const uint8_t* p, size_t k, size_t at) {
    // The file's order is the host's here, so the block is copied whole; `memcpy` also copes with
    // a source that is not aligned.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + at, p, 2 * k);
    } else {
      for (size_t i = 0; i < k; ++i) out[at + i] = static_cast<int16_t>(u16(p + 2 * i));
    }
  });
}

Result<size_t> WavReader::read_float(float* out, size_t n) {
  if (spec_.format != SampleFormat::Float) return Error("WAV file holds integer samples, not floats");
  // A 64-bit float file passes the header check, so it can be opened and its spec read, but its
  // samples are refused here.
  if (spec_.bits_per_sample != 32)
    return Error(fmt::format("cannot read {}-bit float samples as 32-bit floats", spec_.bits_per_sample));
  return read_samples(n, [out](const uint8_t* p, size_t k, size_t at) {
    for (size_t i = 0; i < k; ++i) {
      uint32_t bits = u32(p + 4 * i);
      std::memcpy(&out[at + i], &bits, 4);
    }
  });
}

// `left_` is neither consulted nor lowered, and reading does not stop at the end of the data
// chunk: any chunks behind it come out too, so the caller has to bound `n`.
Result<size_t> WavReader::read_raw(uint8_t* out, size_t n) {
  size_t done = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, done);
  pos_ += done;
  while (done < n) {
    ssize_t got = ::read(fd_.get(), out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(fs_util::errno_text(errno));
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
    file_pos_ += static_cast<uint64_t>(got);
  }
  return done;
}

namespace {

std::array<uint8_t, kWavHeaderBytes> pcm16_header(uint32_t sample_rate, uint16_t channels, uint32_t riff_size,
                                                  uint32_t data_size) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put32(p + 4, riff_size);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put32(p + 16, 16);
  put16(p + 20, kFormatPcm);
  put16(p + 22, channels);
  put32(p + 24, sample_rate);
  // Byte rate, two bytes per sample: 44100 Hz stereo gives 176400, with a block align of 4.
  put32(p + 28, sample_rate * channels * 2);
  put16(p + 32, static_cast<uint16_t>(channels * 2));
  put16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, data_size);
  return h;
}

}  // namespace

std::array<uint8_t, kWavHeaderBytes> canonical_wav_header(uint32_t sample_rate, uint16_t channels, uint32_t data_bytes) {
  // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes, hence 36 more
  // than the data.
  return pcm16_header(sample_rate, channels, data_bytes + 36, data_bytes);
}

std::array<uint8_t, kWavHeaderBytes> streaming_wav_header(uint32_t sample_rate, uint16_t channels) {
  return pcm16_header(sample_rate, channels, 0, 0);
}

std::optional<WavSpec> canonical_wav_spec(std::span<const uint8_t, kWavHeaderBytes> header) {
  const uint8_t* h = header.data();
  // A longer fmt chunk or another chunk before the data would move the "data" tag away from offset
  // 36, which is how other layouts are told apart.
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 12, "fmt ", 4) != 0 ||
      std::memcmp(h + 36, "data", 4) != 0)
    return std::nullopt;
  WavSpec spec;
  spec.channels = u16(h + 22);
  spec.sample_rate = u32(h + 24);
  spec.bits_per_sample = u16(h + 34);
  return spec;
}

Status patch_wav_sizes(int fd, uint64_t data_bytes) {
  // Checked first, so that neither cast below can cut off high bits.
  if (data_bytes > kMaxWavDataBytes) return Error(kWavTooLarge);
  uint8_t b[4];
  put32(b, static_cast<uint32_t>(data_bytes + 36));
  SONVALE_TRY(write_all_at(fd, b, 4, 4));
  put32(b, static_cast<uint32_t>(data_bytes));
  return write_all_at(fd, b, 4, 40);
}

Status write_all_at(int fd, const void* data, size_t n, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(fs_util::errno_text(errno));
    }
    // Without this, a write that makes no progress would repeat forever.
    if (w == 0) return Error("failed to write whole buffer");
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

}  // namespace sonvale
