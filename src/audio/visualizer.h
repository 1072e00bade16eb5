// Visualizer analysis on the worker thread and the process-wide AudioData snapshot that
// `native_audio_data` copies out. The worker keeps the last 1,024 output samples and, every
// 20 ms of rendered audio, turns the newest 256 into 64 smoothed log-spaced band levels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int kVisualizerBands = 64;
inline constexpr int kVisualizerFftSize = 256;
inline constexpr int kVisualizerHistory = 1024;

struct AudioData {
  std::array<float, 64> fft_db;  // band levels in dB, floor -100
  std::array<float, 256> wave;   // last 256 output samples
};

// Creates the snapshot (the default) if no thread has yet; the worker calls it at set-up so
// its first publication allocates nothing.
void init_audio_data_snapshot();
// 64 levels of -100 dB and 256 zero samples.
AudioData audio_data_default() noexcept;
// A copy of the last published snapshot (the default before any analysis). Main thread.
AudioData audio_data_snapshot();
// Replaces the snapshot under its lock. Worker thread, once per analysis.
void audio_data_publish(const AudioData& data);

// FFT bins [lo_bin, hi_bin) that make up one band; bins 0 and 128 never count.
struct BandBins {
  unsigned lo_bin = 1;  // 1..127
  unsigned hi_bin = 2;  // lo_bin + 1 .. 128
};

struct Visualizer {
  std::array<float, kVisualizerHistory> history{};  // ring of output samples
  std::array<float, kVisualizerFftSize> window{};   // symmetric Hann, both ends 0
  std::array<BandBins, kVisualizerBands> bands{};
  std::array<float, kVisualizerBands> smoothed_db{};
  unsigned write_index = 0;
  unsigned counter = 0;   // frames since the last analysis
  unsigned interval = 0;  // frames between analyses: 20 ms
  float sample_rate = 0.0f;
  // FFT twiddles exp(-2 pi i k / 256) for k < 128, computed once here.
  std::array<float, kVisualizerFftSize / 2> twiddle_re{};
  std::array<float, kVisualizerFftSize / 2> twiddle_im{};
};

// Empty history, levels at -100 and bands mapped for `sample_rate`.
Visualizer visualizer_new(float sample_rate) noexcept;
// Bins of band `band` (0..63) at `sample_rate`: edges 30 x 600^(i/64) Hz, bins sr/256 wide.
BandBins visualizer_band_bins(int band, float sample_rate) noexcept;
// In-place forward 256-point FFT (radix 2, decimation in time).
void visualizer_fft(const Visualizer& v, std::array<float, kVisualizerFftSize>& re,
                    std::array<float, kVisualizerFftSize>& im) noexcept;
// Analyses the newest 256 samples into `out` and moves `smoothed_db` 20 % of the way toward
// the new levels. Publishes nothing.
void visualizer_analyse(Visualizer& v, AudioData& out) noexcept;
// Analyses and publishes into the snapshot (its lock, once per analysis).
void visualizer_update(Visualizer& v) noexcept;
// One output sample into the history; analyses when `interval` frames have been fed.
void visualizer_feed(Visualizer& v, float y) noexcept;
// `visualizer_feed` for y[0 .. n-1] in order: an analysis due within them sees exactly the
// samples fed before it.
void visualizer_feed_block(Visualizer& v, const float* y, std::size_t n) noexcept;
