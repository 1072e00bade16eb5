/*
 * Tests the parts of the master chain, both through the full per-sample path and by calling a
 * single part on its own state. Input passes through the gain, the compressor and a limiter that
 * delays it by 96 frames, and the tests read the gains, filter memories and peak left in the state
 * after each sample. Expected values are recomputed with the same one-pole formulas, so time
 * constants and targets are pinned frame by frame. Where exact equality is asserted, the stage in
 * question must be a true pass-through.
 */
#include "audio/master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

TEST(MasterChain, WithNoMessageTheOutputIsTheDryMixTimesPointFourNinetySixFramesLate) {
  // Quiet enough that the compressor's reduction and the limiter's gain stay at unity.
  MasterChain m = master_chain_new(48000.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1e-4f, 1e-4f);
  std::vector<float> dry(2000);
  for (float& d : dry) d = dist(rng);
  for (std::size_t n = 0; n < dry.size(); ++n) {
    const float y = master_process(m, dry[n]);
    // The limiter's delay line starts empty, so the first 96 outputs are zero.
    ASSERT_EQ(y, n < 96 ? 0.0f : 0.4f * dry[n - 96]) << n;
  }
}

TEST(MasterChain, SilenceGivesExactlyZeroWhileTheGainsRecover) {
  MasterChain m = master_chain_new(48000.0f);
  for (int n = 0; n < 2000; ++n) master_process(m, 5.0f);
  const float reduction = m.state.gain_reduction_db, gain = m.state.limiter_gain;
  ASSERT_GT(reduction, 0.0f);
  for (int n = 0; n < 96; ++n) master_process(m, 0.0f);  // let the loud samples leave
  // Silent input must give exact zeros even while both gains are still moving. 4,800 frames are
  // 100 ms, long enough for the recovery to show.
  for (int n = 0; n < 4800; ++n) ASSERT_EQ(master_process(m, 0.0f), 0.0f);
  EXPECT_LT(m.state.gain_reduction_db, reduction * 0.9f);
  EXPECT_GT(m.state.limiter_gain, gain);
}

TEST(MasterChain, ConstantTwoAndAHalfReachesTheNinePointSixDecibelTargetWithTheTenMillisecondCoefficient) {
  MasterChain m = master_chain_new(48000.0f);
  const float a = std::exp(-1.0f / (0.01f * 48000.0f));
  EXPECT_EQ(m.state.comp_attack_coef, a);
  float expected = 0.0f;
  for (int n = 1; n <= 480; ++n) {
    master_process(m, 2.5f);  // x = 1.0 before the compressor: 16 dB over the threshold
    // One-pole approach to 16 × 0.6 = 9.6 dB. After 480 frames, one 10 ms time constant, it has
    // covered 63.2 % of the way, about 6.07 dB.
    expected = (expected - 9.6f) * a + 9.6f;
    ASSERT_NEAR(m.state.gain_reduction_db, expected, 1e-4f) << n;
  }
  EXPECT_NEAR(m.state.gain_reduction_db, 9.6f * (1.0f - std::exp(-1.0f)), 1e-3f);
}

TEST(MasterChain, CompressorKneePiecesMeetAndReleaseOnEquality) {
  struct Row {
    float x;       // compressor input
    float target;  // reduction in dB it aims at
  };
  const float knee_top = std::pow(10.0f, (9.0f - 16.0f) / 20.0f);   // over = 9
  const float knee_foot = std::pow(10.0f, (-9.0f - 16.0f) / 20.0f); // over = -9
  // Inside the knee the reduction is (over + 9)² / 36 × 0.6. At over = 0 that is 1.35 dB, and at
  // over = 9 it is 5.4 dB, equal to the straight line's 9 × 0.6, so the pieces join without a
  // step.
  const Row rows[] = {{knee_top, 5.4f}, {knee_foot, 0.0f}, {std::pow(10.0f, -16.0f / 20.0f), 81.0f / 36.0f * 0.6f}, {1.0f, 9.6f}};
  for (const Row& r : rows) {
    MasterState s = master_state_new(48000.0f);
    s.comp_attack_coef = 0.0f;  // jump straight to the target
    master_compress(s, r.x);
    EXPECT_NEAR(s.gain_reduction_db, r.target, 2e-3f) << r.x;
  }
}

TEST(MasterChain, InputGainIsHeldBetweenZeroAndFourAndZeroSilencesTheChain) {
  struct Row {
    float in, stored;
  };
  for (const Row& r : {Row{7.0f, 4.0f}, Row{-2.0f, 0.0f}, Row{1.5f, 1.5f}}) {
    MasterState s = master_state_new(48000.0f);
    master_set_input_gain(s, r.in);
    EXPECT_EQ(s.input_gain, r.stored);
  }
  MasterChain m = master_chain_new(48000.0f);
  master_set_input_gain(m.state, -2.0f);
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(master_process(m, 0.8f), 0.0f);
}

TEST(MasterChain, NearlyFlatEqIsSkippedAndResumesFromItsKeptStates) {
  MasterChain m = master_chain_new(48000.0f);
  master_set_eq(m.eq, 100.0f, 6.0f, 1000.0f, -3.0f, 8000.0f, 2.0f, 48000.0f);
  ASSERT_TRUE(m.eq.enabled);
  for (int n = 0; n < 500; ++n) master_process(m, std::sin(0.05f * static_cast<float>(n)));
  // A copy of the running filter, to tell later whether its memories moved.
  const Biquad kept = m.eq.low;
  ASSERT_NE(kept.z1, 0.0f);

  // All three gains are below 0.05 dB in size, which counts as flat. The -0.05 further down is
  // just enough to switch the equaliser on again.
  master_set_eq(m.eq, 200.0f, 0.04f, 2000.0f, -0.04f, 9000.0f, 0.04f, 48000.0f);
  EXPECT_FALSE(m.eq.enabled);
  Biquad designed;
  biquad_set_peaking(designed, 200.0f, 0.04f, 48000.0f);
  EXPECT_EQ(m.eq.low.b0, designed.b0);  // coefficients stored even while disabled
  EXPECT_EQ(m.eq.low.a1, designed.a1);
  for (int n = 0; n < 500; ++n) master_process(m, 0.3f);
  EXPECT_EQ(m.eq.low.z1, kept.z1);
  EXPECT_EQ(m.eq.low.z2, kept.z2);

  master_set_eq(m.eq, 200.0f, 0.0f, 2000.0f, -0.05f, 9000.0f, 0.0f, 48000.0f);
  EXPECT_TRUE(m.eq.enabled);
  EXPECT_EQ(m.eq.low.z1, kept.z1);
  // Even a zero sample changes the memory, because the filter is still ringing out what it kept.
  master_process(m, 0.0f);
  EXPECT_NE(m.eq.low.z1, kept.z1);
}

TEST(MasterChain, PanicClearsTheEqMemoriesButKeepsItsDesign) {
  MasterEq eq;
  master_set_eq(eq, 100.0f, 6.0f, 1000.0f, -3.0f, 8000.0f, 2.0f, 48000.0f);
  // One sample through each band leaves something in the memories for the clear to remove.
  for (Biquad* q : {&eq.low, &eq.mid, &eq.high}) biquad_process(*q, 1.0f);
  const float b0 = eq.mid.b0;
  master_eq_clear(eq);
  for (const Biquad* q : {&eq.low, &eq.mid, &eq.high}) {
    EXPECT_EQ(q->z1, 0.0f);
    EXPECT_EQ(q->z2, 0.0f);
  }
  EXPECT_EQ(eq.mid.b0, b0);
  EXPECT_TRUE(eq.enabled);
}

TEST(MasterChain, SaturationWithoutWetChangesNothingAndItsAmountStopsBelowOne) {
  Saturation sat;
  master_set_saturation(sat, 0.5f, 0.0f);
  for (float x : {-1.7f, -0.3f, 0.0f, 0.25f, 0.9f, 3.0f}) EXPECT_EQ(master_saturate(sat, x), x);

  master_set_saturation(sat, 1.2f, 1.0f);
  // The curve divides by 1 - amount, so the amount is held below one. At 0.99 k is 198, and an
  // input of 0.5 gives 99.5 / 100 = 0.995.
  EXPECT_EQ(sat.amount, 0.99f);
  EXPECT_EQ(sat.wet, 1.0f);
  const float k = 2.0f * 0.99f / (1.0f - 0.99f);
  EXPECT_NEAR(k, 198.0f, 1e-3f);
  EXPECT_FLOAT_EQ(master_saturate(sat, 0.5f), (k + 1.0f) * 0.5f / (k * 0.5f + 1.0f));
  master_set_saturation(sat, -1.0f, 2.0f);
  EXPECT_EQ(sat.amount, 0.0f);
  EXPECT_EQ(sat.wet, 1.0f);
}

TEST(MasterChain, DuckScalesOnlyBassPadAndSubBassFromTheKickFrameForAPointOneFiveFiveSecondRise) {
  EXPECT_EQ(master_duck_frames(48000.0f), 7440u);
  // 0.155 × 44100 is 6835.5, and the fraction is dropped. A negative rate gives no duck at all.
  EXPECT_EQ(master_duck_frames(44100.0f), 6835u);
  EXPECT_EQ(master_duck_frames(-1.0f), 0u);

  const std::uint64_t f = 100000;
  struct Row {
    std::optional<std::uint64_t> kick;
    std::uint64_t now;
    float duck;
  };
  // The rise is linear from 0.45 to 1, so halfway gives 0.725. A kick later than the current frame
  // has no effect. In the last row kick + 7440 would wrap past 64 bits, so the age has to come
  // from now - kick, here 10.
  const Row rows[] = {
      {f, f, 0.45f},        {f, f + 3720, 0.725f}, {f, f + 7440, 1.0f}, {f, f + 20000, 1.0f},
      {f, f - 1, 1.0f},     {std::nullopt, f, 1.0f},
      {std::numeric_limits<std::uint64_t>::max() - 10, std::numeric_limits<std::uint64_t>::max(), 0.45f + 10.0f / 7440.0f * 0.55f},
  };
  for (const Row& r : rows) EXPECT_FLOAT_EQ(master_duck(r.kick, r.now, 7440), r.duck) << r.now;
  EXPECT_LT(master_duck(f, f + 7439, 7440), 1.0f);
  // An earlier start frame given later is the reference from then on.
  EXPECT_FLOAT_EQ(master_duck(f - 3720, f, 7440), 0.725f);
  // Zero length never divides by zero and never ducks.
  EXPECT_EQ(master_duck(f, f, 0), 1.0f);

  VoiceFrame v;
  // Each group carries its own power of two, so the sum shows which groups were scaled: 127 for
  // the seven left alone, 896 for bass, pad and sub bass.
  v.drums = 1.0f, v.lead = 2.0f, v.bell = 4.0f, v.pluck = 8.0f, v.choir = 16.0f;
  v.saw_lead = 32.0f, v.crash = 64.0f, v.bass = 128.0f, v.pad = 256.0f, v.sub_bass = 512.0f;
  EXPECT_EQ(master_mix(v, 0.5f), 127.0f + 0.5f * 896.0f);
}

TEST(MasterChain, OneLoudSampleDropsTheLimiterTargetAtOnceAndHoldsThePeakUntilTheRescanAfterItLeft) {
  const float a = std::exp(-1.0f / (0.001f * 48000.0f));
  // The gain that brings a peak of 2 down to the 0.944 ceiling.
  const float target = 0.944f / 2.0f;
  // The rescans fall on frames 95, 191, ... whatever the entry frame k, so the peak is held
  // until frame `rescan`: 96 to 191 frames after entry.
  struct Row {
    std::uint64_t k, rescan;
  };
  // A rescan looks at the latest 96 inputs. A peak at frame 95 is gone from the window of 96 to
  // 191, so frame 191 releases it; one at frame 96 is still inside and waits until 287.
  for (const Row& r : {Row{0, 191}, Row{50, 191}, Row{94, 191}, Row{95, 191}, Row{96, 287}}) {
    SCOPED_TRACE(r.k);
    MasterState s = master_state_new(48000.0f);
    ASSERT_EQ(s.limiter_attack_coef, a);
    float gain = 1.0f;
    for (std::uint64_t j = 0; j < r.k + 96; ++j) {
      const float y = master_limit(s, j == r.k ? 2.0f : 0.01f);
      if (j < r.k) {
        ASSERT_EQ(s.limiter_gain, 1.0f);
        continue;
      }
      // The gain starts falling on the frame the peak enters, 96 frames before the peak is heard.
      gain = (gain - target) * a + target;
      ASSERT_NEAR(s.limiter_gain, gain, 1e-6f) << j;
      ASSERT_EQ(s.limiter_peak, 2.0f) << j;
      ASSERT_EQ(y, j < 96 ? 0.0f : 0.01f * s.limiter_gain) << j;
    }
    for (std::uint64_t j = r.k + 96; j < r.rescan; ++j) {
      const float y = master_limit(s, 0.01f);
      if (j == r.k + 96) {
        EXPECT_EQ(y, 2.0f * s.limiter_gain);  // it leaves 96 frames late
      }
      ASSERT_EQ(s.limiter_peak, 2.0f) << j;
    }
    // This is frame `rescan`, the first whose scan no longer finds the loud sample.
    master_limit(s, 0.01f);
    EXPECT_EQ(s.limiter_peak, 0.01f);
  }
}
