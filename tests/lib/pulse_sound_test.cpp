// Sound end to end: page commands through the dispatcher, the engine, the PulseAudio backend and
// a private server's null sinks, heard on the sinks' monitors. Every test runs in a process of
// its own with a server of its own (tests/support/pulse_server.h).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/engine_log.h"
#include "audio/stats.h"
#include "bridge_test_util.h"
#include "support/own_process.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "sys/audio_output.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const char* const kStartText =
    "Native audio engine started on 'Speakers_A' via PulseAudio/SHARED (sample rate: 48000Hz, "
    "channels: 2, format: F32, buffer: device default) (drum samples loaded: 4, bass voices: 8, "
    "pad voices: 32, lead voices: 16, layer samples: 5)";

std::string log_text() {
  return read_file(engine_log_path());
}

class PulseSound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
    use_private_tmpdir();
    audio_output_select(pulse_audio_backend());
    server_ = pulse_test_server_prepare();
    ASSERT_TRUE(pulse_test_server_start(server_));
  }
  void TearDown() override { pulse_test_server_remove(server_); }

  PulseTestServer server_;
};

Answers start_native_engine() {
  return dispatch("start_native_engine", json::object()).answers;
}

void bass_note(float freq, float duration_sec) {
  const Answers a =
      dispatch(
          "native_bass_note",
          json{{"freq", freq}, {"velocity", 1.0}, {"durationSec", duration_sec}, {"delaySec", 0.0}})
          .answers;
  EXPECT_TRUE(a.ok) << a.err_text();
}

void kick() {
  const Answers a =
      dispatch("native_drum_hit",
               json{{"sample", "kick"}, {"pitch", 60.0}, {"velocity", 1.0}, {"delaySec", 0.0}})
          .answers;
  EXPECT_TRUE(a.ok) << a.err_text();
}

// Waits until the recording has run 2.5 s: an idle null sink renders in blocks of up to 2 s.
void let_the_monitor_settle(const MonitorRecording& rec) {
  ASSERT_TRUE(
      wait_until([&] { return monitor_recording_frames(rec) >= rec.rate * 5 / 2; }, 6000ms));
}

}  // namespace

TEST_F(PulseSound, StartAnswersWithTheDefaultSinkAndTheWorkersLinesGoToTheLogFile) {
  QS_IN_OWN_PROCESS();
  const auto t0 = std::chrono::steady_clock::now();
  const Answers a = start_native_engine();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(a.ok) << a.err_text();
  EXPECT_EQ(a.ok_text, json(kStartText).dump());
  // The worker reports its set-up before it logs the device line.
  const char* device_line = "engine started, default device (PulseAudio-reported): 'Speakers_A'";
  EXPECT_TRUE(wait_until([&] { return log_text().find(device_line) != std::string::npos; }));
  const std::string log = log_text();
  for (const char* line : {"worker thread starting",
                           "engine started, default device (PulseAudio-reported): 'Speakers_A'"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_NE(log.find(std::string(kStartText).substr(0, 120)), std::string::npos) << log;
  std::printf("start_native_engine answered after %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

TEST_F(PulseSound, ABassNoteSoundsAt440HzAndAKickSoundsWhereItStarts) {
  QS_IN_OWN_PROCESS();
  MonitorRecording rec = monitor_recording_start("a", 48000, make_test_dir("qs-rec") + "/a.raw");
  ASSERT_GT(rec.pid, 0);
  ASSERT_TRUE(start_native_engine().ok);
  let_the_monitor_settle(rec);

  const std::uint64_t note_mark = monitor_recording_frames(rec);
  bass_note(440.0f, 1.0f);
  std::this_thread::sleep_for(3000ms);  // the note and its release are over
  const std::uint64_t kick_mark = monitor_recording_frames(rec);
  kick();
  std::this_thread::sleep_for(1500ms);
  const std::vector<float> samples = monitor_recording_stop(rec);

  const std::optional<std::size_t> note_on = first_frame_above(samples, 2, 0, note_mark, 0.01f);
  ASSERT_TRUE(note_on);
  EXPECT_NEAR(peak_frequency(samples, 2, 0, 48000, *note_on + 2400, 24000, 100.0, 2000.0), 440.0,
              3.0);

  const std::optional<std::size_t> kick_on = first_frame_above(samples, 2, 0, kick_mark, 0.05f);
  ASSERT_TRUE(kick_on);
  // Posted the same way, both start at the worker's render position, so both are heard the
  // same distance (the ring's look-ahead plus the server's buffer) after their post.
  const double note_latency = static_cast<double>(*note_on - note_mark);
  const double kick_latency = static_cast<double>(*kick_on - kick_mark);
  EXPECT_NEAR(kick_latency, note_latency,
              2400.0);  // 50 ms: the marks are as coarse as parec's writes
  EXPECT_LT(note_latency, 48000.0);
  double energy_after = 0.0, energy_before = 0.0;
  for (std::size_t i = 0; i < 480; ++i) {
    energy_after += samples[(*kick_on + i) * 2] * samples[(*kick_on + i) * 2];
    energy_before += samples[(*kick_on - 480 + i) * 2] * samples[(*kick_on - 480 + i) * 2];
  }
  EXPECT_GT(energy_after, 100.0 * energy_before + 1e-3);
  std::printf("post to sound: bass note %.0f frames, kick %.0f frames\n", note_latency,
              kick_latency);
}

TEST_F(PulseSound, SoundFollowsANewDefaultSinkAndKeepsItsPitchAtTheSinksRate) {
  QS_IN_OWN_PROCESS();
  const pid_t other = pulse_play_silence("b", 44100);  // keeps b at 44,100 Hz when ours arrives
  ASSERT_GT(other, 0);
  MonitorRecording rec = monitor_recording_start("b", 44100, make_test_dir("qs-rec") + "/b.raw");
  ASSERT_GT(rec.pid, 0);
  StderrCapture err;
  ASSERT_TRUE(start_native_engine().ok);
  ASSERT_TRUE(wait_until([&] {
    return err.text().find("device watchdog started, baseline: 'Speakers_A'") != std::string::npos;
  }));

  const std::uint64_t rebuilds = engine_stats().device_rebuilds.load();
  ASSERT_TRUE(pactl("set-default-sink b"));
  ASSERT_TRUE(
      wait_until([&] { return engine_stats().device_rebuilds.load() == rebuilds + 1; }, 1500ms))
      << log_text();
  const std::string log = log_text();
  EXPECT_NE(log.find("stream rebuilt: 'Speakers_A' \xE2\x86\x92 'Headphones_B'"),
            std::string::npos);
  EXPECT_NE(
      log.find("sample rate changed: 48000Hz \xE2\x86\x92 44100Hz; rebuilding SR-dependent state"),
      std::string::npos);

  let_the_monitor_settle(rec);
  const std::uint64_t mark = monitor_recording_frames(rec);
  bass_note(440.0f, 1.0f);
  std::this_thread::sleep_for(2000ms);
  const std::vector<float> samples = monitor_recording_stop(rec);
  pulse_child_stop(other);

  const std::optional<std::size_t> on = first_frame_above(samples, 2, 0, mark, 0.01f);
  ASSERT_TRUE(on);
  // A voice still tuned for 48 kHz would sound at 479 Hz here.
  EXPECT_NEAR(peak_frequency(samples, 2, 0, 44100, *on + 2205, 22050, 100.0, 2000.0), 440.0, 3.0);
}
