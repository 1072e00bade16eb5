/*
 * Feeds single samples through the effects chain and checks its three outputs: c, the dry signal
 * mixed with the chorus, r, the reverb, and e, the echo. effects_new sizes the delay lines for a
 * sample rate, effects_set applies held settings to an existing state, and effects_process moves
 * that state on by one frame. Because the state carries all memory between calls, most tests send
 * one impulse and count the frames until it returns.
 */
#include "audio/effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

// Sets just the wets and what the tests vary; the reverb decay and the chorus rate keep their
// defaults.
EffectsSettings only(float reverb_wet, float delay_wet, float delay_feedback, float chorus_wet,
                     float chorus_depth_ms = 0.6f) {
  EffectsSettings s;
  s.reverb_wet = reverb_wet;
  s.delay_wet = delay_wet;
  s.delay_feedback = delay_feedback;
  s.chorus_wet = chorus_wet;
  s.chorus_depth_ms = chorus_depth_ms;
  return s;
}

}  // namespace

TEST(Effects, DefaultStatePassesTheDryInputExactlyAndMovesNoLine) {
  EffectsState fx = effects_new(48000.0f);
  std::mt19937 rng(7);
  // The range goes well beyond 1, so a clamp or a soft limit on the dry path would break the exact
  // comparison.
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (int i = 0; i < 20000; ++i) {
    const float dry = dist(rng);
    const EffectsOut out = effects_process(fx, dry);
    ASSERT_EQ(out.c, dry);
    ASSERT_EQ(out.r, 0.0f);
    ASSERT_EQ(out.e, 0.0f);
  }
  for (const ReverbComb& c : fx.combs) EXPECT_EQ(c.index, 0u);
  for (const ReverbAllpass& a : fx.allpasses) EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(fx.echo.index, 0u);
  EXPECT_EQ(fx.chorus.index, 0u);
  EXPECT_EQ(fx.chorus.phase, 0.0f);
}

TEST(Effects, LinesAreSizedForTheRateWithTheChorusNeverBelow64) {
  // Lengths are a time multiplied by the rate with the fraction dropped: an echo of 0.375 s at
  // 44,100 Hz is 16,537.5, so 16,537. The chorus line is 50 ms, which at 1,000 Hz would be 50
  // frames and is raised to 64.
  struct Row {
    float sr;
    std::size_t comb[4], allpass[2], echo, chorus;
    float base_delay;
  };
  const Row rows[] = {
      {44100.0f, {1309, 1636, 1812, 1927}, {220, 74}, 16537, 2205, 529.2f},
      {48000.0f, {1425, 1780, 1972, 2097}, {240, 81}, 18000, 2400, 576.0f},
      {1000.0f, {29, 37, 41, 43}, {5, 1}, 375, 64, 12.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sr);
    const EffectsState fx = effects_new(r.sr);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(fx.combs[k].line.size(), r.comb[k]);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(fx.allpasses[k].line.size(), r.allpass[k]);
    EXPECT_EQ(fx.echo.line.size(), r.echo);
    EXPECT_EQ(fx.chorus.line.size(), r.chorus);
    EXPECT_FLOAT_EQ(fx.chorus.base_delay, r.base_delay);
  }
  // Even a negative rate yields a line of one sample, so an index into it stays valid.
  EXPECT_EQ(effects_line_length(0.0017f, -5.0f), 1u);
}

TEST(Effects, SettingsAreHeldToTheirRanges) {
  // The inputs are in field order: reverb wet, decay, delay wet, delay feedback, chorus wet,
  // chorus rate, chorus depth in milliseconds. Decay and feedback stop at 0.95, below the 1 at
  // which a loop would never fade. The depth is stored in seconds, so 8 ms is held at 5 ms and
  // kept as 0.005.
  struct Row {
    EffectsSettings in;
    float reverb_wet, decay, delay_wet, delay_feedback, chorus_wet, rate, depth_s;
  };
  const Row rows[] = {
      {{0.5f, 1.2f, 0.3f, 0.5f, 0.2f, 0.0f, 8.0f}, 0.5f, 0.95f, 0.3f, 0.5f, 0.2f, 0.05f, 0.005f},
      {{2.0f, -1.0f, 1.5f, 3.0f, 9.0f, 20.0f, -1.0f}, 1.0f, 0.0f, 1.0f, 0.95f, 1.0f, 10.0f, 0.0f},
      {{-1.0f, 0.5f, -1.0f, -1.0f, -1.0f, 3.0f, 2.5f}, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 3.0f, 0.0025f},
  };
  for (const Row& r : rows) {
    EffectsState fx = effects_new(48000.0f);
    effects_set(fx, r.in);
    EXPECT_EQ(fx.reverb_wet, r.reverb_wet);
    for (const ReverbComb& c : fx.combs) EXPECT_EQ(c.feedback, r.decay);
    EXPECT_EQ(fx.echo.wet, r.delay_wet);
    EXPECT_EQ(fx.echo.feedback, r.delay_feedback);
    EXPECT_EQ(fx.chorus.wet, r.chorus_wet);
    EXPECT_EQ(fx.chorus.rate_hz, r.rate);
    EXPECT_FLOAT_EQ(fx.chorus.depth_s, r.depth_s);
  }
}

TEST(Effects, ReverbImpulseReturnsNothingUntilTheFirstCombLengthThenAQuarterOfTheWet) {
  EffectsState fx = effects_new(48000.0f);
  effects_set(fx, only(0.6f, 0.0f, 0.42f, 0.0f));
  for (int n = 0; n < 1425; ++n) {
    const EffectsOut out = effects_process(fx, n == 0 ? 1.0f : 0.0f);
    ASSERT_EQ(out.r, 0.0f) << "frame " << n;
  }
  // Only the shortest comb has returned the impulse by now; the next one is 1,780 frames long. The
  // value is 0.15.
  EXPECT_FLOAT_EQ(effects_process(fx, 0.0f).r, 0.25f * 0.6f);
}

TEST(Effects, ReverbSwitchedOnLaterStartsFromTheLinesItLeft) {
  EffectsState fx = effects_new(48000.0f);
  effects_set(fx, only(1.0f, 0.0f, 0.42f, 0.0f));
  effects_process(fx, 1.0f);
  for (int n = 1; n < 100; ++n) effects_process(fx, 0.0f);
  effects_set(fx, only(0.0f, 0.0f, 0.42f, 0.0f));
  // With the wet at zero the lines must stand still. These 5,000 frames are more than the 1,425 of
  // comb 1, so a line that kept running would have lost its place and the impulse would come back
  // at the wrong frame.
  for (int n = 0; n < 5000; ++n) EXPECT_EQ(effects_process(fx, 0.0f).r, 0.0f);
  effects_set(fx, only(1.0f, 0.0f, 0.42f, 0.0f));
  // The impulse is still 1,425 - 100 frames from leaving comb 1.
  for (int n = 100; n < 1425; ++n) ASSERT_EQ(effects_process(fx, 0.0f).r, 0.0f) << n;
  EXPECT_FLOAT_EQ(effects_process(fx, 0.0f).r, 0.25f);
}

TEST(Effects, EchoRepeatsEvery375MillisecondsAt95PercentOfTheLastRepeat) {
  EffectsState fx = effects_new(48000.0f);
  effects_set(fx, only(0.0f, 0.5f, 0.95f, 0.0f));
  // The first repeat comes back at the wet level alone, and feedback acts from the second on: 0.5,
  // 0.475, 0.45125.
  float expected = 0.5f;
  for (int repeat = 1; repeat <= 4; ++repeat) {
    for (int n = 0; n < 18000; ++n) {
      const float e = effects_process(fx, repeat == 1 && n == 0 ? 1.0f : 0.0f).e;
      // A round is one echo length, 0.375 s at 48,000 Hz, so a repeat falls on the first frame of
      // a round. Round 1 only sends the impulse, and every other frame must be silent.
      if (n == 0 && repeat > 1) {
        EXPECT_FLOAT_EQ(e, expected) << "repeat " << repeat;
        expected *= 0.95f;
      } else if (n != 0) {
        ASSERT_EQ(e, 0.0f) << "repeat " << repeat << " frame " << n;
      }
    }
  }
}

TEST(Effects, ChorusWithoutDepthIsA12MillisecondDelayMixedByItsWet) {
  for (float wet : {1.0f, 0.5f}) {
    EffectsState fx = effects_new(48000.0f);
    effects_set(fx, only(0.0f, 0.0f, 0.42f, wet, 0.0f));
    std::vector<float> in(3000);
    // The remainder makes the signal irregular, so a delay wrong by even one frame gives different
    // samples.
    for (std::size_t n = 0; n < in.size(); ++n) in[n] = std::sin(0.01f * static_cast<float>(n * n % 977));
    for (std::size_t n = 0; n < in.size(); ++n) {
      // 12 ms at 48,000 Hz is 576 frames; before that the line still holds silence.
      const float delayed = n >= 576 ? in[n - 576] : 0.0f;
      ASSERT_FLOAT_EQ(effects_process(fx, in[n]).c, in[n] * (1.0f - wet) + wet * delayed) << n;
    }
  }
}

TEST(Effects, ChorusDelaySwingsWithinItsDepth) {
  // 5 ms depth at 10 Hz: an impulse comes back between 7 and 17 ms later, never sooner.
  EffectsState fx = effects_new(48000.0f);
  // Full chorus wet removes the dry impulse, so the first non-zero output is the delayed one.
  effects_set(fx, EffectsSettings{0.0f, 0.84f, 0.0f, 0.42f, 1.0f, 10.0f, 5.0f});
  int first = -1;
  for (int n = 0; n < 2400; ++n) {
    const float c = effects_process(fx, n == 0 ? 1.0f : 0.0f).c;
    if (c != 0.0f && first < 0) first = n;
  }
  // The delay swings 5 ms either side of 12 ms, which is 336 to 816 frames, with one frame of
  // slack at each end. If nothing came back, first is still -1 and this check fails.
  EXPECT_GE(first, 7 * 48 - 1);
  EXPECT_LE(first, 17 * 48 + 1);
}
