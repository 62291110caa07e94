/*
 * Cuts a WAV file into mono 16-bit chunk files and joins the utterances of such chunks back into
 * one transcript. wav_to_chunks pulls floats through F32Samples, averages the channels of each
 * frame, feeds the mean to BoxResampler and writes a file whenever a full chunk is buffered. Each
 * Chunk carries its start in seconds; merge_utterances takes such offsets to put chunk-relative
 * times on one time line, and format_utterances prints the result by speaker.
 */
#include "audio/chunking.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/fs_util.h"
#include "core/text_util.h"
#include "library/recording_types.h"
#include "settings/paths.h"

namespace sonvale::cloud_audio {

namespace {

// Reads are done in blocks of this many samples; the reader below them holds
// its own 8 KiB buffer.
constexpr size_t kBlock = 4096;
// The output buffer starts with room for this much (60 s) at most.
constexpr size_t kInitialReserve = 960000;

Status write_whole_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fs_util::errno_text(errno));
  UniqueFd guard(fd);
  SONVALE_TRY(write_all_at(fd, bytes.data(), bytes.size(), 0));
  // release() comes first, so the guard does not close the descriptor a second time, and a write
  // error reported only at close still reaches the caller.
  if (::close(guard.release()) != 0) return Error(fs_util::errno_text(errno));
  return {};
}

}  // namespace

// NaN is caught first because clamp would let it through and the cast would be undefined. The
// scale is 32767 on both sides: 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384.
int16_t f64_to_i16(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -1.0, 1.0);
  return static_cast<int16_t>(std::round(v * 32767.0));
}

std::string wav_bytes(std::span<const int16_t> samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  auto header = canonical_wav_header(kChunkRate, 1, data_bytes);
  std::string out;
  out.resize(header.size() + data_bytes);
  std::memcpy(out.data(), header.data(), header.size());
  char* p = out.data() + header.size();
  for (int16_t s : samples) {
    auto u = static_cast<uint16_t>(s);
    *p++ = static_cast<char>(u & 0xff);
    *p++ = static_cast<char>(u >> 8);
  }
  return out;
}

Status check_sample_format(const WavSpec& spec) {
  bool ok = spec.format == SampleFormat::Int
                ? (spec.bits_per_sample == 8 || spec.bits_per_sample == 16 || spec.bits_per_sample == 24 ||
                   spec.bits_per_sample == 32)
                : spec.bits_per_sample == 32;
  if (ok) return {};
  return Error(fmt::format("unsupported WAV format: {} {}-bit", spec.format == SampleFormat::Int ? "Int" : "Float",
                           spec.bits_per_sample));
}

Result<F32Samples> sample_to_f32(WavReader& reader) {
  SONVALE_TRY(check_sample_format(reader.spec()));
  return F32Samples(reader);
}

// Divides integers by half their range, so 16-bit -32768 becomes -1.0 and 32767 stays just below
// 1.0.
Result<size_t> F32Samples::read(float* out, size_t n) {
  const WavSpec& spec = reader_->spec();
  if (spec.format == SampleFormat::Float) return reader_->read_float(out, n);
  if (ints_.size() < n) ints_.resize(n);
  auto got = reader_->read_int(ints_.data(), n);
  if (!got) return got.error();
  // The reader already centres 8-bit samples on 0.
  float scale = spec.bits_per_sample == 8    ? 128.0f
                : spec.bits_per_sample == 16 ? 32768.0f
                : spec.bits_per_sample == 24 ? 8388608.0f
                                             : 2147483648.0f;
  for (size_t i = 0; i < *got; ++i) out[i] = static_cast<float>(ints_[i]) / scale;
  return *got;
}

BoxResampler::BoxResampler(uint32_t input_rate)
    : step(static_cast<double>(input_rate) / kChunkRate), boundary(step) {}

// Input sample m covers the time from m to m + 1 and is shared out between the output boxes it
// overlaps, by length. With step 1.5, inputs a, b, c give (a + 0.5b) / 1.5 and (0.5b + c) / 1.5.
// With a step below 1, one input can finish several boxes.
void BoxResampler::push(float v, std::vector<int16_t>& out) {
  const double m = static_cast<double>(consumed);
  const double stop = m + 1.0 - 1e-12;
  double t = m;
  while (t < stop) {
    double next = std::min(m + 1.0, boundary);
    sum += (next - t) * static_cast<double>(v);
    weight += next - t;
    t = next;
    // `boundary` is a running sum with rounding error; the tolerance closes a box that ends a hair
    // after t instead of carrying it into the next sample.
    if (t >= boundary - 1e-9) {
      out.push_back(f64_to_i16(sum / weight));
      sum = 0;
      weight = 0;
      boundary += step;
    }
  }
  ++consumed;
}

// Belongs after the last push. A partly filled box is divided by the weight it has, so the last
// sample is not faded toward zero.
void BoxResampler::finish(std::vector<int16_t>& out) {
  if (weight > 1e-9) {
    out.push_back(f64_to_i16(sum / weight));
    sum = 0;
    weight = 0;
  }
}

Result<std::vector<Chunk>> wav_to_chunks(const fs::path& input, const fs::path& out_dir, uint32_t chunk_seconds) {
  auto reader = WavReader::open(input, WavReader::kDefaultBufferSize);
  if (!reader) return reader.error();
  const WavSpec spec = reader->spec();
  if (spec.sample_rate == 0) return Error("invalid WAV sample rate");
  SONVALE_TRY(paths::create_dirs(out_dir, fs::perms::owner_all));
  const size_t channels = spec.channels == 0 ? 1 : spec.channels;
  auto samples = sample_to_f32(*reader);
  if (!samples) return samples.error();

  const size_t per_chunk = static_cast<size_t>(chunk_seconds) * kChunkRate;
  std::vector<Chunk> chunks;
  std::vector<int16_t> buffered;
  buffered.reserve(std::min(per_chunk, kInitialReserve));
  uint64_t written = 0;

  // Writes the first n buffered samples. The file number and start time are taken before `chunks`
  // and `written` grow, and a chunk is listed only once its file is written. With 16000 samples
  // per chunk, 40000 samples give starts at 0, 1 and 2 s, the last chunk lasting 0.5 s.
  auto write_chunk = [&](size_t n) -> Status {
    fs::path path = out_dir / fmt::format("chunk-{:03}.wav", chunks.size());
    SONVALE_TRY(write_whole_file(path, wav_bytes(std::span(buffered.data(), n))));
    chunks.push_back(Chunk{path, static_cast<double>(written) / kChunkRate, static_cast<double>(n) / kChunkRate});
    written += n;
    buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
  };

  BoxResampler resampler(spec.sample_rate);
  std::vector<float> block(kBlock);
  // The running frame lives outside the block loop because a block may end in the middle of a
  // frame, as 4096 samples do with 6 channels.
  float frame_sum = 0;
  size_t in_frame = 0;
  const auto divisor = static_cast<float>(channels);
  for (;;) {
    auto got = samples->read(block.data(), block.size());
    if (!got) return got.error();
    if (*got == 0) break;
    for (size_t i = 0; i < *got; ++i) {
      frame_sum += block[i];
      if (++in_frame < channels) continue;
      resampler.push(frame_sum / divisor, buffered);
      frame_sum = 0;
      in_frame = 0;
      if (buffered.size() >= per_chunk) SONVALE_TRY(write_chunk(per_chunk));
    }
  }
  // Samples of an incomplete last frame are dropped.
  resampler.finish(buffered);
  while (buffered.size() >= per_chunk) SONVALE_TRY(write_chunk(per_chunk));
  if (!buffered.empty()) SONVALE_TRY(write_chunk(buffered.size()));
  return chunks;
}

Result<Utt> parse_utt(std::string_view json_text) {
  try {
    return Decode<Utt>::from(parse_json_strict(json_text));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Json to_json(const Utt& u) {
  Json j = Json::object();
  j["speaker"] = u.speaker ? Json(*u.speaker) : Json(nullptr);
  j["transcript"] = u.transcript ? Json(*u.transcript) : Json(nullptr);
  j["start"] = u.start;
  j["end"] = u.end;
  return j;
}

std::vector<Utt> merge_utterances(std::vector<std::pair<double, std::vector<Utt>>> chunks) {
  std::vector<Utt> all;
  for (auto& [offset, utts] : chunks) {
    for (auto& u : utts) {
      u.start += offset;
      u.end += offset;
      all.push_back(std::move(u));
    }
  }
  // A start that is not a number is less than nothing and greater than
  // nothing, so it keeps its place relative to its neighbours.
  std::stable_sort(all.begin(), all.end(), [](const Utt& a, const Utt& b) { return a.start < b.start; });
  return all;
}

// A blank transcript is skipped before the speaker is compared, so it neither prints a header nor
// breaks a run. A missing speaker counts as 0, yet the first line still gets a header, because an
// empty last_speaker differs from 0.
std::string format_utterances(const std::vector<Utt>& utts) {
  std::string out;
  std::optional<uint32_t> last_speaker;
  for (const auto& u : utts) {
    std::string_view line = u.transcript ? text::trim(*u.transcript) : std::string_view();
    if (line.empty()) continue;
    uint32_t speaker = u.speaker.value_or(0);
    if (last_speaker != speaker) {
      if (!out.empty()) out += '\n';
      out += fmt::format("\n\n[Speaker {}]", speaker);
      last_speaker = speaker;
    }
    if (!out.empty()) out += '\n';
    out += line;
  }
  return std::string(text::trim(out));
}

}  // namespace sonvale::cloud_audio

namespace sonvale {

// Accepts an array by position or an object by key. Values that are absent keep the defaults of
// Utt and extra object keys are ignored, but an array longer than four is refused.
cloud_audio::Utt Decode<cloud_audio::Utt>::from(const Json& v) {
  cloud_audio::Utt u;
  if (v.is_array()) {
    if (v.size() > 4)
      throw DecodeError(fmt::format("invalid length {}, expected struct Utt with 4 elements", v.size()));
    if (v.size() > 0) u.speaker = Decode<std::optional<uint32_t>>::from(v[0]);
    if (v.size() > 1) u.transcript = Decode<std::optional<std::string>>::from(v[1]);
    if (v.size() > 2) u.start = Decode<double>::from(v[2]);
    if (v.size() > 3) u.end = Decode<double>::from(v[3]);
    return u;
  }
  if (!v.is_object()) throw_invalid_type(v, "struct Utt");
  u.speaker = opt_field<uint32_t>(v, "speaker");
  u.transcript = opt_field<std::string>(v, "transcript");
  if (auto it = v.find("start"); it != v.end()) u.start = Decode<double>::from(*it);
  if (auto it = v.find("end"); it != v.end()) u.end = Decode<double>::from(*it);
  return u;
}

}  // namespace sonvale
