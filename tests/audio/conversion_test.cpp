// From the sound server's float frames to the page's 16-bit mono PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/capture_types.h"
#include "audio/conversion.h"
#include "fake_backend.h"

namespace sonvale::audio {
namespace {

// Three floats make 12 bytes, so one or three 0xff bytes more leave an incomplete group of four
// that must not turn into a fourth value. The case with no extra bytes is the control.
TEST(Conversion, BytesToFloatsDropsTrailingPartialGroup) {
  std::vector<float> values{0.25f, -1.0f, 3.5f};
  auto bytes = testing::f32_bytes(values);
  for (size_t extra : {0u, 1u, 3u}) {
    SCOPED_TRACE(extra);
    auto b = bytes;
    b.resize(bytes.size() + extra, 0xff);
    EXPECT_EQ(bytes_to_f32(b), values);
  }
  EXPECT_TRUE(bytes_to_f32(std::vector<uint8_t>{1, 2, 3}).empty());
}

// For two channels the first frame gives (0.5 + 0.25) / 2 = 0.375. In the short case, -1.0 stands
// alone and is divided by one, not by the channel count.
TEST(Conversion, InterleavedFramesAverageToMono) {
  struct Case {
    std::vector<float> in;
    unsigned channels;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{0.5f, 0.25f, -1.0f, 0.0f}, 2, {0.375f, -0.5f}},
      {{0.5f, 0.25f, -1.0f}, 2, {0.375f, -1.0f}},  // a short last frame averages what it has
      {{0.5f, 0.25f}, 1, {0.5f, 0.25f}},
      {{0.5f, 0.25f}, 0, {0.5f, 0.25f}},  // fewer than two channels count as one
      {{0.3f, 0.3f, 0.6f, 1.0f, 1.0f, 1.0f}, 3, {0.4f, 1.0f}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    auto got = interleaved_to_mono(c.in, c.channels);
    // A fatal check, because the loop below indexes `want` by the size of `got`.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << "sample " << i;
  }
}

// Full scale is 32767 in both directions, so -1.0 gives -32767 and clipping stops there too. For
// example, 0.5 * 32767 = 16383.5 goes up to 16384, and 2e-5 * 32767 = 0.655 goes to 1.
TEST(Conversion, SamplesTo16BitRoundHalvesAwayFromZeroAndClip) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    int16_t want;
  };
  // The exact products of the hexadecimal cases lie a hair nearer zero than the half. They become
  // halves only when rounded to a 32-bit float, so doing the multiplication in double would give
  // 0, 2 and 0 instead.
  const Case cases[] = {
      {0.0f, 0},          {1.0f, 32767},       {-1.0f, -32767},     {1.5f, 32767},
      {-2.0f, -32767},    {0.5f, 16384},       {-0.5f, -16384},     {0.25f, 8192},
      {1e-5f, 0},         {2e-5f, 1},          {nan, 0},            {inf, 32767},
      {-inf, -32767},
      // These land exactly on x.5 in 32-bit arithmetic: 0.5, 2.5 and -0.5.
      {0x1.0002p-16f, 1}, {0x1.40028p-14f, 3}, {-0x1.0002p-16f, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pcm16(c.x), c.want) << "x = " << c.x;
}

TEST(Resampler, AtTheOutputRateEverySampleComesOutOneCallLater) {
  MonoResampler r(48000);
  std::vector<float> block(480);
  // A ramp makes neighbouring samples differ, so output shifted by one place would not pass.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i) / 1000.0f;

  auto first = r.process_mono(block);
  ASSERT_EQ(first.size(), 479u);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], to_pcm16(block[i]));

  std::vector<float> next(480, -0.5f);
  auto second = r.process_mono(next);
  ASSERT_EQ(second.size(), 480u);
  EXPECT_EQ(second[0], to_pcm16(block.back()));  // the sample that waited
  EXPECT_EQ(second[1], -16384);
  // One sample is always held back, not one more per call: each later block of 480 pushes out the
  // old one and keeps its own last.
  EXPECT_EQ(r.process_mono(next).size(), 480u);
}

// The 0.5 is held until 0.25 arrives, then comes out as 16384 while 0.25 waits in its place. An
// empty call neither emits nor disturbs anything.
TEST(Resampler, ShortInputsWaitForASuccessor) {
  MonoResampler r(48000);
  EXPECT_TRUE(r.process_mono(std::vector<float>{}).empty());
  EXPECT_TRUE(r.process_mono(std::vector<float>{0.5f}).empty());
  EXPECT_EQ(r.process_mono(std::vector<float>{0.25f}), (std::vector<int16_t>{16384}));
}

// Interpolating as a + (b - a) * t gives NaN when a neighbour is NaN or infinite, even at t = 0.
// The finite samples beside them must still come out unchanged, and two infinities in a row must
// clip. The final 0.0 is the sample left waiting.
TEST(Resampler, NaNBecomesSilenceWithoutSpoilingItsNeighbours) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  MonoResampler r(48000);
  auto out = r.process_mono(std::vector<float>{0.5f, nan, 0.5f, inf, inf, 0.0f});
  EXPECT_EQ(out, (std::vector<int16_t>{16384, 0, 16384, 32767, 32767}));
}

TEST(Resampler, OtherInputRatesGiveTheOutputRateOverTime) {
  // 44.1 kHz in: 441 samples are 10 ms, so 100 calls make 48000 samples,
  // give or take the sample that waits at the end.
  MonoResampler r(44100);
  std::vector<float> block(441);
  size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    // The phase uses the running index i * 441 + k, so the sine continues smoothly from one block
    // to the next.
    for (size_t k = 0; k < block.size(); ++k)
      block[k] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i * 441 + k) / 44100.0f);
    total += r.process_mono(block).size();
  }
  // Losing a single sample per call would leave the total 100 short, so this tolerance also checks
  // that the position carries over between calls.
  EXPECT_NEAR(static_cast<double>(total), 48000.0, 2.0);
  // Halfway between two input samples the output is their mean.
  MonoResampler up(24000);
  // The read position moves by 24000 / 48000 = 0.5 per output: 0, 0.5, 1 and 1.5 give 0, 0.25, 0.5
  // and 0.5.
  EXPECT_EQ(up.process_mono(std::vector<float>{0.0f, 0.5f, 0.5f}), (std::vector<int16_t>{0, 8192, 16384, 16384}));
}

TEST(ChunkRecord, KeysInOrderAndLittleEndianBytes) {
  std::vector<int16_t> samples{1, -2, 0x1234};
  auto j = system_audio_chunk("cap-1", 7, samples);
  std::vector<std::string> keys;
  // The keys are taken in iteration order, so a JSON object that sorted them would fail by putting
  // "pcm" before "sequence".
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"captureId", "sequence", "pcm"}));
  EXPECT_EQ(j["captureId"], "cap-1");
  EXPECT_EQ(j["sequence"], 7);
  ASSERT_TRUE(j["pcm"].is_binary());
  // The low byte comes first: -2 is 0xfffe, giving 254, 255, and 0x1234 gives 52, 18.
  EXPECT_EQ(j["pcm"].get_binary(), (std::vector<uint8_t>{1, 0, 254, 255, 52, 18}));
  EXPECT_EQ(testing::chunk_samples(j), samples);
}

// Comparing the dumped text fixes key order as well as values. The phase and the recoverable flag
// are not passed in; `startup` supplies them for the code "busy".
TEST(ChunkRecord, StartResultAndErrorKeysInOrder) {
  SystemAudioStartResult r{"c", "pulseaudio", "active", 48000, 48000, 1};
  EXPECT_EQ(r.to_json().dump(),
            R"({"captureId":"c","source":"pulseaudio","state":"active","inputSampleRate":48000,"outputSampleRate":48000,"channels":1})");
  auto e = CaptureError::startup("c", "busy", "m");
  EXPECT_EQ(e.to_json().dump(), R"({"captureId":"c","phase":"startup","code":"busy","recoverable":true,"message":"m"})");
}

}  // namespace
}  // namespace sonvale::audio
