// CPU time of the system-audio capture path for one second of audio, as the
// sound server delivers it (48 kHz stereo float, 20 ms buffers): conversion to
// mono, resampling to 16-bit, and encoding each chunk event as the bridge
// sends it. One iteration is one second of audio, so its CPU time is the
// share of one core that a running capture takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/capture_types.h"
#include "audio/conversion.h"
#include "bridge/messages.h"
#include "core/json.h"

namespace {

using namespace sonvale;

constexpr int kBuffersPerSecond = 50;
constexpr int kFramesPerBuffer = 960;

std::vector<std::vector<uint8_t>> one_second_of_stereo() {
  std::vector<std::vector<uint8_t>> buffers;
  for (int b = 0; b < kBuffersPerSecond; ++b) {
    std::vector<float> f(kFramesPerBuffer * 2);
    for (int i = 0; i < kFramesPerBuffer; ++i) {
      const float t = static_cast<float>(b * kFramesPerBuffer + i) / 48000.0f;
      f[2 * i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * t);
      f[2 * i + 1] = 0.3f * std::sin(2.0f * 3.14159265f * 660.0f * t);
    }
    std::vector<uint8_t> bytes(f.size() * 4);
    std::memcpy(bytes.data(), f.data(), bytes.size());
    buffers.push_back(std::move(bytes));
  }
  return buffers;
}

// Everything the capture thread does per second of audio.
void BM_CapturePathPerSecondOfAudio(benchmark::State& state) {
  const auto buffers = one_second_of_stereo();
  audio::MonoResampler resampler(48000);
  uint64_t sequence = 0;
  for (auto _ : state) {
    for (const auto& buf : buffers) {
      auto mono = audio::interleaved_to_mono(audio::bytes_to_f32(buf), 2);
      auto pcm = resampler.process_mono(mono);
      auto frame = bridge::encode_event(capture_events::kChunk,
                                        system_audio_chunk("0b6f3c1e-5d2a-4e8f-9a7b-1c2d3e4f5a6b", sequence++, pcm));
      benchmark::DoNotOptimize(frame);
    }
  }
}
BENCHMARK(BM_CapturePathPerSecondOfAudio)->Unit(benchmark::kMicrosecond);

// The same without the event: conversion and resampling only.
void BM_ConversionPerSecondOfAudio(benchmark::State& state) {
  const auto buffers = one_second_of_stereo();
  audio::MonoResampler resampler(48000);
  for (auto _ : state) {
    for (const auto& buf : buffers) {
      auto pcm = resampler.process_mono(audio::interleaved_to_mono(audio::bytes_to_f32(buf), 2));
      benchmark::DoNotOptimize(pcm);
    }
  }
}
BENCHMARK(BM_ConversionPerSecondOfAudio)->Unit(benchmark::kMicrosecond);

}  // namespace
