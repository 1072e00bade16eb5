/*
 * Sends engine messages to a voice stage, renders it, and checks both what its voice groups sound
 * like and what state it keeps. Stages built from made-up samples take messages through
 * voice_stage_handle at a given frame number, then give their output through voice_stage_frame as
 * that number rises. A message's delay in seconds becomes a start frame, so a voice can be
 * scheduled long before it sounds. The stages are separate objects, while published statistics go
 * to one set of counters for the process. The last test keeps two equal stages in step, one
 * rendered in blocks and one frame by frame.
 */
#include "audio/voice_stage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/stats.h"

namespace {

// Delays turn into frames at this rate: 0.01 s is 441 frames and 2 s is 88200.
constexpr float kSr = 44100.0f;

// Fills the sample buffers with a constant 0.5, so a sample voice that is playing cannot pass for
// a silent one because it happens to sit on a zero in its data.
VoiceStagePtr synthetic_stage() {
  DrumSamples drums;
  for (auto& b : drums.buffers) b.assign(20000, 0.5f);
  LayerSamples layers;
  for (auto& b : layers.bells) b.assign(20000, 0.5f);
  layers.choir.assign(20000, 0.5f);
  return voice_stage_from_samples(std::move(drums), std::move(layers));
}

// engine_message takes the numbers alone here, so the text that picks a drum or a waveform is put
// on afterwards, on a copy that is then returned.
EngineMessage with_text(EngineMessage m, const char* text) {
  m.text = text;
  return m;
}

}  // namespace

// Checks the real samples, not the synthetic ones. The exact length of the first drum buffer
// catches a decoder that drops or pads frames. The last kick frame has to be empty and not 0,
// because 0 is a frame on which a kick can really start.
TEST(VoiceStage, SetUpDecodesFourDrumAndFiveLayerSamples) {
  auto setup = voice_stage_new();
  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_EQ(setup->drum_samples, 4);
  EXPECT_EQ(setup->layer_samples, 5);
  EXPECT_EQ(setup->stage->drum_samples.buffers[0].size(), 66151u);
  EXPECT_FALSE(voice_stage_last_kick_frame(*setup->stage).has_value());
}

TEST(VoiceStage, EachNoteKindSoundsInItsOwnGroupOnly) {
  // Pairs a message with the one output field it may reach. The last number in these messages is
  // the delay, 0 here, so the voices start within the frames measured below.
  const struct {
    EngineMessage m;
    float VoiceFrame::*group;
  } cases[] = {
      {engine_message(MessageKind::BassNote, 110, 1, 1, 0), &VoiceFrame::bass},
      {with_text(engine_message(MessageKind::DrumHit, 60, 1, 0), "snare"), &VoiceFrame::drums},
      {engine_message(MessageKind::PadNote, 220, 1, 1, 0), &VoiceFrame::pad},
      {engine_message(MessageKind::LeadNote, 440, 1, 1, 0), &VoiceFrame::lead},
      {engine_message(MessageKind::SubBassNote, 55, 1, 1, 0), &VoiceFrame::sub_bass},
      {engine_message(MessageKind::BellNote, 440, 1, 0), &VoiceFrame::bell},
      {engine_message(MessageKind::PluckNote, 440, 1, 0), &VoiceFrame::pluck},
      {engine_message(MessageKind::ChoirNote, 262, 1, 0), &VoiceFrame::choir},
      {engine_message(MessageKind::SawLeadNote, 440, 1, 1, 0), &VoiceFrame::saw_lead},
      {engine_message(MessageKind::Crash, 1, 0), &VoiceFrame::crash},
  };
  float VoiceFrame::*all[] = {&VoiceFrame::bass,  &VoiceFrame::drums,    &VoiceFrame::pad,
                              &VoiceFrame::lead,  &VoiceFrame::sub_bass, &VoiceFrame::bell,
                              &VoiceFrame::pluck, &VoiceFrame::choir,    &VoiceFrame::saw_lead,
                              &VoiceFrame::crash};
  for (const auto& c : cases) {
    // A new stage for each case keeps a note from an earlier case out of the silence checks.
    auto stage = synthetic_stage();
    // The table is const, so the stage is handed a modifiable copy.
    EngineMessage m = c.m;
    ASSERT_TRUE(voice_stage_handle(*stage, m, 0, kSr));
    float energy[10] = {};
    for (std::uint64_t now = 0; now < 2000; ++now) {
      const VoiceFrame f = voice_stage_frame(*stage, now, kSr);
      // Absolute values are summed because the two halves of a waveform would otherwise cancel.
      // The silent groups are then compared with exactly 0, so even a tiny leak into another group
      // fails.
      for (int g = 0; g < 10; ++g) energy[g] += std::fabs(f.*all[g]);
    }
    for (int g = 0; g < 10; ++g) {
      if (all[g] == c.group)
        EXPECT_GT(energy[g], 0.0f) << static_cast<int>(m.kind);
      else
        EXPECT_EQ(energy[g], 0.0f) << static_cast<int>(m.kind) << " group " << g;
    }
  }
}

// A false return is how the stage says that a message is not for its voices, which leaves the
// caller free to pass it elsewhere.
TEST(VoiceStage, MasterAndRecordingKindsAreNotTaken) {
  auto stage = synthetic_stage();
  for (MessageKind k : {MessageKind::MasterInputGainSet, MessageKind::MasterEqSet,
                        MessageKind::SaturationSet, MessageKind::EffectsSet, MessageKind::Panic,
                        MessageKind::StartRecording, MessageKind::StopRecording}) {
    EngineMessage m = engine_message(k, 1, 1, 1);
    EXPECT_FALSE(voice_stage_handle(*stage, m, 0, kSr)) << static_cast<int>(k);
  }
}

TEST(VoiceStage, AConfigNamingAnotherWaveformAppliesFromTheNextFrameWithoutResettingPhases) {
  auto stage = synthetic_stage();
  // The gate is 5 s, or 220500 frames, so the note is still held, and still in its attack, when
  // the config arrives at frame 3000.
  EngineMessage note = engine_message(MessageKind::PadNote, 220, 1, 5, 0);
  voice_stage_handle(*stage, note, 0, kSr);
  std::uint64_t now = 0;
  for (; now < 3000; ++now) voice_stage_frame(*stage, now, kSr);
  // Taken by value, so these phases stay as they were before the config and before the next frame
  // advances them.
  const PadVoice before = stage->pad[0];
  EngineMessage config = with_text(
      engine_message(MessageKind::PadConfigSet, 0.0631, 1.5, 0.5, 0.85, 1.8, 30), "fatsquare");
  ASSERT_TRUE(voice_stage_handle(*stage, config, now, kSr));
  EXPECT_EQ(stage->pad_config.osc_code, OscCode::Square);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(stage->pad[0].phase[k], before.phase[k]);
  const float y = voice_stage_frame(*stage, now, kSr).pad;
  float sum = 0.0f;
  // Rebuilds the square wave by hand: an oscillator gives +1 in the first half of its cycle, below
  // pi, and -1 in the second. Three oscillators therefore sum to -3, -1, 1 or 3.
  for (int k = 0; k < 3; ++k) sum += before.phase[k] < 3.14159265f ? 1.0f : -1.0f;
  // The attack lasts 1.5 s and rises in a straight line: 3000 / 44100 / 1.5 is about 0.0454. If
  // the three oscillators agree, the expected output is 0.0454 times the gain of 0.0631, about
  // 0.00286.
  const float env = static_cast<float>(now) / kSr / 1.5f;
  EXPECT_NEAR(y, env * (sum * 0.33333334f) * 0.0631f, 1e-6f);
}

TEST(VoiceStage, PanicSilencesEverythingOnTheNextFrameAndKeepsSettings) {
  auto stage = synthetic_stage();
  // Six numbers for each of the three buses, in the order kick, snare, hat. The fifth of each six
  // is the dist_amount that is checked after the panic.
  EngineMessage fx = engine_message(MessageKind::DrumBusFxSet, 30, 12000, 900, 3, 0.3, 0.5,  //
                                    30, 12000, 900, 3, 0.3, 0.5, 30, 12000, 900, 3, 0.3, 0.5);
  voice_stage_handle(*stage, fx, 0, kSr);
  EngineMessage gains = engine_message(MessageKind::DrumConfigSet, 0.5, 0.2, 0.1);
  voice_stage_handle(*stage, gains, 0, kSr);
  EngineMessage bass_config = with_text(engine_message(MessageKind::BassConfigSet, 0.3, 0.01, 0.1,
                                                       0.5, 0.2, 200, 2, 0.01, 0.1, 0.3, 0.2),
                                        "sine");
  voice_stage_handle(*stage, bass_config, 0, kSr);
  // The delay of 0.01 s puts the start of this kick at frame 441, well inside the 1024 frames
  // rendered before the panic.
  EngineMessage kick = with_text(engine_message(MessageKind::DrumHit, 60, 1, 0.01), "kick");
  voice_stage_handle(*stage, kick, 0, kSr);
  for (MessageKind k : {MessageKind::BassNote, MessageKind::PadNote, MessageKind::LeadNote,
                        MessageKind::SubBassNote, MessageKind::SawLeadNote}) {
    EngineMessage m = engine_message(k, 220, 1, 1, 0);
    voice_stage_handle(*stage, m, 0, kSr);
  }
  for (MessageKind k : {MessageKind::BellNote, MessageKind::PluckNote, MessageKind::ChoirNote}) {
    EngineMessage m = engine_message(k, 220, 1, 0);
    voice_stage_handle(*stage, m, 0, kSr);
  }
  EngineMessage crash = engine_message(MessageKind::Crash, 1, 0);
  voice_stage_handle(*stage, crash, 0, kSr);
  for (std::uint64_t now = 0; now < 1024; ++now) voice_stage_frame(*stage, now, kSr);
  const DrumBusFx bus_before = stage->buses[0];
  // Without this the test could pass for nothing: a filter memory other than zero proves that the
  // kick has gone through its bus before the panic.
  ASSERT_NE(stage->buses[0].hp.z1, 0.0f);

  voice_stage_panic(*stage);
  // This is the very next frame after the last one rendered, so a fade-out would fail the check
  // for exact zero.
  const VoiceFrame f = voice_stage_frame(*stage, 1024, kSr);
  EXPECT_EQ(f.bass + f.drums + f.pad + f.lead + f.sub_bass + f.bell + f.pluck + f.choir +
                f.saw_lead + f.crash,
            0.0f);
  // A panic clears sound, not settings: the filter coefficients, the drive, the gains and the
  // waveform must come through unchanged.
  EXPECT_EQ(stage->buses[0].hp.b0, bus_before.hp.b0);
  EXPECT_EQ(stage->buses[0].peak.a1, bus_before.peak.a1);
  EXPECT_EQ(stage->buses[0].dist_amount, 0.3f);
  EXPECT_EQ(stage->drum_config.kick_gain, 0.5f);
  EXPECT_EQ(stage->bass_config.osc_code, OscCode::Sine);
  // The start frame of the last kick also outlives the panic. It is the scheduled frame, 0 + 0.01
  // * 44100 = 441, not the frame at which the message was handled.
  EXPECT_EQ(voice_stage_last_kick_frame(*stage), std::optional<std::uint64_t>(441));
  // The next kick sounds through the kept bus settings.
  voice_stage_handle(*stage, kick, 2000, kSr);
  float energy = 0.0f;
  // Handled at frame 2000 with the same delay, the kick starts at 2441, which leaves 559 frames of
  // this window for it to be heard.
  for (std::uint64_t now = 2000; now < 3000; ++now)
    energy += std::fabs(voice_stage_frame(*stage, now, kSr).drums);
  EXPECT_GT(energy, 0.0f);
}

// Filter coefficients hold for one sample rate: a filter set to 900 Hz at 44100 would sit near 980
// Hz at 48000. The buses therefore drop back to passing sound unchanged until new settings arrive,
// while a note in progress carries on.
TEST(VoiceStage, ANewSampleRateReturnsTheBusesToPassThroughAndKeepsTheVoices) {
  auto stage = synthetic_stage();
  EngineMessage fx = engine_message(MessageKind::DrumBusFxSet, 30, 12000, 900, 3, 0.3, 0.5,  //
                                    30, 12000, 900, 3, 0.3, 0.5, 30, 12000, 900, 3, 0.3, 0.5);
  voice_stage_handle(*stage, fx, 0, kSr);
  EngineMessage note = engine_message(MessageKind::BassNote, 110, 1, 1, 0);
  voice_stage_handle(*stage, note, 0, kSr);
  voice_stage_rate_changed(*stage, 48000.0f);
  for (const DrumBusFx& b : stage->buses) {
    // A biquad whose b0 is 1 and whose other coefficients are 0 returns its input as it is. One
    // coefficient of each filter is sampled here.
    EXPECT_EQ(b.hp.b0, 1.0f);
    EXPECT_EQ(b.lp.a1, 0.0f);
    EXPECT_EQ(b.dist_amount, 0.0f);
    EXPECT_EQ(b.dist_wet, 0.0f);
  }
  EXPECT_TRUE(stage->bass[0].active);
}

TEST(VoiceStage, PublishedActiveCountsIncludeScheduledVoices) {
  auto stage = synthetic_stage();
  // The bass and hat messages carry a delay of 2 s and no frame is rendered, so those voices are
  // counted while still waiting to start. The pads and the lead have no delay.
  const struct {
    EngineMessage m;
    int times;
  } notes[] = {{engine_message(MessageKind::BassNote, 110, 1, 1, 2), 3},
               {with_text(engine_message(MessageKind::DrumHit, 60, 1, 2), "hat"), 2},
               {engine_message(MessageKind::PadNote, 220, 1, 1, 0), 5},
               {engine_message(MessageKind::LeadNote, 440, 1, 1, 0), 1}};
  for (const auto& n : notes) {
    for (int i = 0; i < n.times; ++i) {
      EngineMessage m = n.m;
      voice_stage_handle(*stage, m, 0, kSr);
    }
  }
  // The counts reach the shared statistics through this call, so it has to come before the
  // snapshot.
  voice_stage_publish_stats(*stage);
  const EngineStatsSnapshot s = engine_stats_snapshot(engine_stats());
  EXPECT_EQ(s.bass_active_voices, 3u);
  EXPECT_EQ(s.drum_active_voices, 2u);
  EXPECT_EQ(s.pad_active_voices, 5u);
  EXPECT_EQ(s.lead_active_voices, 1u);
}

// Hits and notes that start, release and end inside blocks (short samples and gates, slots taken
// over), driven buses, then the same stage rendered in blocks of several sizes and frame by
// frame: every group must agree to the bit, since a block does exactly the frames' arithmetic.
TEST(VoiceStage, ABlockRendersEveryGroupExactlyAsItsFramesOneByOne) {
  auto varied_stage = [] {
    DrumSamples drums;
    for (std::size_t k = 0; k < 4; ++k) {
      // Lengths of 300, 470, 640 and 810 frames are not multiples of the block sizes, so samples
      // run out in the middle of a block. The contents differ per buffer, so reading the wrong one
      // shows up.
      drums.buffers[k].resize(300 + 170 * k);
      for (std::size_t i = 0; i < drums.buffers[k].size(); ++i)
        drums.buffers[k][i] = std::sin(0.05f * static_cast<float>(i * (k + 1))) * 0.8f;
    }
    LayerSamples layers;
    for (std::size_t k = 0; k < 4; ++k) {
      layers.bells[k].resize(500 + 90 * k);
      for (std::size_t i = 0; i < layers.bells[k].size(); ++i)
        layers.bells[k][i] = std::cos(0.03f * static_cast<float>(i * (k + 2)));
    }
    layers.choir.resize(900);
    for (std::size_t i = 0; i < layers.choir.size(); ++i)
      layers.choir[i] = std::sin(0.011f * static_cast<float>(i));
    return voice_stage_from_samples(std::move(drums), std::move(layers));
  };
  auto blocks = varied_stage();
  auto frames = varied_stage();
  // Gives both stages the same message at the same frame. The two separate copies keep one stage's
  // handling from changing what the other receives.
  auto post = [&](EngineMessage m, std::uint64_t now) {
    EngineMessage copy = m;
    voice_stage_handle(*blocks, m, now, kSr);
    voice_stage_handle(*frames, copy, now, kSr);
  };
  // Drive on the kick and hat buses, off on the snare bus.
  post(engine_message(MessageKind::DrumBusFxSet, 40, 9000, 700, 4, 0.6, 0.8,  //
                      200, 12000, 2500, -3, 0.0, 0.7, 3000, 16000, 8000, 6, 0.9, 1),
       0);
  const char* names[] = {"kick", "snare", "hat", "hatOpen"};
  // Holds the groups that get notes in the loop below. Bass, pad and lead notes are not posted in
  // this test.
  float VoiceFrame::*groups[] = {&VoiceFrame::drums, &VoiceFrame::sub_bass, &VoiceFrame::bell,
                                 &VoiceFrame::pluck, &VoiceFrame::choir,    &VoiceFrame::saw_lead,
                                 &VoiceFrame::crash};
  // The blocks add up to 1362 frames and the list is run through three times, 4086 frames in all.
  // Sizes such as 1 and 37 move the block edges to uneven places. No size may exceed kMaxSpan, the
  // length of the output array.
  const std::size_t sizes[] = {256, 1, 100, 256, 37, 256, 256, 200};
  std::uint64_t now = 0;
  for (int round = 0; round < 24; ++round) {
    for (int k = 0; k < 3; ++k) {
      const double freq = 60.0 + 97.0 * ((round * 3 + k) % 23);
      // Gates run from 0 to 0.0195 s, about 860 frames, so some notes are released as they start
      // and others several blocks later.
      const double gate = 0.0005 * ((round * 37 + k * 11) % 40);
      // Delays run from 0 to 0.0056 s, about 247 frames. A note can start on the first frame of a
      // 256-frame block, inside it, or, after a short block, in a later one.
      const double delay = 0.0007 * ((round + k * 3) % 9);
      post(with_text(engine_message(MessageKind::DrumHit, 48 + 7 * k, 0.9, delay),
                     names[(round + k) % 4]),
           now);
      post(engine_message(MessageKind::SubBassNote, freq, 0.8, gate, delay), now);
      post(engine_message(MessageKind::SawLeadNote, freq * 2, 0.8, gate, delay), now);
      post(engine_message(MessageKind::BellNote, freq * 3, 0.7, delay), now);
      post(engine_message(MessageKind::ChoirNote, freq * 2, 0.7, delay), now);
      post(engine_message(MessageKind::PluckNote, freq * 4, 0.6, delay), now);
      // Rounds whose remainder by 5 is 0, 1 or 2 add one crash; the other rounds add none.
      if (round % 5 == k) post(engine_message(MessageKind::Crash, 0.6, delay), now);
    }
    const std::size_t n = sizes[round % std::size(sizes)];
    VoiceFrame out[kMaxSpan];
    voice_stage_render(*blocks, now, n, kSr, out);
    for (std::size_t i = 0; i < n; ++i) {
      const VoiceFrame f = voice_stage_frame(*frames, now + i, kSr);
      // Compared without a tolerance and stopped at the first difference, since later frames would
      // merely repeat an error carried along in the voice state.
      for (auto g : groups) ASSERT_EQ(out[i].*g, f.*g) << "frame " << now + i;
    }
    now += n;
  }
  // Filter memory and active flags can differ before the output does, so the state left behind is
  // compared too.
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(blocks->buses[b].peak.z1, frames->buses[b].peak.z1);
    EXPECT_EQ(blocks->buses[b].peak.z2, frames->buses[b].peak.z2);
  }
  for (std::size_t i = 0; i < kDrumVoices; ++i)
    EXPECT_EQ(blocks->drums[i].active, frames->drums[i].active);
}
