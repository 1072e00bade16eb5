/*
 * Checks the bass, pad and lead voices from slot choice to final samples. A note-on picks a slot
 * in a bank and stores its times as absolute frame numbers; rendering then takes the current
 * frame, adds up the sounding voices, and frees a slot once its end is reached. Rendering changes
 * voice state, so tests walk the frames forward and give each way of rendering its own bank. The
 * span renderers, built for several instruction sets, have to agree with single frames and with
 * each other to the bit, while the waveforms and envelopes are compared with plain formulas.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio/lead.h"
#include "audio/pad.h"
#include "audio/voice.h"
#include "audio/voice_render.h"

#if QS_LANES_AVX2
// The lane code once more, for a target with fused multiply-add: the build flags must keep each
// product and sum rounded on its own there as well.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace lanes_fma {
// Defined for this one inclusion only, which places a third copy of the lane functions in
// lanes_fma, beside the lanes_base and lanes_avx2 copies compared further down.
#define QS_LANES_WIDE 1
#include "audio/voice_lanes.h"
#undef QS_LANES_WIDE
}  // namespace lanes_fma
#pragma GCC pop_options
#endif

namespace {

// One millisecond is 48 frames at this rate, which is where most expected frame numbers below come
// from.
constexpr float kSr = 48000.0f;

// A bank whose every slot is active with the given (start, release_at, end).
struct SlotTimes {
  // All three are absolute frame numbers, not lengths.
  std::uint64_t start, release_at, end;
};

// Only the first N slots take the given times. The rest start at 100, are held until 100000 and
// end at 200000, so for a time such as 1000 they are sounding and not yet releasing. A case has to
// offer something better than that for its own slots to be chosen.
template <std::size_t N>
PadBank pad_bank_with(const SlotTimes (&slots)[N]) {
  PadBank bank = pad_bank_new();
  for (PadVoice& v : bank) v = PadVoice{100, 100000, 200000, 1.0f, {}, {}, 0, 0, 0, 0, true, false};
  for (std::size_t i = 0; i < N; ++i) {
    bank[i].start = slots[i].start;
    bank[i].release_at = slots[i].release_at;
    bank[i].end = slots[i].end;
  }
  return bank;
}

}  // namespace

TEST(SynthSlots, ANinthBassNoteTakesTheReleasingSlotAndFadesItsLastOutputOver64Frames) {
  BassBank bank{};
  BassConfig config;
  for (int i = 0; i < 8; ++i) {
    // Slot 3 gets a note of 0.01 s, about 480 frames, and the others one second. By frame 2000
    // slot 3 alone is in its release, and still audible.
    bass_note_on(bank, 110.0f + 10.0f * static_cast<float>(i), 1.0f, i == 3 ? 0.01f : 1.0f, 0.0f, 0,
                 config, kSr);
  }
  std::uint64_t now = 0;
  for (; now < 2000; ++now) bass_bank_render(bank, now, config, kSr);
  ASSERT_GE(now, bank[3].release_at);
  // Whatever the slot put out last is what the next note has to fade from; dropping it at once
  // would make a click.
  const float carried = bank[3].last_out;
  ASSERT_NE(carried, 0.0f);

  EXPECT_EQ(bass_note_on(bank, 55.0f, 1.0f, 1.0f, 0.0f, now, config, kSr), 3u);
  EXPECT_EQ(bank[3].start, now);
  // The new note's own signal is 0 on its first frame (attack from 0): only the carry sounds.
  EXPECT_EQ(bass_voice_render(bank[3], now, config, kSr), carried);
  // The render on frame `now` already took the first of 64 steps, so after the render at now + k
  // the offset has k + 1 steps behind it: 62/64 of the carry is left at k = 1 and none at k = 63.
  for (int k = 1; k < 64; ++k) {
    bass_voice_render(bank[3], now + k, config, kSr);
    EXPECT_NEAR(bank[3].declick_offset, carried * (1.0f - (k + 1) / 64.0f),
                std::fabs(carried) * 1e-4f)
        << k;
  }
  // The 64 steps reach 0 up to rounding; the sign test clears what rounding leaves one frame on.
  EXPECT_LT(std::fabs(bank[3].declick_offset), std::fabs(carried) * 1e-5f);
  bass_voice_render(bank[3], now + 64, config, kSr);
  EXPECT_EQ(bank[3].declick_offset, 0.0f);
  EXPECT_EQ(bank[3].declick_step, 0.0f);
}

TEST(SynthSlots, ChoiceFollowsFreeReleasingOldestThenLatestScheduled) {
  const std::uint64_t t0 = 1000;
  struct Case {
    const char* what;
    PadBank bank;
    std::size_t expected;
  };
  // Slot 0 has an end long past but is still marked active. The free slots 4 and 9 come before it,
  // and the lower one wins.
  PadBank one_free = pad_bank_with<1>({{0, 0, 0}});
  one_free[9].active = false;
  one_free[4].active = false;
  // All cases are judged at t0 = 1000. In the second, slots 2 and 5 have 2000 frames of release
  // left and the other listed slots 4000, so the nearest end wins and the tie goes to slot 2. In
  // the third, slot 5 has only 1000 left. The last has a slot that ended at 900: it does not count
  // as releasing, but its start at 3 is the oldest.
  Case cases[] = {
      {"lowest free slot", one_free, 4},
      {"equal frames left in release: lower index",
       pad_bank_with<6>({{10, 20, 5000},
                         {10, 20, 5000},
                         {5, 900, 3000},
                         {10, 20, 5000},
                         {10, 20, 5000},
                         {5, 900, 3000}}),
       2},
      {"release nearest its end wins",
       pad_bank_with<6>({{10, 20, 5000},
                         {10, 20, 5000},
                         {5, 900, 3000},
                         {10, 20, 5000},
                         {10, 20, 5000},
                         {5, 900, 2000}}),
       5},
      {"no release: equal oldest starts take the lower index",
       pad_bank_with<7>({{50, 5000, 9000},
                         {7, 5000, 9000},
                         {50, 5000, 9000},
                         {50, 5000, 9000},
                         {50, 5000, 9000},
                         {50, 5000, 9000},
                         {7, 5000, 9000}}),
       1},
      {"an end between now and t0 is judged by its start",
       pad_bank_with<3>({{50, 5000, 9000}, {60, 5000, 9000}, {3, 400, 900}}), 2},
  };
  // Every slot scheduled after t0: the latest start, lowest index on ties.
  PadBank later = pad_bank_new();
  for (std::size_t i = 0; i < later.size(); ++i) {
    // Starts run from 2000 to 2004 and repeat every five slots, so slot 4 is the first with the
    // latest start.
    later[i] = PadVoice{2000 + i % 5, 9000, 9999, 1, {}, {}, 0, 0, 0, 0, true, false};
  }
  EXPECT_EQ(choose_synth_slot(later, t0), 4u);
  for (const Case& c : cases) EXPECT_EQ(choose_synth_slot(c.bank, t0), c.expected) << c.what;
}

TEST(SynthSlots, AScheduledNoteHoldsItsSlotSilentlyAndIsNotCountedInTheScaling) {
  PadConfig config;
  PadBank alone = pad_bank_new(), with_scheduled = pad_bank_new();
  pad_note_on(alone, 220.0f, 1.0f, 2.0f, 0.0f, 0, config, kSr);
  pad_note_on(with_scheduled, 220.0f, 1.0f, 2.0f, 0.0f, 0, config, kSr);
  // The delay of 0.5 s puts the start at frame 24000, far beyond the 2000 frames rendered. If the
  // waiting note were counted in the scaling, the first note would come out at about 0.707 of its
  // level.
  pad_note_on(with_scheduled, 330.0f, 1.0f, 2.0f, 0.5f, 0, config, kSr);
  // This count does include the scheduled note, unlike the one that sets the scaling.
  EXPECT_EQ(bank_active_count(with_scheduled), 2u);
  for (std::uint64_t now = 0; now < 2000; ++now) {
    ASSERT_EQ(pad_bank_render(with_scheduled, now, config, kSr),
              pad_bank_render(alone, now, config, kSr));
  }
  EXPECT_EQ(with_scheduled[1].last_out, 0.0f);
}

// The notes in a bank are identical and start on the same frame, so each voice gives the same y
// and the sum shows the scale factor alone: 1 / sqrt(n), which is 1, 0.70710677 and 0.5. The
// expected sums are written as repeated additions rather than products so that they round as a sum
// of voices does.
template <class Bank, class Config, class NoteOn, class Render>
void check_scaling(NoteOn note_on, Render render) {
  Config config;
  Bank one{}, two{}, four{};
  note_on(one, config);
  for (int i = 0; i < 2; ++i) note_on(two, config);
  for (int i = 0; i < 4; ++i) note_on(four, config);
  for (std::uint64_t now = 0; now < 4000; ++now) {
    const float y = render(one, now, config);
    ASSERT_EQ(render(two, now, config), (y + y) * 0.70710677f);
    ASSERT_EQ(render(four, now, config), (y + y + y + y) * 0.5f);
  }
}

TEST(SynthBanks, OnePadOrLeadVoiceIsNotScaledTwoBySqrtHalfFourByHalf) {
  check_scaling<PadBank, PadConfig>(
      [](PadBank& b, const PadConfig& c) { pad_note_on(b, 220.0f, 0.8f, 1.0f, 0.0f, 0, c, kSr); },
      [](PadBank& b, std::uint64_t now, const PadConfig& c) {
        return pad_bank_render(b, now, c, kSr);
      });
  check_scaling<LeadBank, LeadConfig>(
      [](LeadBank& b, const LeadConfig& c) {
        // At 0.05 s the release begins at frame 2400, within the 4000 compared, so the scaling is
        // checked there too. The pad note above is held throughout.
        lead_note_on(b, 440.0f, 0.8f, 0.05f, 0.0f, 0, c, kSr);
      },
      [](LeadBank& b, std::uint64_t now, const LeadConfig& c) {
        return lead_bank_render(b, now, c, kSr);
      });
}

// Notes that start, release and end inside blocks, a slot taken over while sounding, then the
// same bank rendered in blocks of several sizes and frame by frame: the outputs must agree to
// the bit, since the lanes of a block do exactly the arithmetic of single frames.
template <class Bank, class NoteOn, class RenderSpan, class RenderFrame>
void check_blocks_match_frames(NoteOn note_on, RenderSpan span, RenderFrame frame) {
  Bank blocks{}, frames{};
  std::uint64_t now = 0;
  // One pass through the sizes is 1362 frames, and the 24 rounds make three passes, 4086 frames.
  // The odd sizes 1 and 37 also leave spans that are not a multiple of the lane width.
  const std::size_t sizes[] = {256, 1, 100, 256, 37, 256, 256, 200};
  for (int round = 0; round < 24; ++round) {
    for (int k = 0; k < 5; ++k) {
      const float freq = 60.0f + 97.0f * static_cast<float>((round * 5 + k) % 23);
      // Lengths run from 0 to 89 ms and delays from 0 to 5.6 ms, about 268 frames, so starts and
      // releases fall at many places inside blocks and sometimes after them. Five notes a round
      // soon outnumber the slots and force takeovers.
      const float duration = 0.001f * static_cast<float>((round * 37 + k * 11) % 90);
      const float delay = 0.0007f * static_cast<float>((round + k * 3) % 9);
      note_on(blocks, freq, duration, delay, now);
      note_on(frames, freq, duration, delay, now);
    }
    const std::size_t n = sizes[round % std::size(sizes)];
    float out[kMaxSpan];
    span(blocks, now, n, out);
    // The frame renderer moves its bank forward with each call, so it must run exactly once for
    // each frame, in order.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], frame(frames, now + i)) << now + i;
    now += n;
  }
  // Equal output is not enough: last_out feeds the fade of the next note in the slot, and the
  // active flag decides which slot that note gets.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].active, frames[i].active);
    EXPECT_EQ(blocks[i].last_out, frames[i].last_out);
  }
}

TEST(SynthBanks, ABlockRendersExactlyAsItsFramesOneByOne) {
  BassConfig bass_config;
  // Releases are shortened here and for the pad and lead below, so that voices end and free their
  // slots within the 85 ms rendered. A bass release of 0.02 s lasts 960 frames.
  bass_config.amp_release = 0.02f;
  bass_config.filter_release = 0.01f;
  check_blocks_match_frames<BassBank>(
      [&](BassBank& b, float f, float d, float delay, std::uint64_t now) {
        bass_note_on(b, f, 0.9f, d, delay, now, bass_config, kSr);
      },
      [&](BassBank& b, std::uint64_t now, std::size_t n, float* out) {
        bass_bank_render_span(b, now, n, bass_config, kSr, out);
      },
      [&](BassBank& b, std::uint64_t now) { return bass_bank_render(b, now, bass_config, kSr); });
  PadConfig pad_config;
  pad_config.attack = 0.004f;
  pad_config.release = 0.03f;
  pad_config.osc_code = OscCode::Sine;
  check_blocks_match_frames<PadBank>(
      [&](PadBank& b, float f, float d, float delay, std::uint64_t now) {
        pad_note_on(b, f, 0.7f, d, delay, now, pad_config, kSr);
      },
      [&](PadBank& b, std::uint64_t now, std::size_t n, float* out) {
        pad_bank_render_span(b, now, n, pad_config, kSr, out);
      },
      [&](PadBank& b, std::uint64_t now) { return pad_bank_render(b, now, pad_config, kSr); });
  LeadConfig lead_config;
  lead_config.release = 0.015f;
  lead_config.osc_code = OscCode::Saw;
  check_blocks_match_frames<LeadBank>(
      [&](LeadBank& b, float f, float d, float delay, std::uint64_t now) {
        lead_note_on(b, f, 0.8f, d, delay, now, lead_config, kSr);
      },
      [&](LeadBank& b, std::uint64_t now, std::size_t n, float* out) {
        lead_bank_render_span(b, now, n, lead_config, kSr, out);
      },
      [&](LeadBank& b, std::uint64_t now) { return lead_bank_render(b, now, lead_config, kSr); });
}

// The signature shared by the lane functions of one bank type, so that the builds can stand in one
// list and be called alike.
template <class Bank, class Config>
using SpanRender = void (*)(Bank&, std::uint64_t, std::size_t, const Config&, float,
                            float*) noexcept;

// Random notes (random pitches, velocities and lengths, starting inside spans, taking over
// sounding slots) into one copy of a bank per build, rendered in spans of random lengths by
// each build: every frame must match the first build's to the bit.
template <class Bank, class Config, class NoteOn>
void check_builds_agree(const char* what, std::uint32_t seed, const Config& c, NoteOn note_on,
                        const std::vector<SpanRender<Bank, Config>>& builds) {
  // The seed is passed in, so a failing sequence can be repeated.
  std::mt19937 rng(seed);
  const auto uniform = [&rng](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  std::vector<Bank> banks(builds.size());
  std::uint64_t now = 0;
  for (int round = 0; round < 400; ++round) {
    // Notes come in bursts, so that some spans have every voice sounding throughout.
    const std::uint32_t notes = rng() % 4 == 0 ? rng() % 6 : 0;
    // One round in four brings notes, from 0 to 5 of them.
    for (std::uint32_t k = 0; k < notes; ++k) {
      // Pitches are spread evenly over octaves, from 20 Hz to about 17.8 kHz, rather than crowding
      // at the top as an even spread in Hz would.
      const float freq = 20.0f * std::exp2(uniform(0.0f, 9.8f));
      const float velocity = uniform(0.0f, 1.0f);
      const float duration = uniform(0.0f, 0.5f);
      const float delay = uniform(0.0f, 0.008f);
      // The values are drawn before this loop so that each bank gets the same note. Drawing inside
      // it would give every build different input.
      for (Bank& b : banks) note_on(b, freq, velocity, duration, delay, now, c);
    }
    // Any length from 1 to kMaxSpan, so starts and ends meet the span edges at changing offsets.
    const std::size_t n = 1 + rng() % kMaxSpan;
    float first[kMaxSpan], out[kMaxSpan];
    builds[0](banks[0], now, n, c, kSr, first);
    for (std::size_t b = 1; b < builds.size(); ++b) {
      builds[b](banks[b], now, n, c, kSr, out);
      for (std::size_t i = 0; i < n; ++i) {
        // Comparing the bits is stricter than comparing floats: it tells 0 from -0, and it accepts
        // a NaN only when both builds give the same one.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(first[i]))
            << what << ", build " << b << " at frame " << now + i << ": " << out[i] << " against "
            << first[i];
      }
    }
    now += n;
  }
}

TEST(SynthBanks, EveryBuildOfTheLaneCodeRendersTheSameBits) {
#if !QS_LANES_AVX2
  GTEST_SKIP() << "this compiler builds the plain lane code alone";
#else
  // The build can contain AVX2 code that this processor lacks; calling it would stop the process
  // with an illegal instruction. The same holds for the fused build, hence the check at run time.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here: the plain build alone runs";
  const bool fma = __builtin_cpu_supports("fma");
  if (!fma) std::cout << "no FMA here: the fused build is left out\n";
  const auto builds = [fma](auto base, auto avx2, auto fused) {
    // The plain build goes first, since check_builds_agree measures the others against entry 0.
    std::vector<decltype(base)> b{base, avx2};
    if (fma) b.push_back(fused);
    return b;
  };
  const auto bass = builds(&lanes_base::bass_span, &lanes_avx2::bass_span, &lanes_fma::bass_span);
  const auto pad = builds(&lanes_base::pad_span, &lanes_avx2::pad_span, &lanes_fma::pad_span);
  const auto lead = builds(&lanes_base::lead_span, &lanes_avx2::lead_span, &lanes_fma::lead_span);
  std::mt19937 rng(7);
  const auto uniform = [&rng](float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  const OscCode codes[] = {OscCode::Saw, OscCode::Triangle, OscCode::Sine, OscCode::Square};
  // Raised before each use, so the twelve runs get seeds 1 to 12 and no two share a note sequence.
  std::uint32_t seed = 0;
  for (const OscCode code : codes) {
    SCOPED_TRACE(static_cast<int>(code));
    // Short random envelopes, so that every stage passes many times; the filters anywhere.
    BassConfig bc;
    bc.osc_code = code;
    bc.amp_attack = uniform(0.0f, 0.02f);
    bc.amp_decay = uniform(0.0f, 0.1f);
    bc.amp_sustain = uniform(0.0f, 1.0f);
    bc.amp_release = uniform(0.0f, 0.1f);
    bc.filter_base_freq = uniform(40.0f, 2000.0f);
    bc.filter_octaves = uniform(0.0f, 5.0f);
    bc.filter_attack = uniform(0.0f, 0.02f);
    bc.filter_decay = uniform(0.0f, 0.1f);
    bc.filter_sustain = uniform(0.0f, 1.0f);
    bc.filter_release = uniform(0.0f, 0.1f);
    PadConfig pc;
    pc.osc_code = code;
    pc.attack = uniform(0.0f, 0.05f);
    pc.decay = uniform(0.0f, 0.1f);
    pc.sustain = uniform(0.0f, 1.0f);
    pc.release = uniform(0.0f, 0.2f);
    pc.detune_cents = uniform(0.0f, 50.0f);
    LeadConfig lc;
    lc.osc_code = code;
    lc.attack = uniform(0.0f, 0.02f);
    lc.decay = uniform(0.0f, 0.1f);
    lc.sustain = uniform(0.0f, 1.0f);
    lc.release = uniform(0.0f, 0.1f);
    lc.detune_cents = uniform(0.0f, 50.0f);
    lc.filter_base_freq = uniform(100.0f, 5000.0f);
    lc.filter_octaves = uniform(0.0f, 4.0f);
    check_builds_agree<BassBank>(
        "bass", ++seed, bc,
        [](BassBank& b, float f, float v, float d, float delay, std::uint64_t now,
           const BassConfig& c) { bass_note_on(b, f, v, d, delay, now, c, kSr); },
        bass);
    check_builds_agree<PadBank>(
        "pad", ++seed, pc,
        [](PadBank& b, float f, float v, float d, float delay, std::uint64_t now,
           const PadConfig& c) { pad_note_on(b, f, v, d, delay, now, c, kSr); },
        pad);
    check_builds_agree<LeadBank>(
        "lead", ++seed, lc,
        [](LeadBank& b, float f, float v, float d, float delay, std::uint64_t now,
           const LeadConfig& c) { lead_note_on(b, f, v, d, delay, now, c, kSr); },
        lead);
    // A failed ASSERT in check_builds_agree returns from that function only. Without this check
    // the remaining waveforms would still run.
    if (HasFatalFailure()) return;
  }
#endif
}

// Compared with 0 exactly, so a NaN fails as well, as would come from multiplying silence by 1 /
// sqrt(0) when no voice is counted.
TEST(SynthBanks, WithNoVoiceSoundingEveryBankIsExactlyZero) {
  BassBank bass{};
  PadBank pad = pad_bank_new();
  LeadBank lead{};
  for (std::uint64_t now = 0; now < 300; ++now) {
    EXPECT_EQ(bass_bank_render(bass, now, BassConfig{}, kSr), 0.0f);
    EXPECT_EQ(pad_bank_render(pad, now, PadConfig{}, kSr), 0.0f);
    EXPECT_EQ(lead_bank_render(lead, now, LeadConfig{}, kSr), 0.0f);
  }
}

// Names with the fat prefix give the same waveform as those without. Matching is case-sensitive:
// Sine with a capital falls through to the saw.
TEST(Oscillators, NamesMapToTheirWaveformsAndAnythingElseIsSaw) {
  const struct {
    const char* name;
    OscCode code;
  } cases[] = {{"sine", OscCode::Sine},         {"fatsine", OscCode::Sine},
               {"triangle", OscCode::Triangle}, {"fattriangle", OscCode::Triangle},
               {"tri", OscCode::Triangle},      {"fattri", OscCode::Triangle},
               {"square", OscCode::Square},     {"fatsquare", OscCode::Square},
               {"saw", OscCode::Saw},           {"sawtooth", OscCode::Saw},
               {"fatsaw", OscCode::Saw},        {"fatsawtooth", OscCode::Saw},
               {"Sine", OscCode::Saw},          {"", OscCode::Saw},
               {"noise", OscCode::Saw}};
  for (const auto& c : cases) EXPECT_EQ(osc_type_from_name(c.name), c.code) << c.name;
}

TEST(Oscillators, WaveformsAtKnownPhases) {
  // The square flips at pi, so 3.0 and 3.2 lie on either side of it. The saw rises from -1 to 1
  // over the cycle and crosses 0 halfway; its phase-0 case would give -1 without the correction.
  const struct {
    OscCode code;
    float phase, inc, value;
  } cases[] = {
      {OscCode::Triangle, 0.0f, 0.1f, 1.0f},
      {OscCode::Triangle, kTwoPi / 2, 0.1f, -1.0f},
      {OscCode::Square, 3.0f, 0.1f, 1.0f},
      {OscCode::Square, 3.2f, 0.1f, -1.0f},
      {OscCode::Sine, kTwoPi / 4, 0.1f, 1.0f},
      {OscCode::Saw, kTwoPi / 2, 0.01f, 0.0f},
      // Right after the wrap the PolyBLEP correction pulls the jump toward 0.
      {OscCode::Saw, 0.0f, kTwoPi * 0.01f, 0.0f},
  };
  for (const auto& c : cases) {
    // The lanes are all filled with the same phase, so looking at lane 0 is enough.
    const F32x8 out = lanes_base::osc_lanes(c.code, lanes_base::lanes_fill(c.phase),
                                            lanes_base::osc_step(lanes_base::lanes_fill(c.inc)));
    EXPECT_NEAR(out[0], c.value, 1e-5f) << static_cast<int>(c.code);
  }
  // The -1 sets all bits of the mask, which lets every lane advance. The step leads from 0.05
  // below the full circle to 0.05 beyond it, so the phase must wrap to 0.05.
  const F32x8 phase =
      lanes_base::phase_advance(lanes_base::lanes_fill(kTwoPi - 0.05f),
                                lanes_base::lanes_fill(0.1f), lanes_base::lanes_splat(-1));
  EXPECT_NEAR(phase[0], 0.05f, 1e-5f);
}

// The lanes multiply where the formulas divide (and divide only next to a saw's wrap, where the
// correction magnifies any difference in phase / 2pi): every waveform, at every pitch the page
// can send and at phases across the cycle and beside the wrap, stays within 1e-6 of the
// single-precision formula.
TEST(Oscillators, LaneWaveformsStayWithin1e6OfTheFormulas) {
  using namespace lanes_base;
  // The reference works in single precision too, so the tolerance covers only the different order
  // of operations and the sine approximation, not the rounding of float against double.
  const auto formula = [](OscCode code, float phase, float inc) {
    const float tau = phase / kTwoPi;
    switch (code) {
      case OscCode::Triangle:
        return std::fabs(tau - 0.5f) * 4.0f - 1.0f;
      case OscCode::Sine:
        return std::sin(phase);
      case OscCode::Square:
        return phase < 3.14159265f ? 1.0f : -1.0f;
      default:
        return polyblep_saw(tau, inc / kTwoPi);
    }
  };
  const OscCode codes[] = {OscCode::Saw, OscCode::Triangle, OscCode::Sine, OscCode::Square};
  for (const float sr : {44100.0f, 48000.0f}) {
    // A factor of 1.07 is slightly more than a semitone, which gives about 106 pitches for each
    // sample rate.
    for (float freq = 16.0f; freq <= 20000.0f; freq *= 1.07f) {
      const float inc = kTwoPi * freq / sr;
      const OscStep step = osc_step(lanes_fill(inc));
      for (int k = 0; k < 4096; k += kLanes) {
        F32x8 phase;
        for (std::size_t l = 0; l < kLanes; ++l) {
          // For odd j the offset is an odd number from -31 to 31 times a tenth of the increment,
          // so up to 3.1 increments before or after the wrap. That covers the stretch where the
          // saw is corrected, and fmod brings the phase back below 2 pi.
          const int j = k + static_cast<int>(l);
          // Even steps across the cycle, and odd ones a few increments either side of the wrap.
          phase[l] = j % 2 == 0
                         ? kTwoPi * static_cast<float>(j) / 4096.0f
                         : std::fmod(kTwoPi + inc * static_cast<float>(j % 64 - 32) * 0.1f, kTwoPi);
        }
        for (const OscCode code : codes) {
          const F32x8 out = osc_lanes(code, phase, step);
          for (std::size_t l = 0; l < kLanes; ++l) {
            ASSERT_NEAR(out[l], formula(code, phase[l], inc), 1e-6f)
                << static_cast<int>(code) << " at " << freq << " Hz, phase " << phase[l];
          }
        }
      }
    }
  }
}

TEST(BassVoice, DefaultOneSecondNoteFollowsItsEnvelopesAndFreesItsSlotAt1300Ms) {
  BassBank bank{};
  const BassConfig config;
  bass_note_on(bank, 110.0f, 1.0f, 1.0f, 0.0f, 0, config, kSr);
  BassVoice& v = bank[0];
  // 48000 frames held plus 0.3 s of release, 14400 frames.
  EXPECT_EQ(v.end, 62400u);
  // The times must be asked for in rising order: the first release frame stores the level in the
  // voice, and later release frames decay from that stored level.
  const auto at = [&](std::uint64_t frame) { return bass_voice_envelopes(v, frame, config, kSr); };
  EXPECT_EQ(at(0).amp, 0.0f);
  // The attack lasts 5 ms, 240 frames, so amplitude and cutoff both peak here. The decay takes
  // another 9600 frames and reaches the sustain level of 0.6 at frame 9840.
  EXPECT_FLOAT_EQ(at(240).amp, 1.0f);
  EXPECT_NEAR(at(240).cutoff, 800.0f, 0.01f);
  EXPECT_NEAR(at(9840).amp, 0.6f, 1e-4f);
  EXPECT_NEAR(at(24000).amp, 0.6f, 1e-6f);
  // 1.8 octaves below the peak: 800 / 2^1.8 = 229.739.
  EXPECT_NEAR(at(24000).cutoff, 229.739f, 0.01f);
  EXPECT_NEAR(at(48000).amp, 0.6f, 1e-6f);  // first release frame: level taken here
  // Halfway through the release. 6.908 is close to ln 1000, so the full release falls to a
  // thousandth of its starting level, the 0.0006 expected on the last frame.
  EXPECT_NEAR(at(48000 + 7200).amp, 0.6f * std::exp(-6.908f * 0.5f), 1e-6f);
  EXPECT_NEAR(at(62399).amp, 0.0006f, 1e-5f);
  EXPECT_TRUE(v.active);
  // The end frame itself is already silent, and it is the render call that frees the slot; reading
  // the envelopes leaves the voice active.
  EXPECT_EQ(bass_voice_render(v, 62400, config, kSr), 0.0f);
  EXPECT_FALSE(v.active);
}

// The starting phase depends on the start frame. Slots 0 and 1 both start at 500 and slot 2 at
// 501, and the same must hold for each of the pad's three oscillators.
TEST(BassVoice, NotesOnTheSameFrameStartInPhaseAndOneFrameLaterOutOfPhase) {
  BassBank bass{};
  PadBank pad = pad_bank_new();
  for (std::uint64_t now : {500u, 500u, 501u}) {
    bass_note_on(bass, 110.0f, 1.0f, 1.0f, 0.0f, now, BassConfig{}, kSr);
    pad_note_on(pad, 220.0f, 1.0f, 1.0f, 0.0f, now, PadConfig{}, kSr);
  }
  EXPECT_EQ(bass[0].phase, bass[1].phase);
  EXPECT_NE(bass[0].phase, bass[2].phase);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pad[0].phase[k], pad[1].phase[k]);
    EXPECT_NE(pad[0].phase[k], pad[2].phase[k]);
  }
}

TEST(PadRelease, ShorteningMovesEndsNeverBeforeOneMsAheadAndLengtheningMovesNone) {
  PadConfig config;
  PadBank bank = pad_bank_new();
  pad_note_on(bank, 220.0f, 1.0f, 0.5f, 0.0f, 0, config, kSr);   // releasing at 30000
  pad_note_on(bank, 330.0f, 1.0f, 0.1f, 0.0f, 0, config, kSr);   // would end before now
  pad_note_on(bank, 440.0f, 1.0f, 10.0f, 0.0f, 0, config, kSr);  // held
  const std::uint64_t now = 30000;
  // Ends are recomputed as the release start plus 24000 frames. Note 0 gives 24000 + 24000 =
  // 48000. Note 1 would give 4800 + 24000 = 28800, which is before now, so it gets now + 48
  // instead: one millisecond to fade out rather than a sudden stop.
  pad_release_set(bank, config, 0.5f, now, kSr);
  EXPECT_EQ(config.release, 0.5f);
  EXPECT_EQ(bank[0].end, 24000u + 24000u);
  EXPECT_EQ(bank[1].end, now + 48u);
  EXPECT_EQ(bank[2].end, 480000u + 24000u);

  // The longer release is stored in the config, but the ends already set stay where they are. Note
  // 0 would otherwise move to 24000 + 86400 = 110400.
  pad_release_set(bank, config, 1.8f, now, kSr);
  EXPECT_EQ(config.release, 1.8f);
  EXPECT_EQ(bank[0].end, 48000u);
  EXPECT_EQ(bank[1].end, now + 48u);
  EXPECT_EQ(bank[2].end, 504000u);
}

TEST(LeadVoice, TheFilterFollowsTheAmplitudeEnvelopeAndBothReleaseLevelsMatch) {
  LeadBank bank{};
  LeadConfig config;
  lead_note_on(bank, 440.0f, 1.0f, 0.1f, 0.0f, 0, config, kSr);
  // The loop includes frame 4800, the first of the release, because that is the render that stores
  // both release levels.
  for (std::uint64_t now = 0; now <= 4800; ++now) lead_bank_render(bank, now, config, kSr);
  EXPECT_TRUE(bank[0].release_levels_taken);
  EXPECT_EQ(bank[0].amp_release_level, bank[0].filter_release_level);
  // The note is let go in the middle of its decay. After a 5 ms attack, 95 ms of the 150 ms fall
  // from 1 to 0.05 have passed, which leaves 1 - 0.95 * 0.095 / 0.15, about 0.398.
  EXPECT_NEAR(bank[0].amp_release_level, 1.0f + (0.05f - 1.0f) * (0.1f - 0.005f) / 0.15f, 1e-4f);
  // Past the end the slot is free.
  for (std::uint64_t now = 4801; now <= bank[0].end; ++now)
    lead_bank_render(bank, now, config, kSr);
  EXPECT_FALSE(bank[0].active);
}

// C++ leaves the conversion of a negative, NaN or too large float to an unsigned integer
// undefined, so these values have to be caught before the cast. The huge and infinite cases expect
// the largest frame number, not a wrapped one.
TEST(SecsToFrames, TruncatesTowardZeroWithZeroForNegativeOrNaNAndSaturatesAtTheTop) {
  const struct {
    float secs, sr;
    std::uint64_t frames;
  } cases[] = {
      {0.5f, 44100.0f, 22050},
      {0.005f, 44100.0f, 220},  // 220.5 truncated
      {0.3f, 48000.0f, 14400},
      {-1.0f, 48000.0f, 0},
      {std::nanf(""), 48000.0f, 0},
      {1e30f, 48000.0f, std::numeric_limits<std::uint64_t>::max()},
      {INFINITY, 48000.0f, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(secs_to_frames(c.secs, c.sr), c.frames) << c.secs;
}
