// The worker loop against a virtual device whose stream the test pumps period by period.
#include "audio/worker.h"

#include <gtest/gtest.h>

#include "audio/engine.h"
#include "audio/engine_log.h"
#include "audio/stats.h"
#include "support/own_process.h"
#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

std::uint64_t render_frame() { return engine_stats().render_frame.load(); }
std::uint64_t rebuilds() { return engine_stats().device_rebuilds.load(); }
std::string log_text() { return read_file(engine_log_path()); }

// Waits until the worker has stopped rendering (the look-ahead is reached) and returns `now`.
// The window outlasts the worker's 100 ms pause after a rebuild that found no device.
std::uint64_t settled_render_frame() {
  std::uint64_t last = render_frame();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::uint64_t cur = render_frame();
    if (cur == last && cur > 0) return cur;
    last = cur;
  }
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_tmpdir();
    audio_output_select(virtual_audio_backend());
    virtual_audio_reset();
  }
  std::string add_manual(const std::string& name, std::uint32_t rate = 48000) {
    VirtualDeviceSpec spec;
    spec.name = name;
    spec.sample_rate = rate;
    spec.pace = VirtualPace::Manual;
    return virtual_audio_add_device(spec);
  }
};

}  // namespace

TEST(SampleRate, OnlyMoreThanHalfAHertzCountsAsAChange) {
  EXPECT_FALSE(sample_rate_differs(48000.0f, 48000.0f));
  EXPECT_FALSE(sample_rate_differs(44100.0f, 44100.4f));
  EXPECT_FALSE(sample_rate_differs(44100.4f, 44100.0f));
  EXPECT_TRUE(sample_rate_differs(44100.0f, 44100.6f));
  EXPECT_TRUE(sample_rate_differs(48000.0f, 44100.0f));
}

TEST_F(Worker, AFreshWorkerFillsTheLookAheadThenRendersOnlyWhatTheOutputTook) {
  QS_IN_OWN_PROCESS();
  const std::string a = add_manual("Speakers_A");
  ASSERT_TRUE(start_engine().ok());
  EXPECT_EQ(settled_render_frame(), 24064u);  // the first multiple of 256 at or past 24,000
  ASSERT_TRUE(virtual_audio_pump(a, 1));       // 480 frames taken: fill 23,584
  EXPECT_TRUE(wait_until([] { return render_frame() == 24576u; }, std::chrono::seconds(10)));
  EXPECT_EQ(settled_render_frame(), 24576u);
  std::uint64_t consumed = 480;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(virtual_audio_pump(a, 3));
    consumed += 3 * 480;
    // The worker catches up with what was taken, and goes no further than one block past it.
    ASSERT_TRUE(wait_until([&] { return render_frame() >= consumed + 24000u; }, std::chrono::seconds(10)));
    const std::uint64_t now = settled_render_frame();
    EXPECT_EQ(now % 256, 0u);
    EXPECT_LE(now - consumed, 24255u);
  }
  // Nothing was sent, so every frame played is silence.
  for (float s : virtual_audio_played(a)) ASSERT_EQ(s, 0.0f);
}

TEST_F(Worker, ADeviceChangeAtTheSameRateKeepsTheRenderPositionAndRebuildsOnce) {
  QS_IN_OWN_PROCESS();
  add_manual("Speakers_A");
  const std::string b = add_manual("Headphones_B");
  ASSERT_TRUE(start_engine().ok());
  const std::uint64_t before = settled_render_frame();
  virtual_audio_set_default(b);
  ASSERT_TRUE(wait_until([] { return rebuilds() == 1; }, std::chrono::seconds(10)));
  const std::string log = log_text();
  const auto change = log.find("device change detected, rebuilding stream");
  const auto started = log.find("Native audio engine started on 'Headphones_B' via Virtual/SHARED");
  const auto rebuilt = log.find("stream rebuilt: 'Speakers_A' \xE2\x86\x92 'Headphones_B'");
  ASSERT_NE(change, std::string::npos);
  ASSERT_NE(started, std::string::npos);
  ASSERT_NE(rebuilt, std::string::npos);
  EXPECT_LT(change, started);
  EXPECT_LT(started, rebuilt);
  EXPECT_EQ(log.find("sample rate changed"), std::string::npos);
  // The old ring's frames are lost; rendering goes on from the same position.
  EXPECT_EQ(settled_render_frame(), before + 24064u);
  EXPECT_EQ(virtual_audio_open_streams(b), 1);
}

TEST_F(Worker, ADeviceChangeToAnotherRateLogsTheRateLine) {
  QS_IN_OWN_PROCESS();
  add_manual("Speakers_A", 48000);
  const std::string b = add_manual("Headphones_B", 44100);
  ASSERT_TRUE(start_engine().ok());
  virtual_audio_set_default(b);
  ASSERT_TRUE(wait_until([] { return rebuilds() == 1; }, std::chrono::seconds(10)));
  EXPECT_NE(log_text().find("sample rate changed: 48000Hz \xE2\x86\x92 44100Hz; rebuilding SR-dependent state"),
            std::string::npos);
}

TEST_F(Worker, ANoticeWhileNoDeviceExistsClosesTheOutputAndNowStandsStillUntilADeviceReturns) {
  QS_IN_OWN_PROCESS();
  StderrCapture err;
  VirtualDeviceSpec spec;  // real-time pace: rendering would go on if anything consumed
  const std::string a = virtual_audio_add_device(spec);
  spec.name = "Headphones_B";
  spec.config_delay = std::chrono::milliseconds(3000);  // keeps the worker in its first rebuild
  const std::string b = virtual_audio_add_device(spec);
  spec.name = "Speakers_C";
  spec.config_delay = std::chrono::milliseconds(0);
  const std::string c = virtual_audio_add_device(spec);
  ASSERT_TRUE(start_engine().ok());

  virtual_audio_set_default(b);
  // B was never asked before: its first request means the worker is inside B's slow answer.
  ASSERT_TRUE(wait_until([&] { return virtual_audio_config_requests(b) == 1; }));
  virtual_audio_set_default(c);  // a second notice waits while the worker rebuilds on B
  ASSERT_TRUE(wait_until([&] { return err.text().find("'Headphones_B' \xE2\x86\x92 'Speakers_C'") != std::string::npos; }));
  virtual_audio_set_default(std::nullopt);  // ... and C is gone when the worker takes it
  ASSERT_TRUE(wait_until([] {
    return log_text().find("no default output device after change; engine will be silent until next rebuild") !=
           std::string::npos;
  })) << log_text() << err.text();
  EXPECT_EQ(rebuilds(), 1u);
  EXPECT_EQ(virtual_audio_open_streams(b), 0);
  const std::uint64_t frozen = settled_render_frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(render_frame(), frozen);

  virtual_audio_set_default(a);
  ASSERT_TRUE(wait_until([] { return rebuilds() == 2; }, std::chrono::seconds(10)));
  EXPECT_NE(log_text().find("stream rebuilt: 'Headphones_B' \xE2\x86\x92 'Speakers_A'"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return render_frame() > frozen; }));
}
