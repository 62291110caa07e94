// The copy of an imported audio file into the recordings folder. A WAV file
// is copied through one buffer that the preview peaks walk on the way, so
// its samples are read once; any other file is copied inside the kernel.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/result.h"

namespace sonvale::recordings {

// Copies `from` to `to`, a new owner-only file (never one that exists). With
// `preview`, the preview amplitudes of `from` as a WAV file come back too:
// none when it is not one the WAV reader accepts or its data ends early.
// A failed copy removes what it wrote and returns the operating system's
// text.
Result<std::optional<std::vector<float>>> copy_for_import(const std::filesystem::path& from,
                                                          const std::filesystem::path& to, bool preview);

}  // namespace sonvale::recordings
