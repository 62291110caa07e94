// Whole-file transcription on the device: the WAV file is cut into chunks of
// 10 minutes in a scratch folder of its own, each chunk is heard with 15
// seconds of its neighbours on both sides, and the chunk results are
// stitched so that each spoken segment is kept once.
//
// Blocking: runs on the blocking pool. The engine's lock is taken once per
// chunk, so live windows can run between chunks. The scratch folder
// (owner-only) is removed on every path once it has been named.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "local_stt/engine.h"
#include "local_stt/models.h"

namespace sonvale::local_stt {

namespace fs = std::filesystem;

constexpr uint32_t kChunkSeconds = 600;
constexpr size_t kOverlapSamples = 240000;  // 15 s at 16 kHz
constexpr double kParagraphGap = 3.0;

struct SliceResult {
  std::vector<engine::Segment> segments;  // relative to the window's start
  double offset = 0;     // where the window starts in the file, seconds
  double own_start = 0;  // −∞ for the first chunk
  double own_end = 0;    // +∞ for the last chunk
};

// A chunk file's 16-bit samples / 32768, all or the first `limit`.
Result<std::vector<float>> read_chunk_samples(const fs::path& path, std::optional<size_t> limit = std::nullopt);

// The window: the last min(k, n) samples of `tail`, all of `own`, the first
// min(k, n) of `head`; and how many samples stand before `own`.
std::pair<std::vector<float>, size_t> overlapped_samples(const std::vector<float>* tail, std::span<const float> own,
                                                         const std::vector<float>* head, size_t k);

// The slices' segments on the file's timeline, each kept once: a segment is
// kept when its shifted start is at least the slice's threshold (the end of
// the last kept segment − 0.3 s, or the slice's own start while nothing is
// kept) and before the slice's own end.
std::vector<engine::Segment> merge_slices(const std::vector<SliceResult>& slices);

// True when the file name's extension is "wav" in any letter case.
bool has_wav_extension(const fs::path& p);

// The scratch folders' name prefix in the temporary folder.
inline constexpr const char* kScratchPrefix = "sonvale-stt-";

// Removes the scratch folders of earlier runs (left by a crash) from the
// temporary folder: only folders, only the user's own. Called at start-up
// once this process is known to be the only instance.
void sweep_stale_scratch(const char* prefix = kScratchPrefix);

// The file job: "local-stt:wav-only" for a name without the .wav extension,
// else the transcript text, or the first error of chunking, reading or
// transcribing.
Result<std::string> transcribe_file(const fs::path& input, models::ModelId model, const fs::path& model_path,
                                    const std::optional<std::string>& language, engine::SttEngine& engine);

}  // namespace sonvale::local_stt
