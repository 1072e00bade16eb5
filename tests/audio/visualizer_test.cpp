/*
 * Tests the spectrum analyser from both sides: samples fed one at a time until a process-wide
 * snapshot changes, and direct calls to the analysis, FFT, window and band mapping. The direct
 * tests write the history, window or smoothed levels of their own Visualizer, so the expected
 * levels can be worked out by hand. Levels are in dB with a floor of -100.
 */
#include "audio/visualizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "support/own_process.h"

namespace {

bool is_default(const AudioData& d) {
  for (float v : d.fft_db)
    if (v != -100.0f) return false;
  for (float v : d.wave)
    if (v != 0.0f) return false;
  return true;
}

}  // namespace

TEST(Visualizer, BeforeAnyAnalysisTheSnapshotIsSixtyFourFloorsAndSilence) {
  // The snapshot belongs to the whole process, so an analysis published by another test would
  // break the expectation of defaults.
  QS_IN_OWN_PROCESS();
  EXPECT_TRUE(is_default(audio_data_snapshot()));
  EXPECT_TRUE(is_default(audio_data_default()));
}

TEST(Visualizer, FirstAnalysisPublishesWhenFrame959HasBeenFedThenEvery960Frames) {
  // The snapshot is the process's: an earlier test may have published one already.
  const AudioData earlier = audio_data_snapshot();
  Visualizer v = visualizer_new(48000.0f);
  // Both intervals are a fiftieth of a second: 48000 / 50 = 960 and 44100 / 50 = 882.
  EXPECT_EQ(v.interval, 960u);
  EXPECT_EQ(visualizer_new(44100.0f).interval, 882u);
  auto sample = [](int n) { return 0.5f * std::sin(0.3f * static_cast<float>(n)); };
  for (int n = 0; n < 959; ++n) visualizer_feed(v, sample(n));
  ASSERT_EQ(audio_data_snapshot().wave, earlier.wave);
  visualizer_feed(v, sample(959));
  AudioData d = audio_data_snapshot();
  // The wave holds the newest 256 samples, oldest first: 704 + 255 = 959, the sample just fed.
  for (int k = 0; k < 256; ++k) ASSERT_EQ(d.wave[k], sample(704 + k)) << k;
  EXPECT_GT(d.fft_db[40], -100.0f);

  // Another 959 samples must leave the old snapshot standing; only the 960th replaces it.
  for (int n = 960; n < 1919; ++n) visualizer_feed(v, sample(n));
  EXPECT_EQ(audio_data_snapshot().wave[255], sample(959));
  visualizer_feed(v, sample(1919));
  EXPECT_EQ(audio_data_snapshot().wave[255], sample(1919));
}

TEST(Visualizer, BandsMapToTheirBinsAtEachRateAndNeverReachBinZeroOr128) {
  struct Row {
    float sr;
    int band;
    unsigned lo, hi;  // bins [lo, hi)
  };
  // A bin is sr / 256 wide, 187.5 Hz at 48 kHz, so band 63 spans 16125 to 18000 Hz there. At 44.1
  // kHz bins are narrower and nearly the same range needs bins 94 to 103. At 8 kHz the band lies
  // past the spectrum and ends up on the last usable bin, 127.
  const Row rows[] = {
      {48000.0f, 0, 1, 2},     {48000.0f, 25, 1, 2},   {48000.0f, 30, 3, 4},
      {48000.0f, 48, 19, 21},  {48000.0f, 63, 86, 96}, {44100.0f, 63, 94, 104},
      {8000.0f, 63, 127, 128},
  };
  for (const Row& r : rows) {
    const BandBins b = visualizer_band_bins(r.band, r.sr);
    EXPECT_EQ(b.lo_bin, r.lo) << r.sr << " band " << r.band;
    EXPECT_EQ(b.hi_bin, r.hi) << r.sr << " band " << r.band;
  }
  for (float sr : {8000.0f, 44100.0f, 48000.0f, 192000.0f}) {
    const Visualizer v = visualizer_new(sr);
    for (const BandBins& b : v.bands) {
      EXPECT_GE(b.lo_bin, 1u);
      // hi_bin is exclusive, so 128 still leaves bin 128 out. The next check rules out empty
      // bands, whose average would divide by zero.
      EXPECT_LE(b.hi_bin, 128u);
      EXPECT_LT(b.lo_bin, b.hi_bin);
    }
  }
}

TEST(Visualizer, EnergyOnlyInBinZeroOrBin128ReachesNoBand) {
  // A flat window keeps a constant in bin 0 and an alternating signal in bin 128 alone.
  for (bool alternating : {false, true}) {
    Visualizer v = visualizer_new(48000.0f);
    v.window.fill(1.0f);
    for (int n = 0; n < 1024; ++n) v.history[n] = alternating && n % 2 ? -0.9f : 0.9f;
    AudioData d;
    visualizer_analyse(v, d);
    for (float db : d.fft_db) ASSERT_EQ(db, -100.0f);
  }
}

TEST(Visualizer, FftMatchesADirectTransform) {
  const Visualizer v = visualizer_new(48000.0f);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::array<float, 256> re, im;
  for (int n = 0; n < 256; ++n) re[n] = dist(rng), im[n] = dist(rng);
  // The FFT overwrites its arguments, so the direct sum needs copies of the input.
  const std::array<float, 256> in_re = re, in_im = im;
  visualizer_fft(v, re, im);
  for (int k = 0; k < 256; ++k) {
    std::complex<double> sum = 0.0;
    // Defines the expected convention: negative exponent and no scaling by 1/256. Random real and
    // imaginary parts leave no symmetry that could hide a swapped or mirrored bin.
    for (int n = 0; n < 256; ++n)
      sum +=
          std::complex<double>(in_re[n], in_im[n]) * std::polar(1.0, -2.0 * M_PI * k * n / 256.0);
    ASSERT_NEAR(re[k], sum.real(), 1e-3) << k;
    ASSERT_NEAR(im[k], sum.imag(), 1e-3) << k;
  }
}

TEST(Visualizer, WindowIsASymmetricHannWithZeroEnds) {
  const Visualizer v = visualizer_new(48000.0f);
  EXPECT_EQ(v.window[0], 0.0f);
  EXPECT_NEAR(v.window[255], 0.0f, 1e-6f);
  for (int i = 0; i < 128; ++i) EXPECT_NEAR(v.window[i], v.window[255 - i], 1e-6f);
  // With 256 points the peak falls between samples 127 and 128, so each reaches only about
  // 0.99996.
  EXPECT_NEAR(v.window[127], 1.0f, 1e-4f);
}

TEST(Visualizer, ASineAtABinLightsItsBandToAboutItsPower) {
  // Amplitude 1 at bin 40 (7,500 Hz): windowed peak |X| = 0.5 x 256 / 2 = 64.
  Visualizer v = visualizer_new(48000.0f);
  for (int n = 0; n < 1024; ++n) v.history[n] = std::cos(2.0f * 3.14159265f * 40.0f * n / 256.0f);
  AudioData d;
  int band = -1;
  for (int i = 0; i < 64; ++i)
    if (v.bands[i].lo_bin <= 40 && 40 < v.bands[i].hi_bin) band = i;
  ASSERT_GE(band, 0);
  // Lets the smoothing settle: at a fifth of the way per call, 0.8^40 is about 0.00013, which
  // shrinks a 90 dB gap to about 0.012 dB, within the tolerance below.
  for (int i = 0; i < 40; ++i) visualizer_analyse(v, d);
  const BandBins& b = v.bands[band];
  float sum = 0.0f;  // the window spreads the line to half amplitude in each neighbour
  for (unsigned j = b.lo_bin; j < b.hi_bin; ++j)
    sum += j == 40 ? 64.0f * 64.0f : (j == 39 || j == 41) ? 32.0f * 32.0f : 0.0f;
  // The level is the mean power of the band's bins relative to 256 squared. Bin 40 alone would
  // give 4096 / 65536, about -12 dB.
  EXPECT_NEAR(d.fft_db[band], 10.0f * std::log10(sum / (b.hi_bin - b.lo_bin) / 65536.0f), 0.05f);
  EXPECT_LT(d.fft_db[10], -90.0f);
}

TEST(Visualizer, SilenceMovesEveryBandOneFifthOfTheWayToTheFloorPerAnalysis) {
  Visualizer v = visualizer_new(48000.0f);
  for (int i = 0; i < 64; ++i) v.smoothed_db[i] = -static_cast<float>(i);
  AudioData d;
  for (int round = 0; round < 3; ++round) {
    // A copy, because the analysis moves smoothed_db itself. Band 50 goes from -50 to -60, then
    // -68, then -74.4.
    std::array<float, 64> before = v.smoothed_db;
    visualizer_analyse(v, d);
    for (int i = 0; i < 64; ++i) {
      ASSERT_FLOAT_EQ(d.fft_db[i], before[i] + (-100.0f - before[i]) * 0.2f) << i;
      ASSERT_GE(d.fft_db[i], -100.0f);
    }
  }
}
