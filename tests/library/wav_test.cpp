// The streaming WAV reader and the header writers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "library/wav.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

// Builds small WAV files byte by byte and checks what WavReader and the header writers make of
// them. The reading tests write each image to a fresh file in a temporary home, open it, and
// compare the samples or the exact error text with the expected ones. The header tests need no
// reader: they compare the bytes that the writers give with the image builder's own, or with each
// other.
class WavRead : public ::testing::Test {
 protected:
  // The counter gives each call its own name, so a file written later in a test never replaces one
  // that a reader still has open.
  fs::path file(const std::string& bytes) {
    auto p = home.tmp() / ("w" + std::to_string(n_++) + ".wav");
    write_bytes(p, bytes);
    return p;
  }
  testing::TempHome home;
  int n_ = 0;
};

TEST_F(WavRead, IntegerWidthsAndLayouts) {
  struct Case {
    const char* name;
    WavShape shape;
    std::string data;
    std::vector<int32_t> expect;
  };
  // A reader that skips just the three declared bytes would look for the next chunk id one byte
  // early.
  const std::string list = chunk("LIST", std::string("abc"));  // odd size: a pad byte follows
  const std::string junk = chunk("JUNK", std::string(28, '\0')) + chunk("fact", std::string(4, '\x02'));
  // Values keep the range of their own width and are not scaled up to 32 bits. 8-bit data is
  // unsigned, so 128 is subtracted: 0x00, 0x80, 0xff give -128, 0, 127. That string needs its
  // explicit length because it starts with a NUL.
  const Case cases[] = {
      {"16-bit", {.bits = 16}, pcm16({1, -2, 32767, -32768}), {1, -2, 32767, -32768}},
      {"8-bit centred", {.bits = 8}, std::string("\x00\x80\xff", 3), {-128, 0, 127}},
      {"24-bit", {.bits = 24}, pcm24({4194304, -1, -8388608}), {4194304, -1, -8388608}},
      {"32-bit", {.bits = 32}, pcm32({INT_MIN, 5}), {INT_MIN, 5}},
      {"extensible 16-bit stereo", {.tag = 0xFFFE, .channels = 2, .bits = 16}, pcm16({3, -3, 4, -4}), {3, -3, 4, -4}},
      {"chunks skipped", {.bits = 16, .before_fmt = list, .before_data = junk}, pcm16({7, 8}), {7, 8}},
      {"odd data size drops the partial sample", {.bits = 16}, pcm16({9}) + "\x01", {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 64 bytes the header itself can outgrow the buffer: the skipped chunks push the samples
    // of that case to offset 104.
    for (size_t buffer : {size_t{64}, WavReader::kDefaultBufferSize}) {
      auto r = WavReader::open(file(wav_bytes(c.shape, c.data)), buffer);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->spec().format, SampleFormat::Int);
      EXPECT_EQ(r->spec().channels, c.shape.channels);
      EXPECT_EQ(r->spec().sample_rate, 48000u);
      // The count covers all channels: the stereo case holds two frames and reports 4.
      EXPECT_EQ(r->total_samples(), c.expect.size());
      // The last call, which returns 0, still asks for two samples at got + total, so the array
      // must reach past the expected end.
      std::vector<int32_t> got(c.expect.size() + 3);
      size_t total = 0;
      for (;;) {  // small reads exercise the refills
        auto n = r->read_int(got.data() + total, 2);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        total += *n;
      }
      got.resize(total);
      EXPECT_EQ(got, c.expect);
    }
  }
}

TEST_F(WavRead, LongDataStraddlesTheBuffer) {
  std::vector<int32_t> samples;
  // The values run from -4000000 to at most 4388606, inside the signed 24-bit range. A 100-byte
  // buffer holds 33 samples and one byte over, so its refills cannot line up with whole samples.
  for (int i = 0; i < 5000; ++i) samples.push_back((i * 7919) % 8388607 - 4000000);
  auto r = WavReader::open(file(wav_bytes({.bits = 24}, pcm24(samples))), 100);
  ASSERT_TRUE(r);
  std::vector<int32_t> got(samples.size());
  // Asks for ten more than the array holds, which relies on the read stopping at the end of the
  // data with a short count.
  ASSERT_EQ(must(r->read_int(got.data(), got.size() + 10)), samples.size());
  EXPECT_EQ(got, samples);
  EXPECT_EQ(must(r->read_int(got.data(), 1)), 0u);
}

TEST_F(WavRead, Floats) {
  // In the extensible form the sub tag decides that the samples are floats.
  for (WavShape shape : {WavShape{.tag = 3, .bits = 32}, WavShape{.tag = 0xFFFE, .sub_tag = 3, .bits = 32}}) {
    auto r = WavReader::open(file(wav_bytes(shape, f32({1.5f, -0.25f}))));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->spec().format, SampleFormat::Float);
    float got[2];
    EXPECT_EQ(must(r->read_float(got, 2)), 2u);
    EXPECT_EQ(got[0], 1.5f);
    EXPECT_EQ(got[1], -0.25f);
    int32_t i;
    // Float data is refused as integers, not converted.
    EXPECT_FALSE(r->read_int(&i, 1));
  }
  // Opening accepts the 64-bit width; the refusal comes with the read.
  auto wide = WavReader::open(file(wav_bytes({.tag = 3, .bits = 64}, std::string(16, '\0'))));
  ASSERT_TRUE(wide);
  float f;
  EXPECT_EQ(error_of(wide->read_float(&f, 1)), "cannot read 64-bit float samples as 32-bit floats");
}

TEST_F(WavRead, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  std::string no_wave = wav_bytes({}, pcm16({1}));
  no_wave.replace(8, 4, "AVI ");
  // Cutting at byte 36 keeps the 12-byte RIFF head and the 24-byte fmt chunk, and drops the data
  // chunk with its header.
  const Case cases[] = {
      {"zero channels", wav_bytes({.channels = 0}, ""), "WAV file has zero channels"},
      {"not RIFF", "RIFX" + wav_bytes({}, pcm16({1})).substr(4), "not a RIFF file"},
      {"not WAVE", no_wave, "not a WAVE file"},
      {"too short", "RIF", "not a RIFF file"},
      {"ADPCM", wav_bytes({.tag = 2}, pcm16({1})), "unsupported WAV format tag 0x0002"},
      {"12-bit PCM", wav_bytes({.bits = 12}, pcm16({1})), "unsupported PCM sample width: 12 bits"},
      {"no data", wav_bytes({}, "").substr(0, 36), "no data chunk in WAV file"},
      {"no fmt", std::string("RIFF\x04\0\0\0WAVE", 12), "no fmt chunk in WAV file"},
      {"data first", std::string("RIFF\x0c\0\0\0WAVEdata\0\0\0\0", 20), "data chunk before fmt chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WavReader::open(file(c.bytes));
    EXPECT_EQ(error_of(r), c.error);
  }
  EXPECT_EQ(error_of(WavReader::open(home.tmp() / "missing.wav")), "No such file or directory");
}

TEST_F(WavRead, DataCutShortOfItsDeclaredSize) {
  // Declares three samples, holds two and a half.
  auto r = WavReader::open(file(wav_bytes({.data_size = 6}, pcm16({1, 2}) + "\x03")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_samples(), 3u);
  // Five bytes are there, and 5 / 2 gives two whole samples.
  EXPECT_EQ(r->present_samples(), 2u);
  int32_t got[3];
  // Unlike a normal end of data, which gives a short count, this one is an error.
  EXPECT_EQ(error_of(r->read_int(got, 3)), "WAV data ends before its declared size");
}

// A 4 KB file whose header claims 0xFFFFFFFF bytes of data (as a streaming
// writer that never came back to patch it leaves it): its duration comes
// from the samples it holds, not 134,217 s.
TEST_F(WavRead, HeaderClaimingFourGigabytesOfAFourKilobyteFile) {
  const std::string data(4096 - 44, '\x01');
  auto r = WavReader::open(file(wav_bytes({.channels = 1, .rate = 16000, .data_size = 0xFFFFFFFFu}, data)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_samples(), 0xFFFFFFFFu / 2);
  // 4096 - 44 = 4052 bytes, so 2026 samples.
  EXPECT_EQ(r->present_samples(), data.size() / 2);
  // Chunks after the data are not counted as samples either way; a header
  // that claims less than is there counts what it claims.
  auto less = WavReader::open(file(wav_bytes({.data_size = 4}, pcm16({1, 2, 3, 4}))));
  ASSERT_TRUE(less);
  EXPECT_EQ(less->present_samples(), 2u);
}

TEST(WavHeader, CanonicalLayout) {
  auto h = canonical_wav_header(48000, 2, 1000);
  std::string s(h.begin(), h.end());
  // The third argument counts bytes, not samples or frames, so it matches a body of 1000 bytes.
  EXPECT_EQ(s, wav_bytes({.channels = 2}, std::string(1000, '\0')).substr(0, 44));
}

// The recorder, the repair and the chunker all end with the header that
// `canonical_wav_header` writes, whichever way they got there.
TEST(WavHeader, PatchedSizesGiveTheCanonicalHeader) {
  testing::TempHome home;
  const auto path = home.tmp() / "p.wav";
  const auto fresh = streaming_wav_header(44100, 2);
  // The four bytes after the header show that patching leaves the data alone.
  write_bytes(path, std::string(fresh.begin(), fresh.end()) + "tail");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Each pass patches what the last one left, so the result must not depend on the old sizes. Nor
  // are the sizes checked against the four bytes that follow.
  for (uint64_t data : {uint64_t{0}, uint64_t{1000}, kMaxWavDataBytes}) {
    SCOPED_TRACE(data);
    ASSERT_TRUE(patch_wav_sizes(fd.get(), data));
    const auto want = canonical_wav_header(44100, 2, static_cast<uint32_t>(data));
    EXPECT_EQ(read_bytes(path), std::string(want.begin(), want.end()) + "tail");
  }
  const std::string before = read_bytes(path);
  // One byte over the limit must be refused before anything is written, so the file stays as it
  // was.
  EXPECT_EQ(error_of(patch_wav_sizes(fd.get(), kMaxWavDataBytes + 1)), kWavTooLarge);
  EXPECT_EQ(read_bytes(path), before);
  // Positional: the file offset, where a plain write would go, never moves.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

}  // namespace
}  // namespace sonvale
