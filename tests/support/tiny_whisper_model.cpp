#include "support/tiny_whisper_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "ggml.h"

namespace sonvale::testing {

namespace {

constexpr int32_t kVocab = 51865;  // multilingual: 99 languages after the text tokens
constexpr int32_t kTextTokens = 50257;
constexpr int32_t kAudioCtx = 1500;  // 30 s of mel frames after the stride-2 convolution
constexpr int32_t kTextCtx = 448;
constexpr int32_t kMels = 80;
constexpr int32_t kFft = 201;
constexpr int32_t kFtypeF16 = 1;

enum class Fill { Weight, Small, One, Zero };

class Writer {
 public:
  explicit Writer(uint32_t seed) : rng_(seed) {}

  void i32(int32_t v) { raw(&v, 4); }
  void u32(uint32_t v) { raw(&v, 4); }
  void f32(float v) { raw(&v, 4); }
  void bytes(const std::string& s) { out_ += s; }

  // The random values of a tensor, for a caller that shapes some of them.
  std::vector<float> values(const std::vector<int32_t>& shape, Fill fill) {
    int64_t n = 1;
    for (int32_t d : shape) n *= d;
    // Weights of the size that keeps activations near unit scale.
    const float scale = fill == Fill::Weight ? 1.0f / std::sqrt(static_cast<float>(shape[0])) : 0.02f;
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& x : v) x = fill == Fill::One ? 1.0f : fill == Fill::Zero ? 0.0f : dist(rng_);
    return v;
  }

  // One tensor: dimensions, name length, type, shape (ggml order), name, data.
  void tensor(const std::string& name, const std::vector<int32_t>& shape, bool half, Fill fill) {
    tensor(name, shape, half, values(shape, fill));
  }
  void tensor(const std::string& name, const std::vector<int32_t>& shape, bool half, const std::vector<float>& v) {
    i32(static_cast<int32_t>(shape.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(half ? GGML_TYPE_F16 : GGML_TYPE_F32);
    for (int32_t d : shape) i32(d);
    bytes(name);
    for (float x : v) {
      if (half) {
        ggml_fp16_t h = ggml_fp32_to_fp16(x);
        raw(&h, sizeof h);
      } else {
        f32(x);
      }
    }
  }

  std::string take() { return std::move(out_); }
  size_t size() const { return out_.size(); }

 private:
  void raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string out_;
  std::mt19937 rng_;
};

void block(Writer& w, const std::string& prefix, bool cross, int32_t width) {
  const std::string a = cross ? "cross_attn" : "attn";
  w.tensor(prefix + a + "_ln.weight", {width}, false, Fill::One);
  w.tensor(prefix + a + "_ln.bias", {width}, false, Fill::Zero);
  w.tensor(prefix + a + ".query.weight", {width, width}, true, Fill::Weight);
  w.tensor(prefix + a + ".query.bias", {width}, false, Fill::Small);
  w.tensor(prefix + a + ".key.weight", {width, width}, true, Fill::Weight);
  w.tensor(prefix + a + ".value.weight", {width, width}, true, Fill::Weight);
  w.tensor(prefix + a + ".value.bias", {width}, false, Fill::Small);
  w.tensor(prefix + a + ".out.weight", {width, width}, true, Fill::Weight);
  w.tensor(prefix + a + ".out.bias", {width}, false, Fill::Small);
}

void mlp(Writer& w, const std::string& prefix, int32_t width) {
  w.tensor(prefix + "mlp_ln.weight", {width}, false, Fill::One);
  w.tensor(prefix + "mlp_ln.bias", {width}, false, Fill::Zero);
  w.tensor(prefix + "mlp.0.weight", {width, 4 * width}, true, Fill::Weight);
  w.tensor(prefix + "mlp.0.bias", {4 * width}, false, Fill::Small);
  w.tensor(prefix + "mlp.2.weight", {4 * width, width}, true, Fill::Weight);
  w.tensor(prefix + "mlp.2.bias", {width}, false, Fill::Small);
}

std::string build(const WhisperModelShape& shape, uint32_t seed, uint64_t pad_to) {
  const int32_t width = shape.state;
  Writer w(seed);
  w.u32(GGML_FILE_MAGIC);
  for (int32_t v : {kVocab, kAudioCtx, width, shape.heads, shape.audio_layers, kTextCtx, width, shape.heads,
                    shape.text_layers, kMels, kFtypeF16})
    w.i32(v);

  // Mel filters: overlapping triangles over the 201 FFT bins.
  w.i32(kMels);
  w.i32(kFft);
  for (int m = 0; m < kMels; ++m) {
    const float centre = 1.0f + 2.5f * static_cast<float>(m);
    for (int f = 0; f < kFft; ++f) w.f32(std::max(0.0f, 1.0f - std::abs(static_cast<float>(f) - centre) / 3.0f));
  }

  // The text tokens as short lower-case words; the special tokens after them
  // are named by the loader itself.
  w.i32(kTextTokens);
  size_t last_token_at = 0;
  for (int32_t i = 0; i < kTextTokens; ++i) {
    last_token_at = w.size();
    std::string word = " ";  // token 220, the blank that decoding suppresses at the start, as in the real vocabulary
    for (int32_t v = i; i != 220; v /= 26) {
      word += static_cast<char>('a' + v % 26);
      if (v < 26) break;
    }
    w.u32(static_cast<uint32_t>(word.size()));
    w.bytes(word);
  }

  w.tensor("encoder.positional_embedding", {width, kAudioCtx}, false, Fill::Small);
  w.tensor("encoder.conv1.weight", {3, kMels, width}, true, Fill::Weight);
  w.tensor("encoder.conv1.bias", {1, width}, false, Fill::Small);
  w.tensor("encoder.conv2.weight", {3, width, width}, true, Fill::Weight);
  w.tensor("encoder.conv2.bias", {1, width}, false, Fill::Small);
  w.tensor("encoder.ln_post.weight", {width}, false, Fill::One);
  w.tensor("encoder.ln_post.bias", {width}, false, Fill::Zero);
  for (int32_t l = 0; l < shape.audio_layers; ++l) {
    const std::string prefix = "encoder.blocks." + std::to_string(l) + ".";
    mlp(w, prefix, width);
    block(w, prefix, false, width);
  }

  // Random weights alone decode to noise that never ends (every window runs
  // to its token limit at every fallback temperature). So the decoder is
  // steered by position: each position's embedding is a strong pulse on one
  // axis, and the rows of the tokens wanted next point along that axis. The
  // prompt is <sot> <language> <task>, so the output at position 2 picks the
  // first token: <|0.00|>, then two words, <|1.00|> and the end of text.
  // One segment per 30-second window results, whatever the audio.
  const float kPulse = shape.pulse;
  constexpr float kRow = 3.0f;
  auto pe = w.values({width, kTextCtx}, Fill::Small);
  for (int p = 0; p < kTextCtx; ++p) pe[static_cast<size_t>(p * width + p % width)] += kPulse;
  w.tensor("decoder.positional_embedding", {width, kTextCtx}, false, pe);
  auto te = w.values({width, kVocab}, Fill::Weight);
  auto row = [&](int32_t token, int first_axis, int last_axis) {
    for (int d = 0; d < width; ++d)
      te[static_cast<size_t>(token * width + d)] = (d >= first_axis && d <= last_axis) ? kRow : 0.0f;
  };
  constexpr int32_t kEot = 50257;
  constexpr int32_t kBeg = 50364;
  row(kBeg, 2, 2);            // <|0.00|>
  row(1234, 3, 3);            // a word
  row(5678, 4, 4);            // another
  row(kBeg + 50, 5, 5);       // <|1.00|>
  row(kEot, 6, width - 1);   // then the end, from every later position
  w.tensor("decoder.token_embedding.weight", {width, kVocab}, true, te);
  w.tensor("decoder.ln.weight", {width}, false, Fill::One);
  w.tensor("decoder.ln.bias", {width}, false, Fill::Zero);
  for (int32_t l = 0; l < shape.text_layers; ++l) {
    const std::string prefix = "decoder.blocks." + std::to_string(l) + ".";
    mlp(w, prefix, width);
    block(w, prefix, false, width);
    block(w, prefix, true, width);
  }
  std::string out = w.take();
  // The last text token is never decoded: lengthening it changes nothing
  // but the file's size.
  if (pad_to > out.size()) {
    uint32_t len = 0;
    std::memcpy(&len, out.data() + last_token_at, 4);
    const size_t extra = pad_to - out.size();
    out.insert(last_token_at + 4 + len, extra, 'z');
    len += static_cast<uint32_t>(extra);
    std::memcpy(out.data() + last_token_at, &len, 4);
  }
  return out;
}

}  // namespace

const std::string& tiny_whisper_model(uint32_t seed) {
  static std::mutex mu;
  static std::map<uint32_t, std::string> cache;
  std::lock_guard lk(mu);
  auto it = cache.find(seed);
  if (it == cache.end()) it = cache.emplace(seed, build(WhisperModelShape{}, seed, 0)).first;
  return it->second;
}

WhisperModelShape WhisperModelShape::base() { return {.state = 512, .heads = 8, .audio_layers = 6, .text_layers = 6}; }

std::string generate_whisper_model(const WhisperModelShape& shape, uint32_t seed, uint64_t pad_to) {
  return build(shape, seed, pad_to);
}

void write_tiny_whisper_model(const std::filesystem::path& path, uint32_t seed) {
  const std::string& bytes = tiny_whisper_model(seed);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace sonvale::testing
