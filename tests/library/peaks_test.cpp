// Waveform peaks: the bucket arithmetic, the preview amplitudes and the
// playback view's command with its disk cache.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "core/runtime.h"
#include "library/peak_pass.h"
#include "library/recording_sessions.h"
#include "library/recordings.h"
#include "store_fixtures.h"

namespace sonvale {
namespace {

using namespace store_test;

// Writes small WAV files into a temporary home and compares their peaks with values worked out by
// hand or with reference_peaks, a slow version of the same rule. For the random tests,
// random_samples returns the encoded bytes together with the numbers behind them: the bytes go to
// the tested code, the numbers to the reference. PeaksCommand adds a runtime and inspects the
// cache files left on disk. ImportPreview adds a database and checks that the preview made while
// copying agrees with both other ways of computing it.
class Peaks : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& bytes) {
    auto p = home.home() / "audio" / name;
    write_bytes(p, bytes);
    return p;
  }
  fs::path cache_dir() const { return home.home() / "Sonvale" / "Recordings" / ".waveforms"; }
  testing::TempHome home;
};

// The factor is 1/32768, so 16384 gives 0.5. A 16-bit value fits a float's mantissa and the factor
// is a power of two, so the result is exact and can be compared with EXPECT_EQ.
float v16(int s) { return static_cast<float>(s) * 0x1p-15f; }

TEST_F(Peaks, BucketsTakeWholeFramesAndTheLastTakesTheRest) {
  std::vector<int16_t> s;
  // 250 frames over 100 buckets give 250 / 100 = 2 frames each, so bucket b holds frames 2b and 2b
  // + 1. The samples rise steadily, which makes the first frame of a bucket its minimum and the
  // last its maximum.
  for (int k = 0; k < 250; ++k) s.push_back(static_cast<int16_t>(k * 100 - 12000));
  auto p = must(recordings::compute_wav_peaks(file("a.wav", wav_bytes({}, pcm16(s))), 100));
  ASSERT_EQ(p.mins.size(), 100u);
  ASSERT_EQ(p.maxs.size(), 100u);
  for (int b = 0; b < 99; ++b) {
    EXPECT_EQ(p.mins[b], v16(s[2 * b])) << b;
    EXPECT_EQ(p.maxs[b], v16(s[2 * b + 1])) << b;
  }
  // The last bucket starts at frame 198 and also takes the 50 frames left over, up to 249.
  EXPECT_EQ(p.mins[99], v16(s[198]));
  EXPECT_EQ(p.maxs[99], v16(s[249]));
  EXPECT_EQ(p.duration, 250.0 / 48000.0);
  EXPECT_EQ(p.sample_rate, 48000u);
  EXPECT_EQ(p.channels, 1);
}

TEST_F(Peaks, FewerFramesThanBuckets) {
  std::vector<int16_t> s;
  // 50 / 100 rounds down to 0 and is raised to 1 frame per bucket, so each frame fills one bucket
  // and is both its minimum and its maximum.
  for (int k = 0; k < 50; ++k) s.push_back(static_cast<int16_t>(k * 300 - 7000));
  auto p = must(recordings::compute_wav_peaks(file("a.wav", wav_bytes({}, pcm16(s))), 100));
  for (int b = 0; b < 50; ++b) {
    EXPECT_EQ(p.mins[b], v16(s[b]));
    EXPECT_EQ(p.maxs[b], v16(s[b]));
  }
  // Buckets that no frame reaches come out as 0, not as the start values 1.0 and -1.0.
  for (int b = 50; b < 100; ++b) {
    EXPECT_EQ(p.mins[b], 0.0f);
    EXPECT_EQ(p.maxs[b], 0.0f);
  }
}

TEST_F(Peaks, FrameValuesPerFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    float min, max;  // of the single bucket holding the one frame
  };
  // 1.5 is not below the start minimum, so that stays 1.0 while the maximum rises to 1.5. Stereo
  // frames are averaged: (0.5 - 0.25) / 2 = 0.125. For 24 bits, 4194304 / 2^23 = 0.5. The 8-bit
  // byte 255 lies 127 above the midpoint 128 and is scaled as a 16-bit value would be, to 127 /
  // 32768.
  const Case cases[] = {
      // The start values 1.0 and -1.0 take part in the comparisons.
      {"float above one", wav_bytes({.tag = 3, .bits = 32}, f32({1.5f})), 1.0f, 1.5f},
      {"float stereo mean", wav_bytes({.tag = 3, .channels = 2, .bits = 32}, f32({0.5f, -0.25f})), 0.125f, 0.125f},
      {"16-bit stereo cancels", wav_bytes({.channels = 2}, pcm16({32767, -32767})), 0.0f, 0.0f},
      {"16-bit half", wav_bytes({}, pcm16({16384})), 0.5f, 0.5f},
      {"24-bit half", wav_bytes({.bits = 24}, pcm24({4194304})), 0.5f, 0.5f},
      {"32-bit", wav_bytes({.bits = 32}, pcm32({-1073741824})), -0.5f, -0.5f},
      {"8-bit top", wav_bytes({.bits = 8}, std::string("\xff", 1)), 127 * 0x1p-15f, 127 * 0x1p-15f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = must(recordings::compute_wav_peaks(file("x.wav", c.bytes), 100));
    EXPECT_EQ(p.mins[0], c.min);
    EXPECT_EQ(p.maxs[0], c.max);
  }
}

TEST_F(Peaks, TruncatedSampleFailsAndGivesNoPreview) {
  // The header declares 8 bytes, four samples, but only 7 follow: three samples and half of the
  // fourth.
  auto path = file("t.wav", wav_bytes({.data_size = 8}, pcm16({1, 2, 3}) + "\x04"));
  EXPECT_EQ(error_of(recordings::compute_wav_peaks(path, 100)), "WAV data ends before its declared size");
  EXPECT_FALSE(recordings::preview_peaks_for_file(path));
}

TEST_F(Peaks, PreviewAmplitudes) {
  // 960 frames make 10 for each of the 96 buckets. The upper-case extension is accepted too.
  auto silent = recordings::preview_peaks_for_file(file("s.WAV", wav_bytes({}, pcm16(std::vector<int16_t>(960, 0)))));
  ASSERT_TRUE(silent);
  EXPECT_EQ(*silent, std::vector<float>(96, 0.0f));

  // Bucket 0 spans -1.0 to 1.0 (float samples), bucket 1 holds 0.5 and -0.25.
  std::vector<float> s(96 * 2, 0.0f);
  // Two frames per bucket. The amplitude is maximum minus minimum: 1.0 - (-1.0) = 2.0 for bucket 0
  // and 0.5 - (-0.25) = 0.75 for bucket 1.
  s[0] = -1.0f;
  s[1] = 1.0f;
  s[2] = 0.5f;
  s[3] = -0.25f;
  auto p = recordings::preview_peaks_for_file(file("f.wav", wav_bytes({.tag = 3, .bits = 32}, f32(s))));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 96u);
  EXPECT_EQ((*p)[0], 1.0f);  // 2.0 is cut to 1.0
  EXPECT_EQ((*p)[1], 0.75f);
  EXPECT_EQ((*p)[2], 0.0f);

  // The extension decides first: valid WAV bytes under an .mp3 name give no preview, and neither
  // does a .wav name with other content.
  EXPECT_FALSE(recordings::preview_peaks_for_file(file("n.mp3", wav_bytes({}, pcm16({1})))));
  EXPECT_FALSE(recordings::preview_peaks_for_file(file("n.wav", "not a wav")));
}

class PeaksCommand : public Peaks {
 protected:
  Runtime rt;
};

TEST_F(PeaksCommand, BucketCountsAreClampedAndShareCacheFiles) {
  auto path = file("Talk.WAV", wav_bytes({}, pcm16(std::vector<int16_t>(20000, 5))));
  for (uint64_t asked : {0, 50, 100}) {
    auto p = must(recordings::get_waveform_peaks(rt, path.string(), asked));
    EXPECT_EQ(p.mins.size(), 100u) << asked;
  }
  EXPECT_EQ(must(recordings::get_waveform_peaks(rt, path.string(), 20000)).mins.size(), 8000u);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(cache_dir())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // Four requests leave two files because the name carries the clamped count: 0, 50 and 100 share
  // the first, and 20000 becomes 8000.
  EXPECT_EQ(names, (std::vector<std::string>{"Talk_100.json", "Talk_8000.json"}));

  Json cached = Json::parse(read_bytes(cache_dir() / "Talk_100.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : cached.items()) keys.push_back(k);
  // The expected order is not alphabetical, so this pins the order in which the keys are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"mins", "maxs", "duration", "sample_rate", "channels", "sourcePath",
                                             "sourceSize", "sourceModified"}));
  EXPECT_EQ(cached["sourcePath"], path.string());
}

TEST_F(PeaksCommand, CacheIsServedOnlyForTheSameUnchangedFile) {
  auto path = file("m.wav", wav_bytes({}, pcm16(std::vector<int16_t>(1000, 100))));
  auto first = must(recordings::get_waveform_peaks(rt, path.string(), 100));
  const fs::path cache = cache_dir() / "m_100.json";
  ASSERT_TRUE(fs::exists(cache));

  // A cache file that was tampered with but still describes this file is
  // served as it is: the proof that the cache is read at all.
  Json j = Json::parse(read_bytes(cache));
  // Samples of 100 scale to about 0.003, so -0.75 can come only from the edited cache. The source
  // fields stay untouched, which keeps the entry valid.
  j["mins"][0] = -0.75;
  write_bytes(cache, j.dump());
  EXPECT_EQ(must(recordings::get_waveform_peaks(rt, path.string(), 100)).mins[0], -0.75f);

  // The file changes (size and time): computed anew, and the cache replaced.
  write_bytes(path, wav_bytes({}, pcm16(std::vector<int16_t>(2000, -16384))));
  auto changed = must(recordings::get_waveform_peaks(rt, path.string(), 100));
  // -16384 / 32768 = -0.5, which differs from both the old samples and the edited -0.75, so a
  // stale answer would show.
  EXPECT_EQ(changed.mins[0], -0.5f);
  EXPECT_EQ(Json::parse(read_bytes(cache))["mins"][0], -0.5);

  // Invalid JSON in the cache is recomputed and replaced.
  write_bytes(cache, "{broken");
  EXPECT_EQ(must(recordings::get_waveform_peaks(rt, path.string(), 100)), changed);
  EXPECT_NO_THROW(Json::parse(read_bytes(cache)));
}

TEST_F(PeaksCommand, OnlyWavFilesAndNeverAnotherFilesCache) {
  auto wav = file("Talk.wav", wav_bytes({}, pcm16({1, 2, 3})));
  // Caches the peaks under the stem Talk. The .mp3 below has the same stem, so a cache lookup made
  // before the format check would hand it these peaks.
  ASSERT_TRUE(recordings::get_waveform_peaks(rt, wav.string(), 100));
  auto mp3 = file("Talk.mp3", "ID3 not really");
  EXPECT_EQ(error_of(recordings::get_waveform_peaks(rt, mp3.string(), 100)),
            "Unsupported format for peak streaming: mp3. Only WAV files can be read.");
  EXPECT_EQ(error_of(recordings::get_waveform_peaks(rt, (home.home() / "gone.wav").string(), 100)),
            "No such file or directory");
}

TEST_F(PeaksCommand, WorksWithoutACacheFolder) {
  // A plain file takes the folder's place, so no cache can be written there; the peaks must be
  // returned all the same.
  write_text(home.home() / "Sonvale" / "Recordings" / ".waveforms", "a file, not a folder");
  auto path = file("a.wav", wav_bytes({}, pcm16({1000})));
  auto p = must(recordings::get_waveform_peaks(rt, path.string(), 100));
  EXPECT_EQ(p.maxs[0], v16(1000));
}

}  // namespace
}  // namespace sonvale

namespace sonvale {
namespace {

// The rule written out plainly, one frame at a time.
WaveformPeaks reference_peaks(const std::vector<int64_t>& samples, bool is_float, const std::vector<float>& fsamples,
                              uint16_t c, uint16_t bits, uint32_t rate, size_t n) {
  const size_t s = is_float ? fsamples.size() : samples.size();
  // The division drops a stray sample after the last whole frame.
  const size_t frames = s / c;
  const size_t per = std::max<size_t>(1, frames / n);
  // The start values are crossed over, minimum above maximum, so a bucket without frames can be
  // told apart at the end.
  std::vector<float> mins(n, 1.0f), maxs(n, -1.0f);
  const float scale = bits == 32 ? 0x1p-31f : bits == 24 ? 0x1p-23f : 0x1p-15f;
  for (size_t k = 0; k < frames; ++k) {
    float v;
    if (is_float) {
      // Starts at -0.0 because adding -0.0 to 0.0 gives 0.0, while -0.0 plus -0.0 keeps its sign.
      // A frame of negative zeros therefore stays negative, which the sign check in
      // FastPassMatchesThePlainRule compares.
      float sum = -0.0f;
      for (size_t ch = 0; ch < c; ++ch) sum += fsamples[k * c + ch];
      v = sum / static_cast<float>(c);
    } else {
      // 64 bits, since two 32-bit samples near the limit already overflow a 32-bit sum.
      int64_t sum = 0;
      for (size_t ch = 0; ch < c; ++ch) sum += samples[k * c + ch];
      // Convert, divide, then scale: the results are compared exactly, so a different order could
      // round differently and fail.
      v = static_cast<float>(sum) / static_cast<float>(c) * scale;
    }
    // With 250 frames and 100 buckets, frame 249 gives 249 / 2 = 124, which is held at bucket 99.
    size_t b = std::min(k / per, n - 1);
    // Two separate tests, not an else: a bucket's first frame usually sets both ends.
    if (v < mins[b]) mins[b] = v;
    if (v > maxs[b]) maxs[b] = v;
  }
  for (size_t b = 0; b < n; ++b)
    if (mins[b] > maxs[b]) mins[b] = maxs[b] = 0;
  return {mins, maxs, static_cast<double>(frames) / rate, rate, c};
}

struct Samples {
  // Of the two lists below only the one matching the sample format is filled.
  std::string data;  // as the data chunk holds them
  std::vector<int64_t> ints;
  std::vector<float> floats;
};

// `frames` frames of random samples, with a stray sample after the last
// frame now and then; extreme values and negative zeros turn up too.
Samples random_samples(std::mt19937& rng, uint16_t c, uint16_t bits, bool is_float, size_t frames) {
  Samples out;
  // The bound is drawn anew on each turn. Below frames * c it holds whatever is drawn, at frames *
  // c one draw in two adds a last sample, and after that it fails. With one channel, that extra
  // sample is a whole frame.
  for (size_t i = 0; i < frames * c + rng() % 2; ++i) {
    if (is_float) {
      float f = std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng);
      if (rng() % 50 == 0) f = -0.0f;
      out.floats.push_back(f);
      out.data += f32({f});
      continue;
    }
    const int64_t lim = int64_t{1} << (bits - 1);
    int64_t v = static_cast<int64_t>(rng() % (2 * lim)) - lim;
    if (rng() % 40 == 0) v = rng() % 2 ? lim - 1 : -lim;
    out.ints.push_back(v);
    // 8-bit WAV samples are unsigned around 128, so -128 is stored as 0 and 127 as 255.
    if (bits == 8) out.data += static_cast<char>(v + 128);
    else if (bits == 16) out.data += pcm16({static_cast<int16_t>(v)});
    else if (bits == 24) out.data += pcm24({static_cast<int32_t>(v)});
    else out.data += pcm32({static_cast<int32_t>(v)});
  }
  return out;
}

TEST_F(Peaks, FastPassMatchesThePlainRule) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const uint16_t c = 1 + rng() % 3;
    const uint16_t bits = std::array<uint16_t, 5>{8, 16, 24, 32, 32}[rng() % 5];
    const bool is_float = bits == 32 && rng() % 2;
    // Can fall below n, or be 0, so empty buckets are covered along with full ones.
    const size_t frames = rng() % 3000;
    const size_t n = 1 + rng() % 500;
    SCOPED_TRACE(::testing::Message() << "c=" << c << " bits=" << bits << " float=" << is_float << " frames=" << frames
                                      << " n=" << n);
    auto [data, ints, floats] = random_samples(rng, c, bits, is_float, frames);
    WavShape shape{.tag = static_cast<uint16_t>(is_float ? 3 : 1), .channels = c, .rate = 44100, .bits = bits};
    auto got = must(recordings::compute_wav_peaks(file("r.wav", wav_bytes(shape, data)), static_cast<uint32_t>(n)));
    auto want = reference_peaks(ints, is_float, floats, c, bits, 44100, n);
    ASSERT_EQ(got.mins.size(), n);
    for (size_t b = 0; b < n; ++b) {
      // 0.0 and -0.0 compare equal, so the sign needs a check of its own.
      EXPECT_EQ(std::signbit(got.mins[b]), std::signbit(want.mins[b])) << b;
      EXPECT_EQ(got.mins[b], want.mins[b]) << b;
      EXPECT_EQ(got.maxs[b], want.maxs[b]) << b;
    }
    EXPECT_EQ(got.duration, want.duration);
  }
}

// However the data chunk is cut into blocks (the reads of a file, the
// blocks of a copy), frames split between blocks count once and whole.
TEST_F(Peaks, PassIsTheSameHoweverTheDataIsCut) {
  std::mt19937 rng(5);
  const WavSpec specs[] = {{3, 22050, 24, SampleFormat::Int},
                           {2, 44100, 32, SampleFormat::Float},
                           {1, 48000, 16, SampleFormat::Int},
                           {5, 8000, 8, SampleFormat::Int}};
  for (const auto& spec : specs) {
    SCOPED_TRACE(::testing::Message() << "c=" << spec.channels << " bits=" << spec.bits_per_sample);
    auto samples = random_samples(rng, spec.channels, spec.bits_per_sample, spec.format == SampleFormat::Float, 2000);
    const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data.data());
    // Counts samples over all channels, not frames, and includes a stray one.
    const auto total = static_cast<uint32_t>(samples.data.size() / (spec.bits_per_sample / 8));

    auto whole = recordings::PeakPass::start(spec, total, 100);
    auto cut = recordings::PeakPass::start(spec, total, 100);
    auto short_one = recordings::PeakPass::start(spec, total, 100);
    ASSERT_TRUE(whole && cut && short_one);

    whole->feed(bytes, samples.data.size());
    const auto want = must(whole->finish());
    for (size_t at = 0; at < samples.data.size();) {
      // Pieces of 1 to 23 bytes: a frame of three 24-bit samples takes 9, so cuts fall inside
      // frames and inside single samples.
      const size_t n = std::min<size_t>(1 + rng() % 23, samples.data.size() - at);
      cut->feed(bytes + at, n);
      at += n;
    }
    EXPECT_EQ(must(cut->finish()), want);

    // One byte less than the pass expects must end in the same error as a truncated file.
    short_one->feed(bytes, short_one->data_bytes() - 1);
    EXPECT_EQ(error_of(short_one->finish()), kWavTruncated);
  }
}

// An import computes the preview from the blocks it copies: the same values
// as a pass over the copied file and as the plain rule, whatever the layout.
class ImportPreview : public Peaks {
 protected:
  void SetUp() override { db = must(Db::open()); }
  Recording import(const fs::path& src) {
    auto r = must(recordings::import_audio_file(*db, sessions, rt, src.string(), std::nullopt));
    // Checked on each import, so a test of previews also proves that the copy is byte for byte the
    // source.
    EXPECT_EQ(read_bytes(r.file_path), read_bytes(src));
    return r;
  }
  std::shared_ptr<Db> db;
  RecordingSessions sessions;
  Runtime rt;
};

TEST_F(ImportPreview, MatchesAPassOverTheCopyAndThePlainRule) {
  const std::string odd(7, 'x');  // an odd chunk size: a pad byte follows it
  struct Case {
    const char* name;
    WavShape shape;
    size_t frames;
  };
  const Case cases[] = {
      {"mono 16-bit over several copy blocks", {.rate = 48000}, 300'000},
      {"stereo 16-bit", {.channels = 2, .rate = 44100}, 70'001},
      {"3 channels of 24 bits, frames split between blocks", {.channels = 3, .rate = 22050, .bits = 24}, 40'000},
      {"mono 8-bit", {.rate = 8000, .bits = 8}, 5'000},
      {"6 channels of 32 bits behind an odd chunk",
       {.channels = 6, .rate = 96000, .bits = 32, .before_data = chunk("LIST", odd)},
       12'345},
      {"mono 32-bit, data not on a 4-byte boundary", {.bits = 32, .before_data = chunk("JUNK", "ab")}, 9'999},
      {"stereo float", {.tag = 3, .channels = 2, .bits = 32}, 33'333},
      {"extensible 24-bit", {.tag = 0xFFFE, .sub_tag = 1, .bits = 24}, 1'000},
      {"fewer frames than buckets", {}, 50},
      {"no frames", {}, 0},
  };
  std::mt19937 rng(29);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extensible case has tag 0xFFFE with sub-tag 1, so it counts as integer samples here.
    const bool is_float = c.shape.tag == 3;
    auto samples = random_samples(rng, c.shape.channels, c.shape.bits, is_float, c.frames);
    auto r = import(file("in.wav", wav_bytes(c.shape, samples.data)));
    ASSERT_TRUE(r.preview_peaks);
    // Reads the finished copy again, so the pass over the copied blocks is compared with one over
    // a whole file.
    EXPECT_EQ(r.preview_peaks, recordings::preview_peaks_for_file(r.file_path));
    auto want = reference_peaks(samples.ints, is_float, samples.floats, c.shape.channels, c.shape.bits, c.shape.rate,
                                recordings::kPreviewBuckets);
    // Both sides go through preview_amplitudes, so only the minima and maxima are checked
    // independently here.
    EXPECT_EQ(*r.preview_peaks, recordings::preview_amplitudes(want));
  }
}

TEST_F(ImportPreview, FilesWithoutAPreviewAreStillCopiedWhole) {
  // The first case declares 4000 bytes but holds 1500 * 2 = 3000. The import must succeed in each
  // case, with just the preview left empty.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"data shorter than declared", wav_bytes({.data_size = 4000}, pcm16(std::vector<int16_t>(1500, 7)))},
      {"64-bit float samples", wav_bytes({.tag = 3, .bits = 64}, std::string(64, '\0'))},
      {"not a WAV file", "RIFF but nothing else"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import(file("in.wav", c.bytes));
    EXPECT_FALSE(r.preview_peaks);
  }
}

}  // namespace
}  // namespace sonvale
