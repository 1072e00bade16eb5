// The engine on a real PulseAudio server: start, device changes seen by the watchdog and
// rebuilt by the worker, streams the server ends, and the steady state. Every test runs in a
// process of its own with a private server of its own (tests/support/pulse_server.h).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "audio/engine.h"
#include "audio/engine_log.h"
#include "audio/stats.h"
#include "support/own_process.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "sys/audio_output.h"

namespace {

using namespace std::chrono_literals;

const std::string kStartOnA =
    "Native audio engine started on 'Speakers_A' via PulseAudio/SHARED (sample rate: 48000Hz, "
    "channels: 2, format: F32, buffer: device default) (";

std::string log_text() {
  return read_file(engine_log_path());
}
bool log_has(const std::string& line) {
  return log_text().find(line) != std::string::npos;
}
EngineStats& stats() {
  return engine_stats();
}

class PulseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
    use_private_tmpdir();
    audio_output_select(pulse_audio_backend());
    server_ = pulse_test_server_prepare();
  }
  void TearDown() override { pulse_test_server_remove(server_); }

  void start_server() { ASSERT_TRUE(pulse_test_server_start(server_)); }

  PulseTestServer server_;
};

// The sink (by name) and sample format of each playback stream on the server.
std::map<std::string, std::string> streams_by_sink() {
  std::map<std::string, std::string> sink_names;
  std::istringstream sinks(pactl("list short sinks").value_or(""));
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream f(line);
    std::string index, name;
    f >> index >> name;
    sink_names[index] = name;
  }
  std::map<std::string, std::string> out;
  std::istringstream inputs(pactl("list short sink-inputs").value_or(""));
  for (std::string line; std::getline(inputs, line);) {
    std::istringstream f(line);
    std::string index, sink, client, driver, format, channels, rate;
    f >> index >> sink >> client >> driver >> format >> channels >> rate;
    out[sink_names[sink]] = format + " " + channels + " " + rate;
  }
  return out;
}

}  // namespace

TEST_F(PulseEngine, StartsOnTheDefaultSinkWithItsDescriptionRateAndChannels) {
  QS_IN_OWN_PROCESS();
  start_server();
  const Result<std::string> started = start_engine();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started.value().substr(0, kStartOnA.size()), kStartOnA);
  EXPECT_TRUE(log_has("worker thread starting"));
  EXPECT_TRUE(log_has(kStartOnA.substr(0, kStartOnA.size() - 2)));
  // The worker reports its set-up before it logs the device line.
  EXPECT_TRUE(wait_until(
      [] { return log_has("engine started, default device (PulseAudio-reported): 'Speakers_A'"); }));
  ASSERT_TRUE(wait_until([] { return stats().samples_rendered.load() > 4800; }));
  EXPECT_EQ(streams_by_sink()["a"], "float32le 2ch 48000Hz");
}

TEST_F(PulseEngine, WithoutAServerStartFailsAndALaterStartSucceedsOnceItIsUp) {
  QS_IN_OWN_PROCESS();
  const Result<std::string> first = start_engine();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "No default output device available");

  start_server();
  const Result<std::string> second = start_engine();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value().substr(0, kStartOnA.size()), kStartOnA);
}

std::string sink_rate(const std::string& sink) {
  std::istringstream sinks(pactl("list short sinks").value_or(""));
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream f(line);
    std::string index, name, driver, format, channels, rate;
    f >> index >> name >> driver >> format >> channels >> rate;
    if (name == sink) return rate;
  }
  return "";
}

// Switches the default sink to b and waits for the one rebuild; returns b's rate as the server
// reported it after the rebuild.
std::string switch_to_b_and_rebuild(const StderrCapture& err) {
  EXPECT_TRUE(wait_until([&] {
    return err.text().find("device watchdog started, baseline: 'Speakers_A'") != std::string::npos;
  }));
  EXPECT_TRUE(pactl("set-default-sink b"));
  // The watchdog asks every 500 ms; the worker takes the notice between blocks.
  EXPECT_TRUE(wait_until([] { return stats().device_rebuilds.load() == 1; }, 1500ms))
      << log_text() << err.text();
  EXPECT_NE(err.text().find("[native audio] watchdog: default device changed: 'Speakers_A' "
                            "\xE2\x86\x92 'Headphones_B'"),
            std::string::npos);
  EXPECT_TRUE(log_has("stream rebuilt: 'Speakers_A' \xE2\x86\x92 'Headphones_B'"));
  const std::map<std::string, std::string> streams = streams_by_sink();
  EXPECT_EQ(streams.count("a"), 0u);
  const std::string rate = sink_rate("b");
  EXPECT_EQ(streams.count("b") ? streams.at("b") : "", "float32le 2ch " + rate);

  const std::uint64_t played = stats().samples_rendered.load();
  EXPECT_TRUE(wait_until([&] { return stats().samples_rendered.load() > played + 4410; }));
  std::this_thread::sleep_for(600ms);  // one more watchdog round: no second rebuild
  EXPECT_EQ(stats().device_rebuilds.load(), 1u);
  EXPECT_EQ(stats().stream_errors.load(), 0u);
  return rate;
}

const char* const kRateLine =
    "sample rate changed: 48000Hz \xE2\x86\x92 44100Hz; rebuilding SR-dependent state";

TEST_F(PulseEngine, ANewDefaultSinkBusyAtAnotherRateRebuildsOntoItAtThatRate) {
  QS_IN_OWN_PROCESS();
  start_server();
  const pid_t other = pulse_play_silence("b", 44100);  // keeps b at 44,100 Hz
  ASSERT_GT(other, 0);
  ASSERT_TRUE(wait_until([] { return streams_by_sink().count("b") == 1; }));
  StderrCapture err;
  ASSERT_TRUE(start_engine());
  EXPECT_EQ(switch_to_b_and_rebuild(err), "44100Hz");
  EXPECT_TRUE(log_has(kRateLine)) << log_text();
  pulse_child_stop(other);
}

TEST_F(PulseEngine, ANewIdleDefaultSinkRebuildsAtTheRateItHasWhenAsked) {
  QS_IN_OWN_PROCESS();
  start_server();
  StderrCapture err;
  ASSERT_TRUE(start_engine());
  // The server moves the running stream first, and an idle null sink may take its rate:
  // the rebuild must use the rate the sink has now, not the one it was loaded with.
  const std::string rate = switch_to_b_and_rebuild(err);
  EXPECT_EQ(log_has(kRateLine), rate == "44100Hz") << rate;
}

TEST_F(PulseEngine, AStreamTheServerKillsIsCountedAndRebuildsNothing) {
  QS_IN_OWN_PROCESS();
  start_server();
  StderrCapture err;
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(wait_until([] { return stats().samples_rendered.load() > 0; }));
  std::istringstream inputs(pactl("list short sink-inputs").value_or(""));
  std::string index;
  inputs >> index;
  ASSERT_FALSE(index.empty());
  ASSERT_TRUE(pulse_kill_sink_input(static_cast<std::uint32_t>(std::stoul(index))));

  ASSERT_TRUE(wait_until([] { return stats().stream_errors.load() == 1; }));
  EXPECT_NE(err.text().find("[native audio] stream error: Entity killed\n"), std::string::npos);
  EXPECT_FALSE(log_has("stream error"));  // standard error only
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(stats().device_rebuilds.load(), 0u);
  EXPECT_EQ(stats().stream_errors.load(), 1u);
}

TEST_F(PulseEngine, EverySinkGoneSilencesTheEngineAndANewSinkBringsItBack) {
  QS_IN_OWN_PROCESS();
  start_server();
  StderrCapture err;
  ASSERT_TRUE(start_engine());
  ASSERT_TRUE(wait_until([] { return stats().samples_rendered.load() > 0; }));

  ASSERT_TRUE(pactl("unload-module module-null-sink"));
  // Nothing is left to move the stream to: the server ends it.
  ASSERT_TRUE(wait_until([] { return stats().stream_errors.load() == 1; }));
  // The worker may still be filling its look-ahead when the stream ends: wait until it stops.
  std::uint64_t frozen = stats().render_frame.load();
  for (;;) {
    std::this_thread::sleep_for(300ms);
    const std::uint64_t now = stats().render_frame.load();
    if (now == frozen) break;
    frozen = now;
  }
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(stats().render_frame.load(), frozen);  // the ring is full and nobody takes from it
  EXPECT_EQ(stats().device_rebuilds.load(), 0u);

  ASSERT_TRUE(
      pactl("load-module module-null-sink sink_name=c rate=48000 "
            "sink_properties=device.description=Speakers_C"));
  ASSERT_TRUE(wait_until([] { return stats().device_rebuilds.load() == 1; }, 1500ms)) << log_text();
  EXPECT_TRUE(log_has("stream rebuilt: 'Speakers_A' \xE2\x86\x92 'Speakers_C'"));
  EXPECT_TRUE(wait_until([&] { return stats().render_frame.load() > frozen; }));
}

// A null sink that claims the card and device of an ALSA sink, as PulseAudio's ALSA sinks and
// PipeWire's PulseAudio server report them. This machine has no card 7, so opening it fails.
const char* const kLoadHeadset =
    "load-module module-null-sink sink_name=h \"sink_properties='device.description=Headset "
    "alsa.card=7 alsa.device=3 device.api=alsa'\"";

const char* const kNoCardOnA =
    "WASAPI exclusive unavailable: WASAPI GetDefaultAudioEndpoint failed: the default output "
    "'Speakers_A' has no ALSA card \xE2\x80\x94 falling back to PulseAudio/shared\n";

// Where the headset's card was tried: the text from there on, or "" when it never was.
std::string from_headset_try(const std::string& text, std::size_t from = 0) {
  static const std::regex tried(
      "WASAPI exclusive unavailable: WASAPI Activate failed on '[^'\n]*': hw:7,3: [^\n]+ "
      "\xE2\x80\x94 falling back to PulseAudio/shared\n");
  std::smatch m;
  const std::string rest = text.substr(std::min(from, text.size()));
  return std::regex_search(rest, m, tried) ? rest.substr(m.position(0)) : "";
}

bool headset_card_absent() {
  return ::access("/dev/snd/pcmC7D3p", F_OK) != 0;
}

TEST_F(PulseEngine, ExclusiveModeTriesTheCardBehindTheDefaultSinkAndPlaysSharedWhenRefused) {
  QS_IN_OWN_PROCESS();
  if (!headset_card_absent()) GTEST_SKIP() << "this machine has a card 7 with a device 3";
  start_server();
  ASSERT_TRUE(pactl(kLoadHeadset));
  ASSERT_TRUE(pactl("set-default-sink h"));
  StderrCapture err;
  const Result<std::string> started = start_engine();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(
      started.value().rfind("Native audio engine started on 'Headset' via PulseAudio/SHARED (", 0),
      0u)
      << started.value();
  EXPECT_FALSE(stats().wasapi_exclusive_active.load());
  EXPECT_NE(from_headset_try(log_text()), "") << log_text();
  EXPECT_NE(
      err.text().find("[native audio] WASAPI exclusive unavailable: WASAPI Activate failed on '"),
      std::string::npos)
      << err.text();
  EXPECT_TRUE(wait_until([] { return stats().samples_rendered.load() > 4410; }));
}

TEST_F(PulseEngine, ARebuildTriesTheCardOfTheNewDefaultSinkAndFollowsTheChoiceBack) {
  QS_IN_OWN_PROCESS();
  if (!headset_card_absent()) GTEST_SKIP() << "this machine has a card 7 with a device 3";
  start_server();
  ASSERT_TRUE(pactl(kLoadHeadset));
  StderrCapture err;
  ASSERT_TRUE(start_engine());
  EXPECT_TRUE(log_has(kNoCardOnA)) << log_text();
  EXPECT_EQ(from_headset_try(log_text()), "");
  ASSERT_TRUE(wait_until([&] {
    return err.text().find("device watchdog started, baseline: 'Speakers_A'") != std::string::npos;
  }));

  ASSERT_TRUE(pactl("set-default-sink h"));
  ASSERT_TRUE(wait_until([] { return stats().device_rebuilds.load() == 1; })) << log_text();
  std::string log = log_text();
  const std::size_t first = log.find("device change detected");
  ASSERT_NE(first, std::string::npos);
  const std::string tried = from_headset_try(log, first);
  EXPECT_NE(tried, "") << log;
  EXPECT_NE(tried.find("stream rebuilt: 'Speakers_A' \xE2\x86\x92 'Headset'"), std::string::npos)
      << log;
  EXPECT_NE(from_headset_try(err.text()), "") << err.text();

  ASSERT_TRUE(pactl("set-default-sink a"));
  ASSERT_TRUE(wait_until([] { return stats().device_rebuilds.load() == 2; })) << log_text();
  log = log_text();
  const std::size_t second = log.rfind("device change detected");
  ASSERT_GT(second, first);
  EXPECT_NE(log.find(kNoCardOnA, second), std::string::npos) << log;
  EXPECT_EQ(from_headset_try(log, second), "") << log;
  EXPECT_TRUE(log_has("stream rebuilt: 'Headset' \xE2\x86\x92 'Speakers_A'"));
}

TEST_F(PulseEngine, ThirtySecondsOfSteadyPlayAddNoUnderrun) {
  QS_IN_OWN_PROCESS();
  start_server();
  ASSERT_TRUE(start_engine());
  std::this_thread::sleep_for(1s);  // the first callbacks may come before the first block
  const std::uint64_t underruns = stats().underrun_events.load();
  const std::uint64_t callbacks = stats().callback_count.load();

  // A typical load: a bass line, pad chords and drums at 120 beats per minute.
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (int beat = 0; std::chrono::steady_clock::now() < end; ++beat) {
    const float bass[] = {55.0f, 55.0f, 65.41f, 49.0f};
    (void)post_engine_message(
        engine_message(MessageKind::BassNote, bass[beat % 4], 0.8f, 0.4f, 0.0f));
    EngineMessage kick = engine_message(MessageKind::DrumHit, 60.0f, 1.0f, 0.0f);
    kick.text = beat % 2 == 0 ? "kick" : "snare";
    (void)post_engine_message(std::move(kick));
    if (beat % 4 == 0) {
      for (float f : {220.0f, 261.63f, 329.63f}) {
        (void)post_engine_message(engine_message(MessageKind::PadNote, f, 0.5f, 1.8f, 0.0f));
      }
    }
    std::this_thread::sleep_for(500ms);
  }

  const EngineStatsSnapshot s = engine_stats_snapshot(stats());
  EXPECT_EQ(s.underrun_events, underruns);
  EXPECT_GT(s.callback_count, callbacks);
  EXPECT_EQ(s.stream_errors, 0u);
  RecordProperty("callback_avg_ns", std::to_string(s.callback_avg_ns));
  RecordProperty("callback_max_ns", std::to_string(s.callback_max_ns));
  RecordProperty("ring_fill_frames", std::to_string(s.ring_fill_frames));
  std::printf("callback_avg_ns=%llu callback_max_ns=%llu ring_fill_frames=%llu callbacks=%llu\n",
              static_cast<unsigned long long>(s.callback_avg_ns),
              static_cast<unsigned long long>(s.callback_max_ns),
              static_cast<unsigned long long>(s.ring_fill_frames),
              static_cast<unsigned long long>(s.callback_count));
}
