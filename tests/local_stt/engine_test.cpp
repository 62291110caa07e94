// The whisper.cpp engine on the tiny random model, and the text helpers
// around it.
#include "local_stt/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/temp_home.h"
#include "support/tiny_whisper_model.h"

namespace sonvale {
namespace {

using namespace local_stt::engine;
using local_stt::models::ModelId;
namespace fs = std::filesystem;

// A second or two of a speech-like signal: a vowel-ish tone that wavers.
std::vector<float> speechlike(double seconds) {
  // At 16000 samples a second, 1.5 seconds give 24000 values.
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / 16000.0;
    double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    // The envelope moves between 0 and 1 three times a second, and the two tones add up to at most
    // 1.5, so the signal stays within 0.3 * 1.5 = 0.45 either way.
    s[i] = static_cast<float>(0.3 * env * (std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 720 * t)));
  }
  return s;
}

TEST(WhisperLanguage, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // Blanks around the tag are dropped, the part before the first "-" or "_" is taken and
  // lower-cased, and it counts only as a code of two or three letters. "  EN_us  " gives "en";
  // "auto" and "english" are too long, "e" is too short, and "-es" has nothing before the dash.
  const Case cases[] = {
      {"es-ES", "es"}, {"  EN_us  ", "en"}, {"yue", "yue"}, {"pt_BR-x", "pt"}, {"De", "de"},
      {"auto", std::nullopt}, {"english", std::nullopt}, {"e", std::nullopt}, {"", std::nullopt},
      {"-es", std::nullopt}, {"\tfr\n", "fr"},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_language(c.in), c.out) << "'" << c.in << "'";
}

TEST(FormatSegments, Table) {
  struct Case {
    const char* name;
    std::vector<Segment> in;
    std::string out;
  };
  // The gap runs from the end of the last kept segment to the next start, and must exceed 3 s to
  // start a paragraph: 4.5 - 1 = 3.5 does, 4 - 1 = 3 does not. The dropped noise that ends at 9
  // does not count, so 4.2 - 1 = 3.2 breaks. In the asterisks row "**" ends at 2 and "x" starts at
  // 5, exactly 3, hence a space.
  const Case cases[] = {
      {"markers dropped, texts trimmed", {{0, 1, "Hello"}, {1, 2, "[MUSIC]"}, {2, 3, "  world  "}}, "Hello world"},
      {"a pause over the gap", {{0, 1, "a"}, {4.5, 5, "b"}}, "a\n\nb"},
      {"a pause of exactly the gap", {{0, 1, "a"}, {4, 5, "b"}}, "a b"},
      {"the gap counts from the last kept segment", {{0, 1, "a"}, {2, 9, "(noise)"}, {4.2, 5, "b"}}, "a\n\nb"},
      {"asterisks", {{0, 1, "*"}, {1, 2, "**"}, {2, 3, "*a*"}, {3, 4, "()"}, {4, 5, "[]"}, {5, 6, "x"}}, "* ** x"},
      {"brackets only at both ends", {{0, 1, "[a] b"}, {1, 2, "(c"}}, "[a] b (c"},
      {"nothing to keep", {{0, 1, "  "}, {1, 2, "[BLANK_AUDIO]"}}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_segments(c.in, 3.0), c.out) << c.name;
}

TEST(PcmFromLeBytes, PairsLittleEndianAndDropsAnOddByte) {
  // The lengths are explicit because a NUL inside the literal would end the string early. The
  // bytes ff ff make -1, and the lone 7f is dropped.
  EXPECT_EQ(pcm_from_le_bytes(std::string("\x01\x00\xff\xff\x7f", 5)), (std::vector<int16_t>{1, -1}));
  // The two extremes show the byte order: 00 80 is 0x8000, or -32768, and ff 7f is 0x7fff, or
  // 32767.
  EXPECT_EQ(pcm_from_le_bytes(std::string("\x00\x80\xff\x7f", 4)), (std::vector<int16_t>{-32768, 32767}));
  EXPECT_TRUE(pcm_from_le_bytes("").empty());
}

TEST(Threads, TheSettingWithinOneToTheCoresElseWhisperDefault) {
  constexpr auto none = std::nullopt;
  struct Case {
    std::optional<int64_t> setting;
    unsigned hardware;
    int threads;
  };
  // Without a setting, or with one below 1, the result is the smaller of 4 and the core count, or
  // 4 when the count is 0. A larger setting is cut to the cores: 17 on 16 gives 16. INT64_MAX on 2
  // gives 2, so the limit has to apply before the value is narrowed to int.
  const Case cases[] = {
      {none, 16, 4}, {none, 4, 4},  {none, 3, 3},   {none, 1, 1},         {none, 0, 4},  // unknown hardware
      {2, 16, 2},    {1, 16, 1},    {16, 16, 16},   {17, 16, 16},         {INT64_MAX, 2, 2},
      {0, 16, 4},    {-1, 16, 4},   {INT64_MIN, 2, 2}, {6, 0, 4},
  };
  for (const auto& c : cases) {
    // -999 only marks a missing setting in the trace; it is not passed to the function.
    SCOPED_TRACE(::testing::Message() << c.setting.value_or(-999) << " on " << c.hardware);
    EXPECT_EQ(threads_for(c.setting, c.hardware), c.threads);
  }
  EXPECT_EQ(default_threads(), threads_for(none, hardware_threads()));
}

// Gives each test its own engine, with nothing loaded and a load count of zero, and a folder for
// its model files.
class Engine : public ::testing::Test {
 protected:
  // Writes the file anew at each call. A different seed lets two models differ in content as well
  // as in name.
  fs::path model(const char* name, uint32_t seed = 1) {
    auto p = home.tmp() / name;
    testing::write_tiny_whisper_model(p, seed);
    return p;
  }
  testing::TempHome home;
  SttEngine engine{1};  // one thread: spinning barriers crawl on a busy test machine
};

TEST_F(Engine, TranscribesWithTheRealDecoderAndKeepsTheModel) {
  auto path = model("ggml-base.bin");
  auto audio = speechlike(1.5);
  // The last code, "xx", is no language that whisper knows; the call must still succeed.
  for (auto lang : {std::optional<std::string>("en"), std::optional<std::string>(), std::optional<std::string>("xx")}) {
    SCOPED_TRACE(lang.value_or("<none>"));
    auto segs = engine.transcribe(ModelId::Base, path, audio, lang, true);
    ASSERT_TRUE(segs) << segs.error().text();
    // The tiny model says one thing per window: two words from 0 to 1 s.
    ASSERT_EQ(segs->size(), 1u);
    EXPECT_EQ((*segs)[0].start, 0.0);
    EXPECT_EQ((*segs)[0].end, 1.0);
    EXPECT_FALSE((*segs)[0].text.empty());
    double last_start = 0;
    // These hold for any list of segments: starts never go back, no segment ends before it starts,
    // and the ends are finite.
    for (const auto& s : *segs) {
      EXPECT_GE(s.start, last_start);
      EXPECT_LE(s.start, s.end);
      EXPECT_TRUE(std::isfinite(s.end));
      EXPECT_EQ(to_json(s).dump().empty(), false);  // valid UTF-8: serialising does not throw
      last_start = s.start;
    }
  }
  // Three calls with the same model load it once.
  EXPECT_EQ(engine.load_count(), 1u);
  EXPECT_EQ(engine.loaded(), ModelId::Base);

  // Another model replaces the loaded one; the same one is not loaded again.
  auto other = model("ggml-large-v3-turbo-q5_0.bin", 2);
  ASSERT_TRUE(engine.transcribe(ModelId::LargeV3TurboQ5_0, other, audio, std::nullopt, false));
  EXPECT_EQ(engine.loaded(), ModelId::LargeV3TurboQ5_0);
  ASSERT_TRUE(engine.transcribe(ModelId::LargeV3TurboQ5_0, other, audio, std::nullopt, false));
  // Five calls so far, with two models, made two loads.
  EXPECT_EQ(engine.load_count(), 2u);

  engine.unload();
  EXPECT_EQ(engine.loaded(), std::nullopt);
}

TEST_F(Engine, UnderATenthOfASecondGivesNoSegments) {
  // At 16000 samples a second a tenth of a second is 1600 samples, so 1599 is the longest input
  // that is still too short. The result is an empty list, not an error.
  for (size_t n : {0, 1599}) {
    auto segs = engine.transcribe(ModelId::Base, model("ggml-base.bin"), std::vector<float>(n, 0.1f), std::nullopt, true);
    ASSERT_TRUE(segs) << segs.error().text();
    EXPECT_TRUE(segs->empty());
  }
  // The model is loaded even for input too short to transcribe.
  EXPECT_EQ(engine.loaded(), ModelId::Base);
}

TEST_F(Engine, LoadFailuresKeepTheLoadedModel) {
  auto good = model("ggml-base.bin");
  // Loads a working model first, so that each failure below has something it could wrongly drop.
  ASSERT_TRUE(engine.transcribe(ModelId::Base, good, speechlike(1), std::nullopt, true));

  auto junk = home.tmp() / "junk.bin";
  testing::write_text(junk, "this is not a whisper model");
  auto r = engine.transcribe(ModelId::LargeV3TurboQ5_0, junk, speechlike(1), std::nullopt, true);
  ASSERT_FALSE(r);
  const std::string prefix = "could not load the speech model: ";
  EXPECT_EQ(r.error().text().rfind(prefix, 0), 0u) << r.error().text();
  EXPECT_GT(r.error().text().size(), prefix.size());
  // The reason given by whisper.cpp must reach the caller after the fixed prefix, not be lost in a
  // general message.
  EXPECT_NE(r.error().text().find("bad magic"), std::string::npos) << r.error().text();
  EXPECT_EQ(engine.loaded(), ModelId::Base);

  auto missing = engine.transcribe(ModelId::LargeV3TurboQ5_0, home.tmp() / "none.bin", speechlike(1), std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind(prefix, 0), 0u);

  // The byte ff cannot occur in UTF-8, so the path is refused with a message of its own, without
  // the loading prefix.
  auto bad_path = engine.transcribe(ModelId::LargeV3TurboQ5_0, fs::path(std::string("m\xff.bin")), speechlike(1),
                                    std::nullopt, true);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().text(), "invalid model path");
  EXPECT_EQ(engine.loaded(), ModelId::Base);
  // Failed attempts are not counted; the one load is that of the good model.
  EXPECT_EQ(engine.load_count(), 1u);
}

TEST_F(Engine, ThreadsComeFromTheSettingAtEachCallUnlessFixed) {
  std::optional<int64_t> setting = 2;
  // Declared before the engine, whose callbacks refer to both variables, so they outlive it.
  std::vector<WhisperCall> calls;
  SttEngine configured(EngineParams{.thread_setting = [&] { return setting; },
                                    .on_whisper_call = [&](const WhisperCall& c) { calls.push_back(c); }});
  auto path = model("ggml-base.bin");
  auto audio = speechlike(1);
  ASSERT_TRUE(configured.transcribe(ModelId::Base, path, audio, "en", true));
  setting = 1;  // no restart: the next call reads it
  ASSERT_TRUE(configured.transcribe(ModelId::Base, path, audio, "en", true));
  // Below 1, so this call falls back to the default count, as in the table for threads_for.
  setting = -5;
  ASSERT_TRUE(configured.transcribe(ModelId::Base, path, audio, "en", true));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].threads, 2);
  EXPECT_EQ(calls[1].threads, 1);
  EXPECT_EQ(calls[2].threads, default_threads());
  // The calls run one after another, so each sees itself as the sole one running.
  for (const auto& c : calls) EXPECT_EQ(c.concurrent, 1);

  // A fixed count (tests, benchmarks) ignores the setting.
  calls.clear();
  // Both are given here, and the fixed 1 must win over the 3 that the callback would return.
  SttEngine fixed(EngineParams{.threads = 1, .thread_setting = [] { return std::optional<int64_t>(3); },
                               .on_whisper_call = [&](const WhisperCall& c) { calls.push_back(c); }});
  ASSERT_TRUE(fixed.transcribe(ModelId::Base, path, audio, "en", true));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].threads, 1);
}

}  // namespace
}  // namespace sonvale
