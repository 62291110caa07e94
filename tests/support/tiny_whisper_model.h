// A tiny whisper model in the ggml file format that whisper.cpp's loader
// reads: the real hyper-parameters layout, mel filters, vocabulary and the
// full tensor list, with small dimensions (one encoder and one decoder layer
// of width 64) and seeded random weights. The real load, encode, decode and
// segment code runs on it; what it says is noise, so tests assert structure
// and times, never words. About 7 MB (the token embedding spans the full
// multilingual vocabulary, whose special tokens sit at fixed ids).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sonvale::testing {

// The model file's bytes; the same for the same seed.
const std::string& tiny_whisper_model(uint32_t seed = 1);

// Writes the model to `path`, creating its folder.
void write_tiny_whisper_model(const std::filesystem::path& path, uint32_t seed = 1);

}  // namespace sonvale::testing
