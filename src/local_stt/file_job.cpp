/*
 * Turns a recording into one text by way of chunk files on disk. The chunks are heard in order;
 * each window borrows samples from the chunk before and the chunk after, so a word cut at a
 * boundary is heard whole by at least one call. The window's results are stored with the place it
 * started and the range the chunk owns, and the merge uses these to move segments onto the file's
 * timeline and drop repeats. The first error ends the job, and no partial text is returned.
 */
#include "local_stt/file_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <limits>

#include "audio/chunking.h"
#include "core/fs_util.h"
#include "core/text_util.h"
#include "core/uuid.h"
#include "library/wav.h"
#include "settings/paths.h"

namespace sonvale::local_stt {

namespace {

constexpr double kRate = 16000.0;
constexpr double kSlack = 0.3;  // a segment starting this much before the last kept end is still new

}  // namespace

Result<std::vector<float>> read_chunk_samples(const fs::path& path, std::optional<size_t> limit) {
  auto reader = WavReader::open(path);
  if (!reader) return reader.error();
  size_t n = reader->total_samples();
  if (limit) n = std::min(n, *limit);
  std::vector<int16_t> raw(n);
  size_t got = 0;
  // A read may deliver fewer samples than asked for, so it is repeated until `n` is reached. Zero
  // means the data ended early; the result is then `got` samples long, not padded with silence.
  while (got < n) {
    auto r = reader->read_i16(raw.data() + got, n - got);
    if (!r) return r.error();
    if (*r == 0) break;
    got += *r;
  }
  std::vector<float> out(got);
  for (size_t i = 0; i < got; ++i) out[i] = static_cast<float>(raw[i]) / 32768.0f;
  return out;
}

std::pair<std::vector<float>, size_t> overlapped_samples(const std::vector<float>* tail, std::span<const float> own,
                                                         const std::vector<float>* head, size_t k) {
  size_t before = tail ? std::min(k, tail->size()) : 0;
  size_t after = head ? std::min(k, head->size()) : 0;
  std::vector<float> w;
  w.reserve(before + own.size() + after);
  if (before) w.insert(w.end(), tail->end() - static_cast<std::ptrdiff_t>(before), tail->end());
  w.insert(w.end(), own.begin(), own.end());
  if (after) w.insert(w.end(), head->begin(), head->begin() + static_cast<std::ptrdiff_t>(after));
  // The caller needs `before` to find where the window starts: a chunk at 600 s with 240000
  // borrowed samples starts its window at 585 s.
  return {std::move(w), before};
}

std::vector<engine::Segment> merge_slices(const std::vector<SliceResult>& slices) {
  std::vector<engine::Segment> out;
  for (const auto& slice : slices) {
    // Fixed before the slice's own segments are added, so they are not measured against each
    // other. If the last kept end is 602.0, the threshold is 601.7: a segment at 601.5 is a
    // repeat, one at 601.8 is new. If the last kept end is 590.0, the next slice may fill in
    // speech from 589.7 on, out of its borrowed part.
    const double threshold = out.empty() ? slice.own_start : out.back().end - kSlack;
    for (const auto& s : slice.segments) {
      engine::Segment shifted{s.start + slice.offset, s.end + slice.offset, s.text};
      if (shifted.start >= threshold && shifted.start < slice.own_end) out.push_back(std::move(shifted));
    }
  }
  return out;
}

bool has_wav_extension(const fs::path& p) { return text::ascii_lower(fs_util::extension(p)) == "wav"; }

void sweep_stale_scratch(const char* prefix) { paths::sweep_scratch_dirs(paths::temp_dir(), prefix); }

Result<std::string> transcribe_file(const fs::path& input, models::ModelId model, const fs::path& model_path,
                                    const std::optional<std::string>& language, engine::SttEngine& engine) {
  if (!has_wav_extension(input)) return Error("local-stt:wav-only");

  fs_util::ScratchDir scratch(paths::temp_dir() / (std::string(kScratchPrefix) + uuid::v4()));
  // Made here, owner-only and fresh (an existing folder of that name is an
  // error), because it holds a copy of the user's recording.
  if (::mkdir(scratch.path().c_str(), 0700) != 0) return Error(fs_util::errno_text(errno));

  auto chunks = cloud_audio::wav_to_chunks(input, scratch.path(), kChunkSeconds);
  if (!chunks) return chunks.error();

  std::vector<SliceResult> slices;
  std::optional<std::vector<float>> tail;
  const double inf = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < chunks->size(); ++i) {
    const auto& chunk = (*chunks)[i];
    const bool has_next = i + 1 < chunks->size();
    auto own = read_chunk_samples(chunk.path);
    if (!own) return own.error();
    std::optional<std::vector<float>> head;
    if (has_next) {
      auto h = read_chunk_samples((*chunks)[i + 1].path, kOverlapSamples);
      if (!h) return h.error();
      head = std::move(*h);
    }
    auto [window, before] =
        overlapped_samples(tail ? &*tail : nullptr, *own, head ? &*head : nullptr, kOverlapSamples);
    auto segments = engine.transcribe(model, model_path, window, language, /*no_context=*/false);
    if (!segments) return segments.error();
    // The infinite bounds leave nothing before the first chunk or after the last one without an
    // owner. For the others, a segment starting exactly at the next chunk's start is left to that
    // chunk.
    slices.push_back(SliceResult{std::move(*segments), chunk.start - static_cast<double>(before) / kRate,
                                 i == 0 ? -inf : chunk.start, has_next ? (*chunks)[i + 1].start : inf});
    // Taken from `own`, not from the window, so borrowed samples are not handed on again. A chunk
    // shorter than the overlap is kept whole.
    const size_t keep = std::min(kOverlapSamples, own->size());
    tail = std::vector<float>(own->end() - static_cast<std::ptrdiff_t>(keep), own->end());
  }
  return engine::format_segments(merge_slices(slices), kParagraphGap);
}

}  // namespace sonvale::local_stt
