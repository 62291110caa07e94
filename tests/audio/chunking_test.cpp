// Chunking WAV files into 16 kHz mono pieces, and putting cloud utterances
// back on one timeline.
#include "audio/chunking.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <limits>

#include "library/store_fixtures.h"
#include "support/temp_home.h"

namespace sonvale {
namespace {

using namespace cloud_audio;
using store_test::WavShape;

// Writes small WAV files into a temporary home, turns them into chunks and reads the chunk files
// back to compare them sample by sample. On the way, channels are averaged to mono, a box filter
// brings the rate to 16 kHz, and the result is cut at the chunk length into numbered files. The
// later tests take the parts alone: the resampler, the check of sample formats, and the
// utterances, which are read from JSON, shifted by the start of their chunk, sorted and written
// out as text under speaker headers.
std::vector<int16_t> chunk_samples(const fs::path& p) {
  auto r = WavReader::open(p);
  EXPECT_TRUE(r) << r.error().text();
  if (!r) return {};
  EXPECT_EQ(r->spec().sample_rate, 16000u);
  EXPECT_EQ(r->spec().channels, 1);
  EXPECT_EQ(r->spec().bits_per_sample, 16);
  std::vector<int16_t> out(r->total_samples());
  auto n = r->read_i16(out.data(), out.size());
  EXPECT_TRUE(n && *n == out.size());
  return out;
}

class Chunking : public ::testing::Test {
 protected:
  // The counter gives each input its own name, so several cases in one test do not overwrite each
  // other's files.
  fs::path input(const WavShape& shape, const std::string& data) {
    auto p = home.tmp() / ("in" + std::to_string(n_++) + ".wav");
    store_test::write_bytes(p, store_test::wav_bytes(shape, data));
    return p;
  }
  // Only names the folder. It does not exist until the conversion makes it, which lets tests check
  // whether it was made and with which mode.
  fs::path out() const { return home.tmp() / "sonvale-cloud-test"; }
  testing::TempHome home;
  int n_ = 0;
};

TEST_F(Chunking, SixteenKilohertzMonoIsOneChunkScaledTo32767) {
  std::vector<int16_t> in(1000);
  // The unsigned arithmetic wraps for small i, and the narrowing brings back the value meant:
  // -18000 for i = 0, up to 18963 for i = 999, all within 16 bits.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 37 - 18000);
  in[10] = 32767;
  in[11] = -32768;
  in[12] = 1;
  // The last argument is the chunk length in seconds; 600 is far more than these inputs hold, so
  // one chunk comes out.
  auto chunks = wav_to_chunks(input({.rate = 16000}, store_test::pcm16(in)), out(), 600);
  ASSERT_TRUE(chunks) << chunks.error().text();
  ASSERT_EQ(chunks->size(), 1u);
  EXPECT_EQ((*chunks)[0].path, out() / "chunk-000.wav");
  EXPECT_EQ((*chunks)[0].start, 0.0);
  // 1000 / 16000 is exact in binary, so plain equality will do.
  EXPECT_EQ((*chunks)[0].duration, 0.0625);

  auto got = chunk_samples((*chunks)[0].path);
  ASSERT_EQ(got.size(), in.size());
  // Samples are divided by 32768 on reading and multiplied by 32767 on writing, so a chunk is not
  // a bit copy of its input: 32767 becomes 32766.00003 and is stored as 32766, while -32768
  // becomes -32767.
  for (size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(got[i], static_cast<int16_t>(std::round(in[i] / 32768.0 * 32767.0))) << i;
  EXPECT_EQ(got[10], 32766);
  EXPECT_EQ(got[11], -32767);
  EXPECT_EQ(got[12], 1);
  // The file is exactly the canonical header and the samples.
  EXPECT_EQ(store_test::read_bytes((*chunks)[0].path), cloud_audio::wav_bytes(got));

  struct stat st {};
  // The folder made for the chunks is open to its owner alone.
  ASSERT_EQ(::stat(out().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Chunking, EverySampleFormatBecomesTheSameFloat) {
  struct Case {
    const char* name;
    WavShape shape;
    std::string data;
    std::vector<int16_t> expect;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each input is scaled to the range from -1 to 1 and then by 32767, with halves rounded away
  // from zero: 0xff gives 127 / 128 * 32767 = 32511.008, stored as 32511, and 0xc0 gives 0.5, so
  // 16383.5, stored as 16384. The 8-bit string is built with its length because it contains a zero
  // byte.
  const Case cases[] = {
      // (byte − 128) / 128: 0xff is 127/128, 0x00 is −1, 0x80 is 0.
      {"8-bit", {.rate = 16000, .bits = 8}, std::string("\xff\x00\x80\xc0", 4), {32511, -32767, 0, 16384}},
      {"24-bit", {.rate = 16000, .bits = 24}, store_test::pcm24({4194304, -8388608, 8388607}), {16384, -32767, 32767}},
      {"32-bit", {.rate = 16000, .bits = 32}, store_test::pcm32({INT_MIN, 1 << 30, 0}), {-32767, 16384, 0}},
      // NaN is silence; beyond full scale is clipped.
      {"float", {.tag = 3, .rate = 16000, .bits = 32}, store_test::f32({0.25f, nan, 2.0f, -3.0f}), {8192, 0, 32767, -32767}},
      {"extensible float", {.tag = 0xFFFE, .sub_tag = 3, .rate = 16000, .bits = 32}, store_test::f32({-0.5f}), {-16384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so a chunk left by the case before cannot pass for its
    // own.
    fs::remove_all(out());
    auto chunks = wav_to_chunks(input(c.shape, c.data), out(), 600);
    ASSERT_TRUE(chunks) << chunks.error().text();
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ(chunk_samples((*chunks)[0].path), c.expect);
  }
}

TEST_F(Chunking, StereoIsAveragedThenBoxFilteredFrom48k) {
  // Six stereo frames: mono values 0.2, 0.1, 0, then 0.6, 0.6, 0.3.
  std::vector<float> frames = {0.3f, 0.1f, 0.2f, 0.0f, 0.1f, -0.1f, 0.6f, 0.6f, 1.0f, 0.2f, 0.3f, 0.3f};
  auto chunks = wav_to_chunks(input({.tag = 3, .channels = 2, .rate = 48000, .bits = 32}, store_test::f32(frames)),
                              out(), 600);
  ASSERT_TRUE(chunks) << chunks.error().text();
  ASSERT_EQ(chunks->size(), 1u);
  auto mono = [&](size_t i) { return (frames[2 * i] + frames[2 * i + 1]) / 2.0f; };
  // At 48 kHz three inputs make one output. The first three mono values average 0.1, which is
  // stored as 3277. The means are computed here from the same floats and not written as constants,
  // since values such as 0.1 and 0.3 are not exact and could fall on either side of a rounding.
  auto mean3 = [&](size_t i) { return f64_to_i16((double(mono(i)) + double(mono(i + 1)) + double(mono(i + 2))) / 3.0); };
  EXPECT_EQ(chunk_samples((*chunks)[0].path), (std::vector<int16_t>{mean3(0), mean3(3)}));
}

TEST_F(Chunking, OutputLengthFollowsTheRate) {
  struct Case {
    uint32_t rate;
    size_t frames;
    size_t expect;
  };
  // 48 kHz divides evenly: nothing comes from the flush. At 44.1 kHz the
  // window boundaries are sums of an inexact step, and the sliver that their
  // rounding leaves of the last window comes out of the flush as one more
  // sample. 8 kHz holds every input twice.
  const Case cases[] = {{48000, 48000, 16000}, {44100, 44100, 16001}, {8000, 10, 20}, {22050, 7, 6}};
  // The number of outputs is the input length divided by the step, with a partly covered last
  // window counted too: at 22050 Hz the step is 1.378125, so 7 frames fill 5 windows and begin a
  // sixth.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    fs::remove_all(out());
    std::vector<int16_t> in(c.frames, 16384);  // a constant stays constant under any averaging
    auto chunks = wav_to_chunks(input({.rate = c.rate}, store_test::pcm16(in)), out(), 600);
    ASSERT_TRUE(chunks) << chunks.error().text();
    ASSERT_EQ(chunks->size(), 1u);
    auto got = chunk_samples((*chunks)[0].path);
    EXPECT_EQ(got.size(), c.expect);
    // This holds for the sample from the flush as well, so a partly covered window must be divided
    // by the width it covers; divided by the full step it would come out too quiet.
    for (int16_t s : got) ASSERT_EQ(s, 16384);
  }
}

TEST(BoxResampler, WeighsInputByTheWindowItCovers) {
  BoxResampler r(24000);  // step 1.5: the middle input is split between two outputs
  std::vector<int16_t> out;
  // The first window spans 0 to 1.5 inputs, and one input does not fill it, so nothing comes out
  // yet.
  r.push(0.3f, out);
  EXPECT_TRUE(out.empty());
  r.push(0.6f, out);
  ASSERT_EQ(out.size(), 1u);
  // 0.3 counts in full and 0.6 by half: (0.3 + 0.3) / 1.5 = 0.4. The other half of 0.6 stays for
  // the next window, which becomes (0.3 - 0.9) / 1.5 = -0.4.
  EXPECT_EQ(out[0], f64_to_i16((double(0.3f) + double(0.6f) * 0.5) / 1.5));
  r.push(-0.9f, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], f64_to_i16((double(0.6f) * 0.5 + double(-0.9f)) / 1.5));
  r.push(0.5f, out);  // a window a third covered
  EXPECT_EQ(out.size(), 2u);
  // The last input covers a width of 1 in a window of 1.5. Dividing by the covered width keeps 0.5
  // as it is, where the full step would give 0.33.
  r.finish(out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], f64_to_i16(0.5));
  r.finish(out);  // nothing left
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(r.consumed, 4u);
}

TEST_F(Chunking, SplitsAtTheChunkLengthWithoutAnEmptyLastChunk) {
  struct Case {
    size_t samples;
    std::vector<double> durations;
  };
  // With a length of one second a chunk holds 16000 samples. 32000 samples end exactly on a
  // boundary and must not leave an empty third chunk, 32005 leave one of 5 samples, and an input
  // without samples gives no chunk and no error.
  const Case cases[] = {{32000, {1, 1}}, {32005, {1, 1, 5 / 16000.0}}, {15999, {15999 / 16000.0}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    fs::remove_all(out());
    std::vector<int16_t> in(c.samples);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i % 1000);
    auto chunks = wav_to_chunks(input({.rate = 16000}, store_test::pcm16(in)), out(), 1);
    ASSERT_TRUE(chunks) << chunks.error().text();
    ASSERT_EQ(chunks->size(), c.durations.size());
    // Position in the input where the current chunk begins; it shows that the chunks join without
    // a gap or an overlap.
    size_t at = 0;
    for (size_t i = 0; i < chunks->size(); ++i) {
      const auto& ch = (*chunks)[i];
      EXPECT_EQ(ch.path.filename(), fmt::format("chunk-{:03}.wav", i));
      EXPECT_EQ(ch.start, static_cast<double>(i));
      EXPECT_EQ(ch.duration, c.durations[i]);
      auto got = chunk_samples(ch.path);
      // Turns the duration back into a sample count; rounding absorbs the error of the division,
      // so 5 / 16000.0 gives 5 again.
      ASSERT_EQ(got.size(), static_cast<size_t>(std::lround(c.durations[i] * 16000)));
      for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], f64_to_i16(in[at + k] / 32768.0)) << at + k;
      at += got.size();
    }
    // Only the chunk files are in the folder.
    size_t files = 0;
    // Iterating over a missing folder throws, and an input without samples may not have made one.
    if (fs::exists(out()))
      for ([[maybe_unused]] auto& e : fs::directory_iterator(out())) ++files;
    EXPECT_EQ(files, c.durations.size());
  }
}

TEST_F(Chunking, AnIncompleteLastFrameIsDropped) {
  // Three 16-bit samples in a stereo file: one whole frame and half of one.
  auto chunks = wav_to_chunks(input({.channels = 2, .rate = 16000}, store_test::pcm16({16384, 0, 8192})), out(), 600);
  ASSERT_TRUE(chunks) << chunks.error().text();
  ASSERT_EQ(chunks->size(), 1u);
  // The whole frame averages to (0.5 + 0) / 2 = 0.25, stored as 8192. The half frame would show up
  // as a second sample.
  EXPECT_EQ(chunk_samples((*chunks)[0].path), std::vector<int16_t>{8192});
}

TEST_F(Chunking, Errors) {
  struct Case {
    const char* name;
    std::optional<WavShape> shape;  // none: no file at all
    std::string data;
    std::string error;
    // Whether the output folder exists after the failure. A zero rate and a missing file are
    // refused before it is made; an unsupported format and data cut short are found later and
    // leave it behind, so a caller has to clean up after an error too.
    bool folder_made;
  };
  WavShape truncated{.rate = 16000};
  // The header promises 100 bytes while the case supplies two samples, which are 4.
  truncated.data_size = 100;
  const Case cases[] = {
      {"0 Hz", WavShape{.rate = 0}, store_test::pcm16({1, 2}), "invalid WAV sample rate", false},
      {"64-bit float", WavShape{.tag = 3, .rate = 16000, .bits = 64}, std::string(16, '\0'),
       "unsupported WAV format: Float 64-bit", true},
      {"data cut short", truncated, store_test::pcm16({1, 2}), "WAV data ends before its declared size", true},
      {"not a WAV file", std::nullopt, "", "No such file or directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out());
    fs::path in = c.shape ? input(*c.shape, c.data) : home.tmp() / "missing.wav";
    auto chunks = wav_to_chunks(in, out(), 600);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().text(), c.error);
    EXPECT_EQ(fs::exists(out()), c.folder_made);
  }
}

TEST(SampleFormat, SupportedCombinations) {
  struct Case {
    SampleFormat format;
    uint16_t bits;
    const char* error;  // null: supported
  };
  const Case cases[] = {
      {SampleFormat::Int, 8, nullptr},
      {SampleFormat::Int, 16, nullptr},
      {SampleFormat::Int, 24, nullptr},
      {SampleFormat::Int, 32, nullptr},
      {SampleFormat::Float, 32, nullptr},
      {SampleFormat::Int, 12, "unsupported WAV format: Int 12-bit"},
      {SampleFormat::Float, 64, "unsupported WAV format: Float 64-bit"},
      {SampleFormat::Float, 16, "unsupported WAV format: Float 16-bit"},
  };
  for (const auto& c : cases) {
    auto st = check_sample_format(WavSpec{1, 16000, c.bits, c.format});
    if (c.error) {
      ASSERT_FALSE(st) << c.bits;
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_TRUE(st) << c.bits;
    }
  }
}

// The end defaults to 0 for the tests that look only at the order or the text.
Utt utt(std::optional<uint32_t> speaker, std::optional<std::string> text, double start, double end = 0) {
  return Utt{speaker, std::move(text), start, end};
}

TEST(Utterances, MergeShiftsByChunkStartAndSortsStably) {
  // Each pair is the start of a chunk in seconds and its utterances, timed from the beginning of
  // that chunk: 2 to 3 in the chunk at 600 becomes 602 to 603.
  std::vector<std::pair<double, std::vector<Utt>>> in = {
      {0, {utt(1, "five", 5, 6), utt(2, "one", 1, 2), utt(3, "one again", 1, 1.5)}},
      {600, {utt(4, "later", 2, 3)}},
  };
  auto got = merge_utterances(std::move(in));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].transcript, "one");
  EXPECT_EQ(got[1].transcript, "one again");  // equal starts keep their order
  EXPECT_EQ(got[2].start, 5);
  EXPECT_EQ(got[3].start, 602);
  EXPECT_EQ(got[3].end, 603);
}

TEST(Utterances, FormatWithSpeakerHeaders) {
  std::vector<Utt> in = {utt(0, "Hello", 0), utt(0, "  How are you \n", 1), utt(std::nullopt, "Fine", 2),
                         utt(1, "   ", 3),  utt(std::nullopt, std::nullopt, 3), utt(1, "Thanks", 4)};
  // Text is trimmed, and an utterance without a speaker stays under the header in force, as "Fine"
  // does. Those with blank or no text are dropped. A change of speaker puts two empty lines before
  // the new header.
  EXPECT_EQ(format_utterances(in), "[Speaker 0]\nHello\nHow are you\nFine\n\n\n[Speaker 1]\nThanks");
  // Skipped utterances do not start a header.
  EXPECT_EQ(format_utterances({utt(3, "", 0), utt(2, "a", 1), utt(3, " ", 2), utt(2, "b", 3)}),
            "[Speaker 2]\na\nb");
  EXPECT_EQ(format_utterances({utt(1, " ", 0)}), "");
  EXPECT_EQ(format_utterances({}), "");
}

TEST(Utterances, StrictReading) {
  struct Case {
    const char* json;
    std::optional<Utt> expect;  // none: an error
    const char* error = "";
  };
  // An utterance may be an object or an array in the order speaker, transcript, start, end, so
  // [1,"x",3] has start 3 and end 0. Missing fields take their defaults and unknown keys are
  // ignored, but a repeated key, a wrong type or a fifth element is an error. Null is accepted for
  // the speaker and the transcript, not for the start.
  const Case cases[] = {
      {R"({"speaker":2,"transcript":"hi","start":1.5,"end":2,"confidence":0.9})", utt(2, "hi", 1.5, 2)},
      {R"({"speaker":null,"transcript":null})", utt(std::nullopt, std::nullopt, 0, 0)},
      {R"({})", utt(std::nullopt, std::nullopt, 0, 0)},
      {R"([1,"x",3])", utt(1, "x", 3, 0)},
      {R"([])", utt(std::nullopt, std::nullopt, 0, 0)},
      {R"({"start":1,"start":2})", std::nullopt, "duplicate field `start`"},
      {R"({"speaker":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"transcript":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"start":null})", std::nullopt, "invalid type: null, expected f64"},
      {R"([1,"x",3,4,5])", std::nullopt, "invalid length 5, expected struct Utt with 4 elements"},
      {R"("text")", std::nullopt, "invalid type: string \"text\", expected struct Utt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = parse_utt(c.json);
    if (!c.expect) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      // A refused input has no value, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->speaker, c.expect->speaker);
    EXPECT_EQ(got->transcript, c.expect->transcript);
    EXPECT_EQ(got->start, c.expect->start);
    EXPECT_EQ(got->end, c.expect->end);
  }
}

}  // namespace
}  // namespace sonvale
