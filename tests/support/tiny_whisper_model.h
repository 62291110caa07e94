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

// The dimensions of a generated model; the defaults are the tiny one's.
struct WhisperModelShape {
  int32_t state = 64;  // width of both halves
  int32_t heads = 2;
  int32_t audio_layers = 1;
  int32_t text_layers = 1;
  // How hard the decoder is steered towards its one short segment per
  // window; deeper models need more to keep the steering through layers.
  float pulse = 50.0f;
  // The catalogue's "base" model's dimensions (about 148 MB).
  static WhisperModelShape base();
};

// A model of any shape, steered as the tiny one. `pad_to`: when larger than
// the model, the file is made exactly that size (by lengthening a token that
// is never decoded), so that it counts as an installed catalogue model.
std::string generate_whisper_model(const WhisperModelShape& shape, uint32_t seed = 1, uint64_t pad_to = 0);

// The model file's bytes; the same for the same seed.
const std::string& tiny_whisper_model(uint32_t seed = 1);

// Writes the model to `path`, creating its folder.
void write_tiny_whisper_model(const std::filesystem::path& path, uint32_t seed = 1);

}  // namespace sonvale::testing
