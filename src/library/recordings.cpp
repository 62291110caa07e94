#include "library/recordings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/fs_util.h"
#include "core/runtime.h"
#include "core/text_util.h"
#include "core/time_util.h"
#include "core/uuid.h"
#include "library/wav.h"
#include "settings/paths.h"

namespace sonvale::recordings {

namespace {

// Lower-cased extension, "" when there is none or it is not UTF-8.
std::string lower_extension(const fs::path& p) {
  std::string ext = fs_util::extension(p);
  if (!text::is_valid_utf8(ext)) return {};
  return text::to_lower(ext);
}

// The file stem as a title or id; none when the path names no file or its
// stem is not UTF-8.
std::optional<std::string> utf8_stem(std::string_view path_text) {
  while (path_text.size() > 1 && path_text.back() == '/') path_text.remove_suffix(1);
  fs::path p{std::string(path_text)};
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string stem = name.stem().string();
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

template <class T>
struct Vec16;
template <>
struct Vec16<int16_t> {
  typedef int16_t type __attribute__((vector_size(16)));
};
template <>
struct Vec16<int32_t> {
  typedef int32_t type __attribute__((vector_size(16)));
};

// The smallest and largest of `n` values (the start values when n is 0).
// Sixteen bytes of values at a time in two vector registers: this is the
// inner loop of the waveform of a long recording, and the compiler does not
// vectorise it by itself at -O2.
template <class T>
void int_extremes(const T* p, size_t n, T& lo, T& hi) {
  constexpr size_t kLanes = 16 / sizeof(T);
  using V = typename Vec16<T>::type;
  T l = std::numeric_limits<T>::max(), h = std::numeric_limits<T>::min();
  size_t i = 0;
  if (n >= 2 * kLanes) {
    V l0, h0;
    for (size_t k = 0; k < kLanes; ++k) {
      l0[k] = l;
      h0[k] = h;
    }
    V l1 = l0, h1 = h0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
      V a, b;
      std::memcpy(&a, p + i, sizeof a);
      std::memcpy(&b, p + i + kLanes, sizeof b);
      l0 = a < l0 ? a : l0;
      l1 = b < l1 ? b : l1;
      h0 = a > h0 ? a : h0;
      h1 = b > h1 ? b : h1;
    }
    for (size_t k = 0; k < kLanes; ++k) {
      l = std::min({l, static_cast<T>(l0[k]), static_cast<T>(l1[k])});
      h = std::max({h, static_cast<T>(h0[k]), static_cast<T>(h1[k])});
    }
  }
  for (; i < n; ++i) {
    l = std::min(l, p[i]);
    h = std::max(h, p[i]);
  }
  lo = l;
  hi = h;
}

// Repairs one candidate orphan; true when it was rewritten and may be
// registered, with its size and duration.
bool repair_wav(const fs::path& path, uint64_t& size, double& duration) {
  auto st = fs_util::stat_path(path);
  if (!st) return false;
  size = static_cast<uint64_t>(st->st_size);
  if (size < kWavHeaderBytes || size - kWavHeaderBytes > kMaxWavDataBytes) return false;
  const uint64_t data = size - kWavHeaderBytes;

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  std::array<uint8_t, kWavHeaderBytes> h;
  if (::pread(fd.get(), h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) return false;
  // Any WAV laid out otherwise than the recorder writes it would be damaged
  // by the rewrite.
  auto spec = canonical_wav_spec(h);
  if (!spec || spec->channels == 0 || spec->sample_rate == 0) return false;

  if (!patch_wav_sizes(fd.get(), data)) return false;
  (void)::fsync(fd.get());
  duration =
      static_cast<double>(data) / (static_cast<double>(spec->channels) * static_cast<double>(spec->sample_rate) * 2.0);
  return true;
}

Status copy_into(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error(fs_util::errno_text(errno));
  // The copy is meeting content: owner-only, whatever the source's mode.
  UniqueFd out = fs_util::open_private(to, O_WRONLY | O_CREAT | O_EXCL);
  if (!out) return Error(fs_util::errno_text(errno));
  auto discard = [&](Error e) {
    out.reset();
    ::unlink(to.c_str());  // never leave a partial copy behind
    return e;
  };
  auto fail = [&](int err) { return discard(Error(fs_util::errno_text(err))); };
  std::vector<char> buf(1 << 17);
  uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (auto written = write_all_at(out.get(), buf.data(), static_cast<size_t>(n), copied); !written)
      return discard(written.error());
    copied += static_cast<uint64_t>(n);
  }
  if (::fchmod(out.get(), fs_util::kPrivateFileMode) != 0) return fail(errno);
  if (::close(out.get()) != 0) {
    int err = errno;
    (void)out.release();
    ::unlink(to.c_str());
    return Error(fs_util::errno_text(err));
  }
  (void)out.release();
  return {};
}

std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What the cache record says about the file it was computed from.
struct SourceStamp {
  std::string path;
  uint64_t size = 0;
  int64_t modified_ns = 0;
};

std::optional<SourceStamp> stamp_of(const std::string& file_path) {
  auto st = fs_util::stat_path(file_path);
  if (!st) return std::nullopt;
  return SourceStamp{text::utf8_lossy(file_path), static_cast<uint64_t>(st->st_size),
                     static_cast<int64_t>(st->st_mtim.tv_sec) * 1'000'000'000 + st->st_mtim.tv_nsec};
}

std::optional<WaveformPeaks> read_cache(const fs::path& cache, const SourceStamp& now) {
  auto text = paths::read_file(cache);
  if (!text) return std::nullopt;
  try {
    Json j = parse_json_strict(*text);
    auto peaks = decode<WaveformPeaks>(j);
    if (field<std::string>(j, "sourcePath") != now.path || field<uint64_t>(j, "sourceSize") != now.size ||
        field<int64_t>(j, "sourceModified") != now.modified_ns)
      return std::nullopt;
    return peaks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Status recover_orphans(const fs::path& dir, Db& db, const RecordingSessions& sessions) {
  auto entries = fs_util::list_dir(dir);
  if (!entries) return entries.error();
  // One query for every id instead of one per file. Without it nothing can
  // tell an orphan from a recorded file, so nothing is touched.
  auto ids = db.ids();
  if (!ids) return {};
  for (const auto& path : *entries) {
    if (fs_util::extension(path) != "wav") continue;
    std::string id = path.stem().string();
    if (!text::is_valid_utf8(id) || ids->count(id) != 0) continue;
    auto busy = sessions.in_use(id);
    if (!busy || *busy) continue;  // being recorded, finalised or imported
    uint64_t size = 0;
    double duration = 0;
    if (!repair_wav(path, size, duration)) continue;
    (void)db.insert_orphan(id, text::path_text(path), size, duration);
  }
  return {};
}

void backfill_preview_peaks(Db& db, std::vector<Recording>& list) {
  for (auto& r : list) {
    if (r.preview_peaks) continue;
    auto peaks = preview_peaks_for_file(r.file_path);
    if (!peaks) continue;
    (void)db.update_preview_peaks(r.id, *peaks);
    r.preview_peaks = std::move(*peaks);
  }
}

Result<WaveformPeaks> compute_wav_peaks(const fs::path& path, uint32_t buckets) {
  const size_t n = std::max<uint32_t>(buckets, 1);
  auto opened = WavReader::open(path, kPeaksReadBuffer);
  if (!opened) return opened.error();
  WavReader& reader = *opened;
  const WavSpec spec = reader.spec();
  const uint32_t c = spec.channels;
  const uint64_t frames = reader.total_samples() / c;
  const uint64_t per_bucket = std::max<uint64_t>(1, frames / n);

  std::vector<float> mins(n, 1.0f), maxs(n, -1.0f);
  // Frames go to buckets in order; this walks the runs of frames that share
  // a bucket. `run(first, count)` folds frames [first, first + count) of the
  // current block into the current bucket; `close()` stores its extremes.
  size_t b = 0;
  uint64_t bucket_left = per_bucket;  // frames the bucket still takes (the last takes all)
  auto fold = [&](size_t count, auto&& run, auto&& close) {
    size_t i = 0;
    while (i < count) {
      const bool last = b + 1 == n;
      const size_t span = last ? count - i : static_cast<size_t>(std::min<uint64_t>(bucket_left, count - i));
      run(i, span);
      i += span;
      if (!last && (bucket_left -= span) == 0) {
        close();
        ++b;
        bucket_left = per_bucket;
      }
    }
  };

  // Whole frames only: samples after the last whole frame are never read.
  const size_t block_frames = std::max<size_t>(1, 4096 / c);
  uint64_t frames_left = frames;
  const float cf = static_cast<float>(c);
  if (spec.format == SampleFormat::Int) {
    // A frame's value, (sum as float / C) * scale, never decreases as the
    // integer sum of its samples grows, so a bucket's extremes are the
    // values of its extreme sums: the pass only compares integers.
    const float scale = spec.bits_per_sample == 32   ? 0x1p-31f
                        : spec.bits_per_sample == 24 ? 0x1p-23f
                                                     : 0x1p-15f;
    auto value = [&](int64_t sum) { return static_cast<float>(sum) / cf * scale; };
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    auto close = [&] {
      if (lo <= hi) {
        const float l = value(lo), h = value(hi);
        if (l < mins[b]) mins[b] = l;
        if (h > maxs[b]) maxs[b] = h;
      }
      lo = INT64_MAX;
      hi = INT64_MIN;
    };
    // Reads and folds the data with samples of type T.
    auto pass = [&](auto sample_type, auto&& read) -> Status {
      using T = decltype(sample_type);
      std::vector<T> buf(block_frames * c);
      while (frames_left > 0) {
        const size_t f = static_cast<size_t>(std::min<uint64_t>(block_frames, frames_left));
        auto got = read(buf.data(), f * c);
        if (!got) return got.error();
        const T* p = buf.data();
        if (c == 1) {
          fold(f, [&](size_t first, size_t count) {
            T l, h;
            int_extremes(p + first, count, l, h);
            lo = std::min<int64_t>(lo, l);
            hi = std::max<int64_t>(hi, h);
          }, close);
        } else {
          fold(f, [&](size_t first, size_t count) {
            int64_t l = lo, h = hi;
            for (size_t k = first; k < first + count; ++k) {
              int64_t sum = 0;
              for (uint32_t ch = 0; ch < c; ++ch) sum += p[k * c + ch];
              l = std::min(l, sum);
              h = std::max(h, sum);
            }
            lo = l;
            hi = h;
          }, close);
        }
        frames_left -= f;
      }
      return {};
    };
    Status st = spec.bits_per_sample == 16
                    ? pass(int16_t{}, [&](int16_t* out, size_t k) { return reader.read_i16(out, k); })
                    : pass(int32_t{}, [&](int32_t* out, size_t k) { return reader.read_int(out, k); });
    if (!st) return st.error();
    if (frames > 0) close();
  } else {
    float lo = 1.0f, hi = -1.0f;
    auto close = [&] {
      mins[b] = lo;
      maxs[b] = hi;
      lo = 1.0f;
      hi = -1.0f;
    };
    std::vector<float> buf(block_frames * c);
    while (frames_left > 0) {
      const size_t f = static_cast<size_t>(std::min<uint64_t>(block_frames, frames_left));
      auto got = reader.read_float(buf.data(), f * c);
      if (!got) return got.error();
      const float* p = buf.data();
      fold(f, [&](size_t first, size_t count) {
        float l = lo, h = hi;
        for (size_t k = first; k < first + count; ++k) {
          float sum = -0.0f;
          for (uint32_t ch = 0; ch < c; ++ch) sum += p[k * c + ch];
          const float v = sum / cf;
          l = v < l ? v : l;  // a NaN changes neither
          h = v > h ? v : h;
        }
        lo = l;
        hi = h;
      }, close);
      frames_left -= f;
    }
    if (frames > 0) close();
  }
  for (size_t i = 0; i < n; ++i)
    if (mins[i] > maxs[i]) mins[i] = maxs[i] = 0.0f;

  WaveformPeaks p;
  p.mins = std::move(mins);
  p.maxs = std::move(maxs);
  p.duration = static_cast<double>(frames) / static_cast<double>(spec.sample_rate);
  p.sample_rate = spec.sample_rate;
  p.channels = spec.channels;
  return p;
}

Result<fs::path> waveform_cache_path(const fs::path& audio, uint32_t buckets) {
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();
  auto cache_dir = *dir / ".waveforms";
  SONVALE_TRY(fs_util::create_private_dirs(cache_dir));
  std::string stem = audio.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "unknown";
  return cache_dir / fmt::format("{}_{}.json", stem, buckets);
}

std::optional<std::vector<float>> preview_peaks_for_file(const fs::path& path) {
  if (lower_extension(path) != "wav") return std::nullopt;
  auto peaks = compute_wav_peaks(path, kPreviewBuckets);
  if (!peaks) return std::nullopt;
  std::vector<float> out(kPreviewBuckets);
  for (size_t i = 0; i < kPreviewBuckets; ++i) {
    float d = std::fabs(peaks->maxs[i] - peaks->mins[i]);
    out[i] = std::isnan(d) ? 1.0f : std::min(d, 1.0f);
  }
  return out;
}

Result<std::vector<Recording>> load_recordings(Db& db, const RecordingSessions& sessions) {
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();
  (void)recover_orphans(*dir, db, sessions);
  auto list = db.all();
  if (!list) return list.error();
  backfill_preview_peaks(db, *list);
  return list;
}

Result<Recording> import_audio_file(Db& db, RecordingSessions& sessions, Runtime& rt, const std::string& source_path,
                                    const std::optional<std::string>& original_name) {
  const fs::path source(source_path);
  if (!fs_util::stat_path(source)) return Error(fmt::format("file not found: {}", source_path));
  const std::string ext = lower_extension(source);
  if (std::find(kImportExtensions.begin(), kImportExtensions.end(), ext) == kImportExtensions.end()) {
    std::string accepted;
    for (auto e : kImportExtensions) {
      if (!accepted.empty()) accepted += ", ";
      accepted += e;
    }
    return Error(fmt::format("formato no soportado: .{} (admitidos: {})", ext, accepted));
  }
  auto dir = ensure_recordings_dir();
  if (!dir) return dir.error();

  const std::string id = uuid::v4();
  // The repair must not take the copy for an interrupted recording before
  // its row exists.
  auto claim = sessions.claim(id);
  const fs::path dest = *dir / fmt::format("{}.{}", id, ext);
  // A job that dies answers "background task failed", whatever it threw.
  auto copied = rt.run_blocking([&] { return copy_into(source, dest); }, Runtime::kBackgroundTaskFailed);
  if (!copied) return Error(fmt::format("copy: {}", copied.error().text()));

  auto size = rt.run_blocking([&]() -> uint64_t {
    auto st = fs_util::stat_path(dest);
    return st ? static_cast<uint64_t>(st->st_size) : 0;
  });
  const uint64_t bytes = size ? *size : 0;

  double duration = 0;
  if (ext == "wav") {
    if (auto w = WavReader::open(dest); w && w->spec().sample_rate != 0) {
      // From the data present: a header may claim far more than the file holds.
      const uint64_t frames = w->present_samples() / w->spec().channels;
      duration = static_cast<double>(frames) / static_cast<double>(w->spec().sample_rate);
    }
  } else {
    duration = static_cast<double>(bytes) * 8.0 / 128000.0;
  }

  std::string title;
  if (auto s = original_name ? utf8_stem(*original_name) : std::nullopt) {
    title = *s;
  } else if (auto s2 = utf8_stem(source_path)) {
    title = *s2;
  } else {
    title = fmt::format("Importada {}", time_util::now_title_minute());
  }

  auto peaks = rt.run_blocking([&] { return preview_peaks_for_file(dest); });

  Recording r;
  r.id = id;
  r.title = std::move(title);
  r.date = time_util::now_rfc3339();
  r.duration = duration;
  r.file_path = text::path_text(dest);
  if (peaks) r.preview_peaks = std::move(*peaks);
  r.size = bytes;
  SONVALE_TRY(db.insert_or_replace(r));
  return r;
}

namespace {

Result<Recording> read_back(Db& db, const std::string& id) {
  auto r = db.get(id);
  if (!r) return r.error();
  if (!*r) return Error("Recording not found");
  return std::move(**r);
}

}  // namespace

Result<Recording> rename_recording(Db& db, const std::string& id, const std::string& new_title) {
  SONVALE_TRY(db.update_title(id, new_title));
  return read_back(db, id);
}

Result<Recording> update_transcription(Db& db, const std::string& id, const std::string& transcription) {
  SONVALE_TRY(db.update_transcription(id, transcription));
  return read_back(db, id);
}

Result<Recording> update_utterances(Db& db, const std::string& id, const std::vector<Utterance>& utterances) {
  SONVALE_TRY(db.update_utterances(id, utterances));
  return read_back(db, id);
}

Status delete_recording(Db& db, const RecordingSessions& sessions, const std::string& id) {
  auto dir = recordings_dir();
  if (!dir) return dir.error();
  auto busy = sessions.in_use(id);
  if (!busy) return busy.error();
  if (*busy) return Error("Cannot delete a recording that is still being recorded");

  // The id comes from the page: only a plain file-name stem may name a file.
  if (paths::is_safe_component(id)) {
    for (auto ext : kDeleteExtensions) {
      const fs::path p = *dir / fmt::format("{}.{}", id, ext);
      if (!fs_util::stat_path(p)) continue;
      if (::unlink(p.c_str()) != 0) return Error(fs_util::errno_text(errno));
    }
  }
  SONVALE_TRY(db.remove(id));

  // Cache files are "<id>_<buckets>.json"; matching the whole pattern keeps
  // another recording whose id merely starts with "<id>_" out of reach.
  const fs::path cache_dir = *dir / ".waveforms";
  if (!fs_util::stat_path(cache_dir)) return {};
  auto entries = fs_util::list_dir(cache_dir);
  if (!entries) return {};
  const std::string prefix = id + "_";
  for (const auto& p : *entries) {
    std::string name = p.filename().string();
    if (!text::is_valid_utf8(name) || name.rfind(prefix, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (rest.size() <= 5 || rest.substr(rest.size() - 5) != ".json") continue;
    std::string_view digits = rest.substr(0, rest.size() - 5);
    if (!std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) continue;
    ::unlink(p.c_str());
  }
  return {};
}

Result<WaveformPeaks> get_waveform_peaks(Runtime& rt, const std::string& file_path, uint64_t buckets) {
  const uint32_t n = static_cast<uint32_t>(std::clamp<uint64_t>(buckets, kMinBuckets, kMaxBuckets));
  const fs::path audio(file_path);
  const auto stamp = stamp_of(file_path);
  if (stamp) {
    if (auto cache = waveform_cache_path(audio, n)) {
      if (auto hit = read_cache(*cache, *stamp)) return std::move(*hit);
    }
  }
  const std::string ext = lower_extension(audio);
  if (ext != "wav")
    return Error(fmt::format("Unsupported format for peak streaming: {}. Only WAV files can be read.", ext));

  auto computed = rt.run_blocking([&] { return compute_wav_peaks(audio, n); }, Runtime::kBackgroundTaskFailed);
  if (!computed) return computed.error();
  WaveformPeaks peaks = std::move(computed).value();

  if (stamp) {
    if (auto cache = waveform_cache_path(audio, n)) {
      Json j = to_json(peaks);
      j["sourcePath"] = stamp->path;
      j["sourceSize"] = stamp->size;
      j["sourceModified"] = stamp->modified_ns;
      (void)paths::write_file_atomic(*cache, compact(j), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  return peaks;
}

}  // namespace sonvale::recordings
