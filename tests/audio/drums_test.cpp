/*
 * Checks the drum sampler from hit to bus output. trigger_drum places a hit in a voice of the pool
 * with a start frame and a playback rate, and render_drums or render_drums_span then advances the
 * sounding voices and sends them through three buses in the order kick, snare, hat. The pool, the
 * buses and the frame of the last kick belong to the caller, so each test builds its own and
 * passes them to every call. Expected values come from simple ramps through identity buses, or
 * from running each bus separately.
 */
#include "audio/drums.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// The largest frame number stands for no kick, so a hit that wrongly reports itself as a kick
// shows up as a changed value.
constexpr std::uint64_t kNoKick = std::numeric_limits<std::uint64_t>::max();

// Each ramp falls by 0.004 a sample and starts 0.1 above the one before, so an output value tells
// both the buffer and the position read: buffer 2 starts at 0.7, and buffer 0 gives 0.496 at
// position 1. The lowest value is 0.104, so a sounding voice never looks silent.
DrumSamples short_samples() {
  DrumSamples s;
  for (int k = 0; k < 4; ++k) {
    s.buffers[k].resize(100);
    for (std::size_t i = 0; i < 100; ++i)
      s.buffers[k][i] = 0.5f - 0.004f * static_cast<float>(i) + 0.1f * k;
  }
  return s;
}

// With these buses the output is just sample times velocity times bus gain, which the tests can
// work out by hand.
std::array<DrumBusFx, 3> identity_buses() {
  return {drum_bus_identity(), drum_bus_identity(), drum_bus_identity()};
}

}  // namespace

// The rate doubles every 12 pitch steps from 1 at pitch 60. Pitch 24 would give 0.125 and is held
// at 0.25; pitch 127 would give about 48 and is held at 4.
TEST(DrumHit, PitchSetsTheRateWithinAQuarterAndFour) {
  const struct {
    float pitch, rate;
  } cases[] = {{60, 1.0f}, {48, 0.5f},  {72, 2.0f}, {24, 0.25f},
               {0, 0.25f}, {127, 4.0f}, {84, 4.0f}};
  for (const auto& c : cases) {
    DrumPool pool = drum_voice_pool();
    std::uint64_t kick = kNoKick;
    ASSERT_TRUE(trigger_drum(pool, c.pitch, 1.0f, 0.0f, "snare", 0, 44100.0f, kick));
    EXPECT_FLOAT_EQ(pool[0].rate, c.rate) << c.pitch;
  }
}

TEST(DrumHit, ADelayedHitWaitsItsFramesThenStartsAtTheFirstSampleTimesVelocityAndBusGain) {
  const DrumSamples samples = short_samples();
  DrumPool pool = drum_voice_pool();
  auto buses = identity_buses();
  const DrumConfig config;
  std::uint64_t kick = kNoKick;
  trigger_drum(pool, 60.0f, 0.8f, 0.5f, "kick", 1000, 44100.0f, kick);
  // Half a second at 44,100 Hz is 22,050 frames, added to the frame of the trigger. The kick frame
  // reported is the delayed start, not the moment of the trigger.
  EXPECT_EQ(pool[0].start, 1000u + 22050u);
  EXPECT_EQ(kick, 1000u + 22050u);
  for (std::uint64_t f = 1000; f < 23050; f += 1000)
    EXPECT_EQ(render_drums(pool, f, samples, config, buses), 0.0f);
  EXPECT_TRUE(pool[0].active);
  EXPECT_EQ(render_drums(pool, 23050, samples, config, buses), 0.5f * 0.8f * 0.316f);
  // A hat and an open hat share the hat bus.
  trigger_drum(pool, 60.0f, 1.0f, 0.0f, "hat", 30000, 44100.0f, kick);
  trigger_drum(pool, 60.0f, 1.0f, 0.0f, "hatOpen", 30000, 44100.0f, kick);
  // Hat hits leave the last kick frame alone.
  EXPECT_EQ(kick, 23050u);
  // The kick still sounds here and adds its second sample, 0.496. A voice moves on by render
  // calls, not by the frame number: it was rendered once, at 23050, so it stands at position 1
  // although 6,950 frames have passed.
  EXPECT_FLOAT_EQ(render_drums(pool, 30000, samples, config, buses),
                  0.7f * 0.0316f + 0.8f * 0.0316f + (0.5f - 0.004f) * 0.8f * 0.316f);
}

TEST(DrumHit, AVoiceAtRateOneSoundsForLengthMinusOneFrames) {
  const DrumSamples samples = short_samples();
  DrumPool pool = drum_voice_pool();
  auto buses = identity_buses();
  std::uint64_t kick = kNoKick;
  trigger_drum(pool, 60.0f, 1.0f, 0.0f, "snare", 0, 44100.0f, kick);
  int sounding = 0;
  for (std::uint64_t f = 0; f < 200; ++f) {
    render_drums(pool, f, samples, DrumConfig{}, buses);
    // The flag is read after the render, so a count of 99 for 100 samples means the call for frame
    // 99 already ends the voice.
    sounding += pool[0].active ? 1 : 0;
  }
  EXPECT_EQ(sounding, 99);
}

TEST(DrumHit, NineHitsReplaceVoiceZeroAndUnknownNamesChangeNothing) {
  DrumPool pool = drum_voice_pool();
  std::uint64_t kick = kNoKick;
  // Eight hits fill the pool, each with its own velocity, so a later check can tell which voice
  // was overwritten.
  for (int i = 0; i < 8; ++i) trigger_drum(pool, 60.0f, 0.1f * i, 0.0f, "hat", 0, 44100.0f, kick);
  const DrumPool before = pool;
  // Names must match exactly, including case and spaces. A refused hit must not claim a voice, so
  // the next valid hit still lands in voice 0.
  for (const char* name : {"clap", "Kick", "hatopen", "", "kick "}) {
    EXPECT_FALSE(trigger_drum(pool, 60.0f, 1.0f, 0.0f, name, 5, 44100.0f, kick)) << name;
  }
  EXPECT_EQ(kick, kNoKick);
  EXPECT_EQ(std::memcmp(&pool, &before, sizeof pool), 0);
  EXPECT_TRUE(trigger_drum(pool, 48.0f, 1.0f, 0.0f, "snare", 7, 44100.0f, kick));
  EXPECT_EQ(pool[0].sample_index, 1);
  EXPECT_EQ(pool[0].start, 7u);
  EXPECT_EQ(pool[0].rate, 0.5f);
  for (int i = 1; i < 8; ++i) EXPECT_FLOAT_EQ(pool[i].velocity, 0.1f * i);
  EXPECT_EQ(kick, kNoKick);
}

TEST(DrumBus, DriveBendsTheSignalOnlyWithBothAmountAndWet) {
  // At full wet an input of 0.5 becomes 0.75; at half wet the result lies midway between dry and
  // driven, 0.625. The negative row shows the curve is symmetric, and the last row passes
  // out-of-range settings that must be held to 0.99 and 1.
  const struct {
    float amount, wet, in, out;
  } cases[] = {{0.5f, 1.0f, 0.5f, 0.75f},  {0.5f, 0.0f, 0.5f, 0.5f},    {0.0f, 1.0f, 0.5f, 0.5f},
               {0.5f, 0.5f, 0.5f, 0.625f}, {0.5f, 1.0f, -0.5f, -0.75f}, {2.0f, 3.0f, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    DrumBusFx bus = drum_bus_identity();
    drum_bus_set(bus, {20.0f, 20000.0f, 1000.0f, 0.0f, c.amount, c.wet}, 44100.0f);
    EXPECT_LE(bus.dist_amount, 0.99f);
    EXPECT_LE(bus.dist_wet, 1.0f);
    // The filters of the set are not identity; measure the drive stage on identity sections.
    bus.hp = bus.lp = bus.peak = biquad_identity();
    EXPECT_FLOAT_EQ(drum_bus_process(bus, c.in), c.out) << c.amount << " " << c.wet;
  }
}

TEST(DrumBus, SettingsRedesignTheSectionsAndKeepTheirMemory) {
  DrumBusFx bus = drum_bus_identity();
  for (int i = 0; i < 10; ++i) drum_bus_process(bus, 1.0f);
  drum_bus_set(bus, {100.0f, 5000.0f, 800.0f, 6.0f, 0.0f, 0.0f}, 48000.0f);
  Biquad hp;
  biquad_set_highpass(hp, 100.0f, 48000.0f);
  // Equality is exact because the bus should design its section with the same function and
  // arguments as this reference.
  EXPECT_EQ(bus.hp.b0, hp.b0);
  EXPECT_EQ(bus.hp.a2, hp.a2);
  // A low-pass at 20 kHz on a 32 kHz device is held below half the rate and stays stable.
  drum_bus_set(bus, {20.0f, 20000.0f, 1000.0f, 0.0f, 0.0f, 0.0f}, 32000.0f);
  float peak = 0.0f;
  // A sign change on every frame is a tone at half the rate, 16 kHz here. An unstable section
  // would grow far past 100 within 20,000 frames.
  for (int i = 0; i < 20000; ++i)
    peak = std::fmax(peak, std::fabs(drum_bus_process(bus, i % 2 ? 1.0f : -1.0f)));
  EXPECT_LT(peak, 100.0f);
  drum_bus_clear_state(bus);
  EXPECT_EQ(bus.hp.z1 + bus.hp.z2 + bus.lp.z1 + bus.lp.z2 + bus.peak.z1 + bus.peak.z2, 0.0f);
}

// Each bus's input is what the sampler gives through identity buses with only that bus's hit
// sounding; the three shaped buses rendered together over blocks of several sizes must then be
// each bus's own drum_bus_process of its input, summed as hat + (snare + kick), to the bit.
TEST(DrumBus, TheThreeBusesTogetherGiveEachBusAloneSummedHatPlusSnarePlusKick) {
  DrumSamples samples;
  for (std::size_t k = 0; k < 4; ++k) {
    // The four lengths differ, 700 to 1,150 samples, so the voices end at different frames, some
    // of them inside a block.
    samples.buffers[k].resize(700 + 150 * k);
    for (std::size_t i = 0; i < samples.buffers[k].size(); ++i)
      samples.buffers[k][i] = std::sin(0.07f * static_cast<float>(i * (k + 1))) * 0.9f;
  }
  const float sr = 44100.0f;
  const struct {
    const char* name;
    float pitch, delay_sec;
  } hits[] = {{"kick", 55.0f, 0.0f}, {"snare", 62.0f, 0.003f}, {"hatOpen", 70.0f, 0.007f}};
  const DrumConfig config;
  constexpr std::size_t kFrames = 1500;
  float inputs[3][kFrames];
  // The hits are listed in bus order, so inputs[b] is what bus b receives, with velocity and bus
  // gain already applied.
  for (std::size_t b = 0; b < 3; ++b) {
    DrumPool pool = drum_voice_pool();
    auto buses = identity_buses();
    std::uint64_t kick = kNoKick;
    trigger_drum(pool, hits[b].pitch, 0.9f, hits[b].delay_sec, hits[b].name, 0, sr, kick);
    for (std::size_t f = 0; f < kFrames; ++f)
      inputs[b][f] = render_drums(pool, f, samples, config, buses);
  }
  std::array<DrumBusFx, 3> shaped = identity_buses();
  drum_bus_set(shaped[0], {40.0f, 9000.0f, 700.0f, 4.0f, 0.6f, 0.8f}, sr);
  drum_bus_set(shaped[1], {200.0f, 12000.0f, 2500.0f, -3.0f, 0.0f, 0.7f}, sr);
  drum_bus_set(shaped[2], {3000.0f, 16000.0f, 8000.0f, 6.0f, 0.9f, 1.0f}, sr);
  // Copied before anything is processed, so both sets start with the same filter memory.
  std::array<DrumBusFx, 3> alone = shaped;
  DrumPool pool = drum_voice_pool();
  std::uint64_t kick = kNoKick;
  for (const auto& h : hits) trigger_drum(pool, h.pitch, 0.9f, h.delay_sec, h.name, 0, sr, kick);
  // The uneven sizes make hits start and end at various places within a block. The sizes add up to
  // 853, so the list is used a second time and its fifth block is cut from 256 to 251 frames to
  // end at 1,500.
  const std::size_t sizes[] = {256, 3, 100, 37, 256, 1, 200};
  std::size_t f = 0;
  for (std::size_t round = 0; f < kFrames; ++round) {
    const std::size_t n = std::min(sizes[round % std::size(sizes)], kFrames - f);
    float out[256];
    render_drums_span(pool, f, n, samples, config, shaped, out);
    for (std::size_t i = 0; i < n; ++i, ++f) {
      const float k = drum_bus_process(alone[0], inputs[0][f]);
      const float s = drum_bus_process(alone[1], inputs[1][f]);
      const float h = drum_bus_process(alone[2], inputs[2][f]);
      // Float addition depends on grouping, so the sum must be formed in this order to match to
      // the bit.
      ASSERT_EQ(out[i], h + (s + k)) << "frame " << f;
    }
  }
  // The open hat ends last: it starts near frame 308 and reads 1,150 samples at a rate of about
  // 1.78, so it is done near frame 954.
  for (const DrumVoice& v : pool) EXPECT_FALSE(v.active);
}
