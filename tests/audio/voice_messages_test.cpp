// Voice messages through the running engine: what the worker counts, and a hit that reaches the
// device.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/engine.h"
#include "audio/stats.h"
#include "support/own_process.h"
#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

// Each test starts the engine, so each runs in a process of its own.
class VoiceMessages : public ::testing::Test {
 protected:
  // The engine on a device played by hand.
  void start_on_manual_device() {
    use_private_tmpdir();
    audio_output_select(virtual_audio_backend());
    virtual_audio_reset();
    VirtualDeviceSpec spec;
    spec.pace = VirtualPace::Manual;
    device_ = virtual_audio_add_device(spec);
    ASSERT_TRUE(start_engine().ok());
  }
  std::string device_;
};

EngineMessage named(EngineMessage m, const char* text) {
  m.text = text;
  return m;
}

}  // namespace

TEST_F(VoiceMessages, PadReleaseChangesAndEveryDrumHitCountButPadConfigsDoNot) {
  QS_IN_OWN_PROCESS();
  ASSERT_NO_FATAL_FAILURE(start_on_manual_device());
  const EngineStatsSnapshot before = engine_stats_snapshot(engine_stats());
  ASSERT_TRUE(post_engine_message(engine_message(MessageKind::PadReleaseSet, 0.5)).ok());
  ASSERT_TRUE(post_engine_message(engine_message(MessageKind::PadReleaseSet, 1.8)).ok());
  ASSERT_TRUE(
      post_engine_message(
          named(engine_message(MessageKind::PadConfigSet, 0.1, 1, 0.5, 0.8, 0.4, 20), "sine"))
          .ok());
  for (const char* name : {"clap", "Kick", "hatopen", "snare"}) {
    ASSERT_TRUE(
        post_engine_message(named(engine_message(MessageKind::DrumHit, 60, 1, 0), name)).ok());
  }
  ASSERT_TRUE(post_engine_message(engine_message(MessageKind::PadNote, 220, 1, 1, 0)).ok());
  ASSERT_TRUE(wait_until(
      [&] { return engine_stats().pad_notes_received.load() == before.pad_notes_received + 1; }));
  const EngineStatsSnapshot after = engine_stats_snapshot(engine_stats());
  EXPECT_EQ(after.pad_config_updates - before.pad_config_updates, 2u);
  EXPECT_EQ(after.drum_hits_received - before.drum_hits_received, 4u);
}

TEST_F(VoiceMessages, AKickPostedToTheRunningEngineIsPlayedOnTheDevice) {
  QS_IN_OWN_PROCESS();
  ASSERT_NO_FATAL_FAILURE(start_on_manual_device());
  // Let the worker reach its look-ahead, so the kick starts on a known later frame.
  ASSERT_TRUE(wait_until([] { return engine_stats().render_frame.load() >= 24000; }));
  ASSERT_TRUE(
      post_engine_message(named(engine_message(MessageKind::DrumHit, 60, 1, 0), "kick")).ok());
  ASSERT_TRUE(wait_until([] { return engine_stats().drum_hits_received.load() == 1; }));
  const std::uint64_t kick_frame = engine_stats().render_frame.load();
  // Play past the kick's start and 0.1 s into it, a period at a time, letting the worker refill
  // its look-ahead in between so that the device never runs dry.
  for (std::uint64_t played = 0; played < kick_frame + 4800; played += 480) {
    ASSERT_TRUE(virtual_audio_pump(device_, 1));
    ASSERT_TRUE(
        wait_until([&] { return engine_stats().render_frame.load() >= played + 480 + 24000; }));
  }
  const std::vector<float> played = virtual_audio_played(device_);
  ASSERT_GE(played.size(), 2 * (kick_frame + 4800));
  float before = 0.0f, after = 0.0f;
  for (std::size_t i = 0; i < 2 * kick_frame; ++i) before = std::fmax(before, std::fabs(played[i]));
  for (std::size_t i = 2 * kick_frame; i < 2 * (kick_frame + 4800); ++i) {
    after = std::fmax(after, std::fabs(played[i]));
  }
  EXPECT_LT(before, 1e-6f);
  EXPECT_GT(after, 0.02f);
}
