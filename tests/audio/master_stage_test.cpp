/*
 * Checks the whole master stage by feeding it messages and voice frames and comparing the samples
 * that come out. A small driver keeps the stage, its sample rate and the running frame number
 * together, so settings, kicks and test signals share one clock. Many tests run a second stage
 * beside the first and compare the two, which works only while both have the same frame number and
 * rate. Output trails input by the limiter's 96 frames, hence the offsets in the expected
 * positions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/stages.h"
#include "audio/visualizer.h"
#include "support/reservation.h"
#include "support/test_env.h"

namespace {

// Drives a stage like the worker: messages between blocks, begin_block, then 256 frames.
struct Driver {
  MasterStagePtr stage;
  // Passed to the stage on every call, so a test that changes the stage's rate must change this
  // too.
  float sr;
  std::uint64_t now = 0;
  std::optional<std::uint64_t> kick;

  explicit Driver(float rate) : stage(master_stage_new(rate)), sr(rate) {}

  bool send(EngineMessage m) { return master_stage_handle(*stage, m, now, sr); }

  // Renders whole blocks covering `frames` frames; `voice` gives each frame's groups.
  template <class F>
  std::vector<float> blocks(std::uint64_t frames, F voice) {
    std::vector<float> out;
    // Rounds up to whole blocks, so the result can be longer than asked: 9,000 frames give 36
    // blocks, or 9,216 samples.
    for (std::uint64_t b = 0; b < frames; b += 256) {
      master_stage_begin_block(*stage, sr);
      for (int i = 0; i < 256; ++i, ++now)
        out.push_back(master_stage_frame(*stage, voice(now), kick, now, sr));
    }
    return out;
  }
  std::vector<float> silence(std::uint64_t frames) {
    return blocks(frames, [](std::uint64_t) { return VoiceFrame{}; });
  }
};

VoiceFrame lead(float v) {
  VoiceFrame f;
  f.lead = v;
  return f;
}

EngineMessage effects(float reverb_wet, float delay_wet, float chorus_wet) {
  return engine_message(MessageKind::EffectsSet, reverb_wet, 0.8f, delay_wet, 0.6f, chorus_wet,
                        1.0f, 2.0f);
}

// A test signal with some body: quiet enough to stay clear of the limiter.
float tone(std::uint64_t n) {
  return 0.3f * std::sin(0.02f * static_cast<float>(n));
}

}  // namespace

TEST(MasterStage, TakesOnlyMasterEffectsAndRecordingMessages) {
  Driver d(48000.0f);
  for (std::uint32_t k = 0; k < kMessageKindCount; ++k) {
    const auto kind = static_cast<MessageKind>(k);
    EngineMessage m;
    m.kind = kind;
    m.count = 7;
    // Every kind gets the same harmless payload, so the answer depends on the kind alone. Starting
    // a recording also needs a path.
    for (float& v : m.v) v = 0.5f;
    if (kind == MessageKind::StartRecording) m.text = make_test_dir("stage") + "/x.wav";
    const bool mine = kind == MessageKind::MasterInputGainSet || kind == MessageKind::MasterEqSet ||
                      kind == MessageKind::SaturationSet || kind == MessageKind::EffectsSet ||
                      kind == MessageKind::StartRecording || kind == MessageKind::StopRecording;
    EXPECT_EQ(d.send(std::move(m)), mine) << k;
  }
}

TEST(MasterStage, TheDuckFollowsTheLatestKickThroughTheChain) {
  Driver d(48000.0f);
  d.kick = 1000;
  VoiceFrame f;
  // Small enough that compressor and limiter stay at unity, which leaves the duck as the only
  // thing changing the level.
  f.bass = 1e-4f;
  const std::vector<float> y = d.blocks(9000, [&](std::uint64_t) { return f; });
  // Frame 999 is the last before the kick. The bass then drops to 0.45, is halfway back at 0.725
  // after 3,720 frames and is at full level after 7,440.
  EXPECT_EQ(y[999 + 96], 0.4f * 1e-4f);
  EXPECT_EQ(y[1000 + 96], 0.4f * (0.45f * 1e-4f));
  EXPECT_EQ(y[1000 + 3720 + 96], 0.4f * (0.725f * 1e-4f));
  EXPECT_EQ(y[1000 + 7440 + 96], 0.4f * 1e-4f);
}

TEST(MasterStage, PanicStopsEveryTailAtOnceAndKeepsTheEffectsDryUntilTheNextSetting) {
  Driver d(48000.0f);
  ASSERT_TRUE(d.send(effects(0.8f, 0.8f, 0.5f)));
  ASSERT_TRUE(d.send(engine_message(MessageKind::MasterInputGainSet, 0.5f)));
  // A single full-scale impulse loads the delay and reverb lines, so there are tails for the panic
  // to stop.
  d.blocks(256, [](std::uint64_t n) { return lead(n == 0 ? 1.0f : 0.0f); });
  master_stage_panic(*d.stage, d.sr);
  const std::vector<float> after = d.silence(40000);
  for (std::size_t n = 96; n < after.size(); ++n) ASSERT_EQ(after[n], 0.0f) << n;

  // Dry now: a fresh stage with the same input gain gives the same output for the same signal.
  Driver fresh(48000.0f);
  fresh.send(engine_message(MessageKind::MasterInputGainSet, 0.5f));
  // Brings the second stage to the same frame number: 40,000 frames of silence were rounded up to
  // 157 blocks, or 40,192, after the first block of 256. The tone is a function of the frame
  // number, so without this the signals would differ.
  fresh.silence(256 + 40192);
  const auto sig = [](std::uint64_t n) { return lead(tone(n)); };
  const std::vector<float> a = d.blocks(4096, sig), b = fresh.blocks(4096, sig);
  for (std::size_t n = 200; n < a.size(); ++n) ASSERT_NEAR(a[n], b[n], 1e-6f) << n;

  // The next setting brings the effects back.
  d.send(effects(0.8f, 0.8f, 0.5f));
  // The comparison stage gets the same message with all wet levels at zero, so the difference
  // measured below comes from the effects.
  fresh.send(effects(0.0f, 0.0f, 0.0f));
  const std::vector<float> c = d.blocks(4096, sig), e = fresh.blocks(4096, sig);
  float diff = 0.0f;
  for (std::size_t n = 0; n < c.size(); ++n) diff = std::max(diff, std::fabs(c[n] - e[n]));
  EXPECT_GT(diff, 0.01f);
}

TEST(MasterStage, ARateRebuildReturnsGainEqSaturationAndEffectsToTheirDefaults) {
  Driver d(48000.0f);
  d.send(engine_message(MessageKind::MasterInputGainSet, 3.0f));
  d.send(engine_message(MessageKind::MasterEqSet, 100.0f, 9.0f, 1000.0f, -6.0f, 8000.0f, 4.0f));
  d.send(engine_message(MessageKind::SaturationSet, 0.8f, 1.0f));
  d.send(effects(0.7f, 0.7f, 0.7f));
  const auto sig = [](std::uint64_t n) { return lead(tone(n)); };
  d.blocks(30000, sig);
  master_stage_rate_changed(*d.stage, 44100.0f);
  d.sr = 44100.0f;

  Driver fresh(44100.0f);
  // Lines up the frame numbers so that both stages hear the same tone. Exact equality then shows
  // that nothing of the old settings, filter memories or tails survived the rate change.
  fresh.now = d.now;
  const std::vector<float> a = d.blocks(30000, sig), b = fresh.blocks(30000, sig);
  for (std::size_t n = 0; n < a.size(); ++n) ASSERT_EQ(a[n], b[n]) << n;
}

TEST(MasterStage, TheSnapshotWaveHoldsTheLimiterOutput) {
  // The snapshot is the process's: an earlier test's stage may have published one already.
  const AudioData earlier = audio_data_snapshot();
  Driver d(48000.0f);
  std::vector<float> y = d.blocks(768, [](std::uint64_t n) { return lead(tone(n)); });
  ASSERT_EQ(audio_data_snapshot().wave, earlier.wave);  // no analysis before frame 959
  master_stage_begin_block(*d.stage, d.sr);
  // Continues the open block by 192 frames to reach frame 959, which completes the first analysis.
  for (; d.now < 960; ++d.now)
    y.push_back(master_stage_frame(*d.stage, lead(tone(d.now)), d.kick, d.now, d.sr));
  const AudioData snap = audio_data_snapshot();
  // The wave is the latest 256 output samples, oldest first: 704 to 959.
  for (int k = 0; k < 256; ++k) ASSERT_EQ(snap.wave[k], y[704 + k]) << k;
  EXPECT_NE(snap.wave[0], 0.0f);
}

TEST(MasterStage, ACaptureKeepsGoingAcrossARebuildAndCarriesTheRateInForceAtItsEnd) {
  const std::string path = make_test_dir("stage") + "/across.wav";
  Driver d(48000.0f);
  EngineMessage start = engine_message(MessageKind::StartRecording, 1.0f);
  start.text = path;
  start.recording = reserve_recording(path);
  ASSERT_TRUE(d.send(std::move(start)));
  d.silence(10240);
  master_stage_rate_changed(*d.stage, 44100.0f);
  d.sr = 44100.0f;
  // The capture's length was fixed at 48,000 frames when it started at 48 kHz, and the new rate
  // does not shorten it. The extra 256 frames carry the render past its end.
  d.silence(48000 - 10240 + 256);

  std::vector<unsigned char> b;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream f(path, std::ios::binary);
    b.assign(std::istreambuf_iterator<char>(f), {});
    // The file is finished outside the render calls, so the test polls. 192,044 bytes are a
    // 44-byte header and 48,000 frames of 4 bytes. Byte 4 begins the RIFF size, 192,036, whose low
    // byte is 0x24, so a nonzero value shows the header has been filled in.
    if (b.size() == 192044 && b[4] != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(b.size(), 192044u);
  // The WAV sample rate field starts at byte 24, low byte first.
  EXPECT_EQ(b[24] | b[25] << 8 | b[26] << 16, 44100);
}

TEST(MasterStage, BlocksOfAnyLengthRenderExactlyWhatSingleFramesRender) {
  // At 8 kHz the short allpass is shorter than a block, at 1 kHz every line; 100 and 7 frames
  // leave partial runs everywhere.
  for (const float sr : {1000.0f, 8000.0f, 44100.0f, 48000.0f}) {
    Driver frames(sr), blocks(sr);
    std::vector<EngineMessage> settings = {
        engine_message(MessageKind::EffectsSet, 0.6f, 0.9f, 0.5f, 0.7f, 0.6f, 3.0f, 4.0f),
        engine_message(MessageKind::MasterEqSet, 120.0f, 6.0f, 1000.0f, -4.0f, 3000.0f, 5.0f),
        engine_message(MessageKind::SaturationSet, 0.6f, 0.7f),
        engine_message(MessageKind::MasterInputGainSet, 3.5f)};
    for (EngineMessage& m : settings) {
      // Sending consumes the message, so the second stage needs its own copy.
      EngineMessage copy = m;
      ASSERT_TRUE(frames.send(std::move(m)));
      ASSERT_TRUE(blocks.send(std::move(copy)));
    }
    frames.kick = blocks.kick = 3000;
    const auto voice = [](std::uint64_t n) {
      VoiceFrame f =
          lead(tone(n) * (n % 5000 < 2500 ? 1.0f : 4.0f));  // loud spells hit the limiter
      f.bass = 0.5f * std::sin(0.003f * static_cast<float>(n));
      return f;
    };
    const std::vector<float> want = frames.blocks(20000, voice);
    std::vector<float> got;
    // The five lengths add up to 620, so block borders keep shifting against the 256-frame blocks
    // of the reference.
    const std::size_t lengths[] = {256, 100, 7, 1, 256};
    for (std::size_t k = 0; blocks.now < want.size(); ++k) {
      // Trims the last block to what the reference rendered: of 20,224 frames, 32 rounds cover
      // 19,840 and the final block is cut to 20.
      const std::size_t n = std::min<std::size_t>(lengths[k % 5], want.size() - blocks.now);
      std::vector<VoiceFrame> in;
      for (std::size_t i = 0; i < n; ++i) in.push_back(voice(blocks.now + i));
      std::vector<float> out(n);
      master_stage_begin_block(*blocks.stage, sr);
      master_stage_render(*blocks.stage, in.data(), n, blocks.kick, blocks.now, sr, out.data());
      got.insert(got.end(), out.begin(), out.end());
      blocks.now += n;
    }
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t n = 0; n < want.size(); ++n)
      ASSERT_EQ(got[n], want[n]) << sr << " Hz, frame " << n;
  }
}
