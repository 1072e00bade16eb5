/*
 * Triggers notes in the layer banks and renders them one frame at a time, with the tests supplying
 * the frame counter and the sample rate themselves. A note call turns its delay into an absolute
 * start frame, and the bank's render call for a given frame then yields the output and advances or
 * ends the voice. The tests read the voice slots directly between those calls, so they depend on
 * slot order: notes fill idle slots from index 0 upward. Each test builds its own voices, and no
 * state passes between tests.
 */
#include "audio/layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// The layer voices are large (the pluck lines); keep them off the test's stack.
std::unique_ptr<LayerVoices> idle_voices() {
  auto v = std::make_unique<LayerVoices>();
  layer_voices_reset(*v);
  return v;
}

// Bell 0 is a ramp, so an interpolated read shows exactly where in the buffer it was taken. The
// choir is constant, so its output depends on gain alone, wherever it reads.
LayerSamples ramp_samples() {
  LayerSamples s;
  for (auto& b : s.bells) b.assign(1000, 0.0f);
  for (std::size_t i = 0; i < 1000; ++i) s.bells[0][i] = static_cast<float>(i) * 0.001f;
  s.choir.assign(1000, 0.25f);
  return s;
}

// A frequency whose note number is exactly `note` in single precision.
float freq_of_exact_note(float note) {
  float f = 440.0f * std::exp2((note - 69.0f) / 12.0f);
  // Rounding can leave the computed frequency a few representable values off the wanted note. The
  // search steps to the neighbouring float on the side that closes the gap and gives up after 64
  // steps, returning the last value tried.
  for (int i = 0; i < 64 && note_from_freq(f) != note; ++i) {
    f = std::nextafter(f, note_from_freq(f) < note ? 1e9f : 0.0f);
  }
  return f;
}

}  // namespace

TEST(SubBass, ReachesFullLevelOnIts241stFrameAt48kHz) {
  auto lv = idle_voices();
  const LayerSettings s;
  subbass_note_on(*lv, 55.0f, 1.0f, 1.0f, 0.0f, 0, 48000.0f);
  // The attack lasts 240 frames, 5 ms at this rate, and frame n has level n/240. Frame 239
  // therefore stops just short of full level and frame 240, the 241st rendered, reaches it.
  for (std::uint64_t now = 0; now < 240; ++now) subbass_bank_render(*lv, s, now, 48000.0f);
  EXPECT_FLOAT_EQ(lv->sub_bass[0].level, 239.0f / 240.0f);
  subbass_bank_render(*lv, s, 240, 48000.0f);
  EXPECT_EQ(lv->sub_bass[0].level, 1.0f);
}

TEST(SubBassAndSawLead, AFifthNoteTakesTheEarliestStartAtOnce) {
  // At 1,000 Hz from now = 100 the slots start at 400, 100 (sounding), 300 and 200.
  const float delays[4] = {0.3f, 0.0f, 0.2f, 0.1f};
  auto lv = idle_voices();
  for (float d : delays) {
    subbass_note_on(*lv, 55.0f, 1.0f, 5.0f, d, 100, 1000.0f);
    saw_lead_note_on(*lv, 440.0f, 1.0f, 5.0f, d, 100, 1000.0f);
  }
  // The five-second notes still hold all four slots at frame 150, so this one must replace a
  // voice. Slot 1 started at 100, before the 200, 300 and 400 of the others.
  subbass_note_on(*lv, 60.0f, 0.5f, 1.0f, 0.0f, 150, 1000.0f);
  saw_lead_note_on(*lv, 500.0f, 0.5f, 1.0f, 0.0f, 150, 1000.0f);
  EXPECT_EQ(lv->sub_bass[1].start, 150u);
  EXPECT_EQ(lv->saw_lead[1].start, 150u);
  // The next earliest start is untouched: one new note costs one voice.
  EXPECT_EQ(lv->sub_bass[3].start, 200u);
  // All scheduled after now: the earliest scheduled one goes.
  auto later = idle_voices();
  for (float d : {0.5f, 0.4f, 0.2f, 0.3f})
    saw_lead_note_on(*later, 440.0f, 1.0f, 1.0f, d, 0, 1000.0f);
  // The pending starts are 500, 400, 200 and 300, so slot 2 is given up before it has made a
  // sound.
  saw_lead_note_on(*later, 500.0f, 1.0f, 1.0f, 0.0f, 0, 1000.0f);
  EXPECT_EQ(later->saw_lead[2].start, 0u);
}

TEST(SubBassAndSawLead, AZeroDurationNoteSoundsAtFullLevelAndEndsAfterItsRelease) {
  const LayerSettings s;
  const struct {
    bool saw;
    // The first frame on which the voice is over: 0.15 s of release is 7,200 frames for the sub
    // bass, 0.25 s is 12,000 for the saw lead.
    std::uint64_t gone_at;
  } cases[] = {{false, 7200}, {true, 12000}};
  for (const auto& c : cases) {
    auto lv = idle_voices();
    // A quarter of the rate puts the sine's first peak on the second frame.
    if (c.saw)
      saw_lead_note_on(*lv, 12000.0f, 1.0f, 0.0f, 0.0f, 0, 48000.0f);
    else
      subbass_note_on(*lv, 12000.0f, 1.0f, 0.0f, 0.0f, 0, 48000.0f);
    float y1 = 0;
    // Stops one frame short of the end, so the checks below see the voice still active on its last
    // sounding frame and inactive after the next.
    for (std::uint64_t now = 0; now < c.gone_at; ++now) {
      const float y = c.saw ? saw_lead_bank_render(*lv, s, now, 48000.0f)
                            : subbass_bank_render(*lv, s, now, 48000.0f);
      if (now == 1) y1 = y;
    }
    if (!c.saw) {
      // On frame 1 the sine is at 1 and the release is already one frame old. The decay constant
      // 6.908 is about ln 1000, so the level falls to a thousandth over the 0.15 s release.
      EXPECT_NEAR(y1, 0.22f * std::exp(-6.908f / 48000.0f / 0.15f), 1e-6f);
    }
    if (c.saw) {
      EXPECT_EQ(lv->saw_lead[0].level, 1.0f);
    }
    EXPECT_TRUE(c.saw ? lv->saw_lead[0].active : lv->sub_bass[0].active) << c.saw;
    const float last = c.saw ? saw_lead_bank_render(*lv, s, c.gone_at, 48000.0f)
                             : subbass_bank_render(*lv, s, c.gone_at, 48000.0f);
    EXPECT_EQ(last, 0.0f);
    EXPECT_FALSE(c.saw ? lv->saw_lead[0].active : lv->sub_bass[0].active) << c.saw;
  }
}

TEST(SawLead, EnvelopeReachesOneAt20MsAndSustainAt120Ms) {
  auto lv = idle_voices();
  const LayerSettings s;
  saw_lead_note_on(*lv, 220.0f, 1.0f, 1.0f, 0.0f, 0, 48000.0f);
  // The note is held for a full second, so all 5,760 frames (120 ms) fall before its release and
  // show attack and decay alone.
  for (std::uint64_t now = 0; now <= 5760; ++now) {
    saw_lead_bank_render(*lv, s, now, 48000.0f);
    if (now == 480) {
      EXPECT_NEAR(lv->saw_lead[0].level, 0.5f, 1e-6f);
    }
    if (now == 960) {
      EXPECT_FLOAT_EQ(lv->saw_lead[0].level, 1.0f);
    }
  }
  EXPECT_NEAR(lv->saw_lead[0].level, 0.7f, 1e-6f);
}

TEST(Bell, PicksTheNearestSampleKeepingTheLowerOnTiesAndPlaysByPitchRatio) {
  const LayerSamples samples = ramp_samples();
  // The expected rates place sample 0 at note 60, sample 1 at 62 and sample 3 at 65: 440 Hz is
  // note 69, four semitones above 65. Note 61 lies midway between the first two and goes to sample
  // 0.
  const struct {
    float freq;
    unsigned sample;
    float rate;
  } cases[] = {
      {440.0f, 3, std::exp2(4.0f / 12.0f)},
      {freq_of_exact_note(61.0f), 0, std::exp2(1.0f / 12.0f)},
      {freq_of_exact_note(63.0f), 1, std::exp2(1.0f / 12.0f)},
      {freq_of_exact_note(62.0f), 1, 1.0f},
  };
  for (const auto& c : cases) {
    auto lv = idle_voices();
    bell_note_on(*lv, samples, c.freq, 1.0f, 0.0f, 0, 44100.0f);
    EXPECT_EQ(lv->bell[0].sample_index, c.sample) << c.freq;
    EXPECT_FLOAT_EQ(lv->bell[0].rate, c.rate) << c.freq;
  }
}

TEST(BellAndChoir, SamplesReadLinearlyUntilTheirEndAndANewNoteTakesVoiceZeroWhenAllSound) {
  const LayerSamples samples = ramp_samples();
  const LayerSettings s;
  auto lv = idle_voices();
  bell_note_on(*lv, samples, freq_of_exact_note(60.5f), 0.5f, 0.0f, 0, 44100.0f);
  // Rate 2^(0.5/12): frame 1 reads between s[1] and s[2] of the 0.001 ramp.
  bell_bank_render(*lv, samples, s, 0);
  const float rate = lv->bell[0].rate;
  // The read position on frame 1 equals the rate, about 1.0293, where the ramp holds 0.0010293.
  // Velocity 0.5 and the bell gain 0.18 bring that to about 0.0000926.
  EXPECT_NEAR(bell_bank_render(*lv, samples, s, 1), rate * 0.001f * 0.5f * 0.18f, 1e-7f);
  // Seven more notes fill the bank of eight, leaving no idle voice for the note at frame 5.
  for (int i = 1; i < 8; ++i) bell_note_on(*lv, samples, 440.0f, 1.0f, 0.0f, 0, 44100.0f);
  bell_note_on(*lv, samples, freq_of_exact_note(62.0f), 0.3f, 0.0f, 5, 44100.0f);
  EXPECT_EQ(lv->bell[0].sample_index, 1u);
  EXPECT_EQ(lv->bell[0].start, 5u);

  choir_note_on(*lv, freq_of_exact_note(72.0f), 1.0f, 0.0f, 0, 44100.0f);
  EXPECT_FLOAT_EQ(lv->choir[0].rate, 2.0f);
  EXPECT_EQ(choir_bank_render(*lv, samples, s, 0), 0.25f * 0.2f);
  // At rate 2 a 1,000-sample buffer lasts 500 frames.
  for (std::uint64_t now = 1; now < 500; ++now) choir_bank_render(*lv, samples, s, now);
  // Frame 499 read position 998, still inside the buffer. Frame 500 lands on 1,000, past the last
  // sample, so it returns zero and frees the voice.
  EXPECT_TRUE(lv->choir[0].active);
  EXPECT_EQ(choir_bank_render(*lv, samples, s, 500), 0.0f);
  EXPECT_FALSE(lv->choir[0].active);
}

TEST(Pluck, PeriodsFollowTheRateAndAreHeldBetween8And1024) {
  const struct {
    float freq;
    // 44100/440 is 100.2 and gives 100. At 16 Hz the period would be 2,756 and at 20 kHz 2.2, so
    // both are held at a bound, and 1024.5 must not spill over to 1,025.
    unsigned period;
  } cases[] = {{440.0f, 100}, {16.0f, 1024}, {20000.0f, 8}, {44100.0f / 1024.5f, 1024}};
  for (const auto& c : cases) {
    auto lv = idle_voices();
    pluck_note_on(*lv, c.freq, 1.0f, 0.0f, 0, 44100.0f);
    EXPECT_EQ(lv->pluck[0].period, c.period) << c.freq;
    // Three seconds of frames, whatever the pitch.
    EXPECT_EQ(lv->pluck[0].remaining, 132300u);
  }
}

TEST(Pluck, EqualPeriodsStartFromIdenticalLinesAndTheFirstFrameIsTheFirstNoiseValue) {
  auto lv = idle_voices();
  const LayerSettings s;
  pluck_note_on(*lv, 440.0f, 0.5f, 0.0f, 0, 44100.0f);
  // 44100/440.5 is 100.1, so this also gets period 100. Velocity and start differ from the first
  // pluck, yet the lines must match because the noise is seeded from the period.
  pluck_note_on(*lv, 440.5f, 1.0f, 0.0f, 77, 44100.0f);
  EXPECT_EQ(lv->pluck[0].line, lv->pluck[1].line);
  std::uint32_t rng = (100u * 0x9E3779B9u) ^ 0x12345678u;
  const float n0 = noise_next(rng);
  EXPECT_EQ(lv->pluck[0].line[0], n0);
  // Noise fills the first 100 entries only; the line beyond the period stays zero.
  EXPECT_EQ(lv->pluck[0].line[100], 0.0f);
  EXPECT_EQ(pluck_bank_render(*lv, s, 0), n0 * 0.5f * 0.28f);
}

TEST(Pluck, ADelayedPluckWaitsWithoutUsingItsRemainingFrames) {
  auto lv = idle_voices();
  const LayerSettings s;
  pluck_note_on(*lv, 440.0f, 1.0f, 1.0f, 0, 44100.0f);
  EXPECT_EQ(lv->pluck[0].start, 44100u);
  const float first = lv->pluck[0].line[0];
  for (std::uint64_t now = 0; now < 44100; ++now) ASSERT_EQ(pluck_bank_render(*lv, s, now), 0.0f);
  // A full second of waiting has not shortened the note; the count first drops on the frame that
  // sounds.
  EXPECT_EQ(lv->pluck[0].remaining, 132300u);
  EXPECT_EQ(pluck_bank_render(*lv, s, 44100), first * 0.28f);
  EXPECT_EQ(lv->pluck[0].remaining, 132299u);
}

TEST(Crash, FirstFrameIsTheFilteredNoiseAndAFifthCrashReplacesTheEarliestStart) {
  auto lv = idle_voices();
  const LayerSettings s;
  crash_on(*lv, s, 0.8f, 0.0f, 1000, 44100.0f);
  // A copy taken before rendering: stepping it predicts the first noise value without disturbing
  // the voice's own generator, which the seed ties to the start frame.
  std::uint32_t rng = lv->crash[0].rng;
  EXPECT_EQ(rng, 1000u * 0x12345678u + 0x9E3779B9u);
  const float n = noise_next(rng);
  EXPECT_FLOAT_EQ(crash_bank_render(*lv, s, 1000), 0.63f * 0.75f * n * 0.8f * 0.18f);

  crash_on(*lv, s, 1.0f, 0.3f, 1000, 44100.0f);
  crash_on(*lv, s, 1.0f, 0.0f, 900, 44100.0f);
  crash_on(*lv, s, 1.0f, 0.1f, 1000, 44100.0f);
  // The four starts are 1000, 14230, 900 and 5410. Slot 2 was filled third but starts earliest, so
  // it is the one replaced.
  crash_on(*lv, s, 0.5f, 0.0f, 2000, 44100.0f);
  EXPECT_EQ(lv->crash[2].start, 2000u);
  EXPECT_EQ(lv->crash[0].start, 1000u);
}

TEST(Crash, TwoCrashesOnTheSameFrameSoundAlikeAndFadeOutAfterAbout4Point17Seconds) {
  auto a = idle_voices(), b = idle_voices();
  const LayerSettings s;
  crash_on(*a, s, 1.0f, 0.0f, 0, 1000.0f);
  crash_on(*b, s, 1.0f, 0.0f, 0, 1000.0f);
  std::uint64_t now = 0;
  // At 1,000 Hz a frame is a millisecond, so the frame count on leaving the loop is the fade time
  // in ms. The loop ends when the voice turns itself inactive.
  for (; a->crash[0].active; ++now)
    ASSERT_EQ(crash_bank_render(*a, s, now), crash_bank_render(*b, s, now));
  EXPECT_NEAR(static_cast<double>(now), 4167.0, 3.0);
}

TEST(LayerVoices, ResetReturnsEveryVoiceToIdleAndClearsThePluckLines) {
  auto lv = idle_voices();
  const LayerSamples samples = ramp_samples();
  const LayerSettings s;
  subbass_note_on(*lv, 55.0f, 1.0f, 1.0f, 0.0f, 0, 44100.0f);
  saw_lead_note_on(*lv, 440.0f, 1.0f, 1.0f, 0.0f, 0, 44100.0f);
  bell_note_on(*lv, samples, 440.0f, 1.0f, 0.0f, 0, 44100.0f);
  choir_note_on(*lv, 261.6f, 1.0f, 0.0f, 0, 44100.0f);
  pluck_note_on(*lv, 440.0f, 1.0f, 0.0f, 0, 44100.0f);
  crash_on(*lv, s, 1.0f, 0.0f, 0, 44100.0f);
  layer_voices_reset(*lv);
  // Frame 1 lies inside every note started above, so a voice that survived the reset would be
  // rendered here.
  EXPECT_EQ(subbass_bank_render(*lv, s, 1, 44100.0f) + saw_lead_bank_render(*lv, s, 1, 44100.0f) +
                bell_bank_render(*lv, samples, s, 1) + choir_bank_render(*lv, samples, s, 1) +
                pluck_bank_render(*lv, s, 1) + crash_bank_render(*lv, s, 1),
            0.0f);
  EXPECT_EQ(lv->pluck[0].line[0], 0.0f);
  EXPECT_EQ(lv->crash[0].rng, 0x12345678u);
  EXPECT_EQ(lv->bell[0].rate, 1.0f);
  EXPECT_EQ(lv->sub_bass[0].level, 1.0f);
}
