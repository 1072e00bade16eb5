// Visualizer analysis on the worker thread and the process-wide AudioData snapshot that
// `native_audio_data` copies out.
#pragma once

#include <array>

struct AudioData {
  std::array<float, 64> fft_db;  // band levels in dB, floor -100
  std::array<float, 256> wave;   // last 256 output samples
};

// 64 levels of -100 dB and 256 zero samples.
AudioData audio_data_default() noexcept;
// A copy of the last published snapshot (the default before any analysis). Main thread.
AudioData audio_data_snapshot();
// Replaces the snapshot under its lock. Worker thread, once per analysis.
void audio_data_publish(const AudioData& data);
