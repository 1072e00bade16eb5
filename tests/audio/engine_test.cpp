// Engine start and posting, against the virtual output. Every test runs in a process of its own.
#include "audio/engine.h"

#include <gtest/gtest.h>

#include "audio/engine_log.h"
#include "audio/stats.h"
#include "support/own_process.h"
#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_tmpdir();
    audio_output_select(virtual_audio_backend());
    virtual_audio_reset();
  }
  static std::string add_device(VirtualDeviceSpec spec = {}) { return virtual_audio_add_device(spec); }
};

EngineMessage drum_hit(const std::string& sample) {
  EngineMessage m = engine_message(MessageKind::DrumHit, 60.0f, 1.0f, 0.0f);
  m.text = sample;
  return m;
}

}  // namespace

TEST_F(EngineStart, PostBeforeAnyStartIsRefusedAsNotStarted) {
  QS_IN_OWN_PROCESS();
  Status s = post_engine_message(drum_hit(std::string(64, 'k')));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Audio engine not started");
}

TEST_F(EngineStart, WithoutADeviceStartFailsAndASecondStartTriesAgainLeavingNoThreadBehind) {
  QS_IN_OWN_PROCESS();
  Result<std::string> first = start_engine();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "No default output device available");
  EXPECT_EQ(post_engine_message(drum_hit("kick")).error(), "Audio engine not running");

  Result<std::string> second = start_engine();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "No default output device available");
  EXPECT_TRUE(wait_until([] { return count_threads_named("synth-device-watchdog") == 0; },
                         std::chrono::milliseconds(1500)));
  EXPECT_EQ(count_threads_named("synth-audio-worker"), 0);

  add_device();
  Result<std::string> third = start_engine();
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(third.value(),
            "Native audio engine started on 'Speakers_A' via Virtual/SHARED (sample rate: 48000Hz, "
            "channels: 2, format: F32, buffer: device default) (drum samples loaded: 4, bass voices: 8, "
            "pad voices: 32, lead voices: 16, layer samples: 5)");
  // A stream thread carries its creator's name until it names itself.
  EXPECT_TRUE(wait_until([] { return count_threads_named("synth-audio-worker") == 1; }));
}

TEST_F(EngineStart, ASecondStartAnswersAlreadyRunningAndCreatesNothing) {
  QS_IN_OWN_PROCESS();
  const std::string id = add_device();
  ASSERT_TRUE(start_engine().ok());
  // The output's stream thread starts under the worker's name and then takes its own: count
  // once it has, or the count races with the rename.
  ASSERT_TRUE(wait_until([] { return count_threads_named("virtual-audio") == 1; }));
  const int threads = count_threads_named("synth-");
  Result<std::string> again = start_engine();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), "Audio engine already running");
  EXPECT_EQ(count_threads_named("synth-"), threads);
  EXPECT_EQ(virtual_audio_open_streams(id), 1);
  EXPECT_TRUE(post_engine_message(engine_message(MessageKind::Panic)).ok());
}

TEST_F(EngineStart, ASetUpSlowerThanFiveSecondsTimesOutAndTheLateWorkerEndsWithoutRendering) {
  QS_IN_OWN_PROCESS();
  VirtualDeviceSpec slow;
  slow.config_delay = std::chrono::milliseconds(5300);
  const std::string id = add_device(slow);
  Result<std::string> r = start_engine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Audio engine setup timed out (5 seconds)");
  EXPECT_EQ(post_engine_message(engine_message(MessageKind::Panic)).error(), "Audio engine not running");
  // The late worker opens its output, finds nobody listening and closes it again.
  EXPECT_TRUE(wait_until([] { return count_threads_named("synth-audio-worker") == 0; },
                         std::chrono::seconds(15)));
  EXPECT_EQ(virtual_audio_open_streams(id), 0);
  EXPECT_EQ(engine_stats().render_frame.load(), 0u);
  EXPECT_TRUE(wait_until([] { return count_threads_named("synth-device-watchdog") == 0; },
                         std::chrono::milliseconds(1500)));
}

TEST_F(EngineStart, AStalledWorkerFillsTheQueueAndTheNextPostIsDroppedAndCounted) {
  QS_IN_OWN_PROCESS();
  VirtualDeviceSpec a;
  const std::string id_a = add_device(a);
  VirtualDeviceSpec b;
  b.name = "Headphones_B";
  b.config_delay = std::chrono::milliseconds(4000);
  const std::string id_b = add_device(b);
  ASSERT_TRUE(start_engine().ok());

  // A device change whose new device answers late keeps the worker busy in its rebuild.
  virtual_audio_set_default(id_b);
  ASSERT_TRUE(wait_until([&] { return virtual_audio_config_requests(id_b) == 1; }, std::chrono::seconds(10)));
  for (int i = 0; i < 8192; ++i) {
    ASSERT_TRUE(post_engine_message(drum_hit("kick")).ok()) << i;
  }
  Status full = post_engine_message(drum_hit("snare"));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "Audio message channel full (worker stalled?); message dropped");
  EXPECT_EQ(engine_stats().channel_full_drops.load(), 1u);
  // Once the rebuild is over every accepted message is taken.
  EXPECT_TRUE(wait_until([] { return engine_stats().drum_hits_received.load() == 8192; },
                         std::chrono::seconds(10)));
}

TEST_F(EngineStart, FailedPostsReleaseTheirTextExactlyOnce) {
  QS_IN_OWN_PROCESS();
  // Under AddressSanitizer a double release or a leak of the text fails this test.
  for (int i = 0; i < 3; ++i) (void)post_engine_message(drum_hit(std::string(64, 'x')));
  (void)start_engine();
  Status s = post_engine_message(drum_hit(std::string(64, 'y')));
  EXPECT_EQ(s.error(), "Audio engine not running");
}
