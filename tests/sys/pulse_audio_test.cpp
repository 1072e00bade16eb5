// The PulseAudio backend against a real server. Every test process starts a private server of
// its own (tests/support/pulse_server.h): ctest runs processes in parallel, and these tests
// change the default sink, unload sinks, kill streams and stop the server.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/pulse_server.h"
#include "support/test_env.h"
#include "sys/audio_output.h"
#include "sys/sound_server.h"

namespace {

using namespace std::chrono_literals;

const AudioBackend& pulse() {
  return pulse_audio_backend();
}

// Gives each test a freshly started private server. A skip or a failed assertion in `SetUp` keeps
// the test body from running, but `TearDown` still runs, so the removal is also reached with a
// `server_` that was not prepared or did not start.
class PulseBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
    server_ = pulse_test_server_prepare();
    ASSERT_TRUE(pulse_test_server_start(server_)) << "private server did not start";
  }
  void TearDown() override { pulse_test_server_remove(server_); }

  PulseTestServer server_;
};

// Asks first and sleeps afterwards, so a condition that already holds costs no wait. The limit is
// looked at only after a failed try, which means that `pred` runs at least once. The default of 5
// s leaves room for a null sink that takes up to 2 s to wake.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A sine generator that counts what it was asked for; shared with the callbacks.
struct Tone {
  double freq = 440.0;
  // `rate` and `channels` are plain fields that the data callback reads on the stream's thread, so
  // they have to be set before the stream plays.
  double rate = 48000.0;
  std::uint16_t channels = 2;
  // Kept from one buffer to the next, so that the wave runs on without a jump where buffers meet.
  // A jump would disturb the measured pitch.
  double phase = 0.0;
  std::atomic<std::uint64_t> frames{0};
  // Counts buffers whose sample count is not a whole number of frames; the tests expect none.
  std::atomic<int> odd_buffers{0};
  std::atomic<int> errors{0};
  std::mutex text_mutex;  // test-side only: the error text is read by the test thread
  std::string error_text;
  // The callbacks store their own thread here, so that a test can check that errors arrive on the
  // same thread as the data requests.
  std::atomic<std::thread::id> data_thread{};
  std::atomic<std::thread::id> error_thread{};
};

// Both callbacks hold a share of the tone, so it lives as long as either of them, even if the test
// has let go of its own pointer.
StreamCallbacks tone_callbacks(const std::shared_ptr<Tone>& tone) {
  StreamCallbacks cb;
  cb.data = [tone](float* data, std::size_t samples) {
    tone->data_thread = std::this_thread::get_id();
    if (samples % tone->channels != 0) ++tone->odd_buffers;
    const std::size_t frames = samples / tone->channels;
    for (std::size_t f = 0; f < frames; ++f) {
      // The peak of 0.5 is what the level check on the recording builds on: 0.5 / sqrt(2) is about
      // 0.354 RMS.
      const float v = 0.5f * static_cast<float>(std::sin(tone->phase));
      tone->phase += 2.0 * M_PI * tone->freq / tone->rate;
      // One subtraction is enough, because a step is far below a full turn: 440 Hz at 48000 gives
      // about 0.058 radians a frame. Keeping the phase small also keeps its precision over a long
      // run.
      if (tone->phase > 2.0 * M_PI) tone->phase -= 2.0 * M_PI;
      for (std::uint16_t c = 0; c < tone->channels; ++c) data[f * tone->channels + c] = v;
    }
    // Added once the buffer is filled, so a count above zero means that a whole request has been
    // served.
    tone->frames += frames;
  };
  cb.error = [tone](const std::string& text) {
    tone->error_thread = std::this_thread::get_id();
    std::lock_guard lk(tone->text_mutex);
    tone->error_text = text;
    // Raised after the text is stored and while the lock is still held. A test that sees the count
    // and then takes the lock therefore finds the text in place.
    ++tone->errors;
  };
  return cb;
}

struct SinkCase {
  const char* sink;
  const char* description;
  std::uint32_t rate;
};

TEST_F(PulseBackend, DefaultDeviceIsTheServersDefaultSinkNamedByItsDescription) {
  // `b` comes first because `a` is the server's default at the start: the default has to move away
  // and then back. The two rates differ, so an answer taken from the wrong sink shows up.
  for (const SinkCase& c :
       {SinkCase{"b", "Headphones_B", 44100}, SinkCase{"a", "Speakers_A", 48000}}) {
    SCOPED_TRACE(c.sink);
    ASSERT_TRUE(pactl(std::string("set-default-sink ") + c.sink));
    const std::optional<AudioDevice> dev = pulse().default_output_device();
    ASSERT_TRUE(dev);
    // The id is the sink's name on the server; the description is only what `device_name` returns.
    EXPECT_EQ(dev->id, c.sink);
    const Result<std::string> name = pulse().device_name(*dev);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(name.value(), c.description);
    const Result<OutputConfig> config = pulse().default_output_config(*dev);
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->sample_rate, c.rate);
    EXPECT_EQ(config->channels, 2);
    EXPECT_EQ(config->format, SampleFormat::F32);
  }
}

TEST_F(PulseBackend, ConfigurationFollowsTheSinksCurrentRateAndChannels) {
  const AudioDevice b{"b"};
  // Asked once before the sink changes, so that an answer remembered from the first question would
  // fail the checks below.
  ASSERT_TRUE(pulse().default_output_config(b));
  ASSERT_TRUE(pactl("unload-module module-null-sink"));  // both null sinks go
  ASSERT_TRUE(
      pactl("load-module module-null-sink sink_name=b rate=96000 channels=6 "
            "sink_properties=device.description=Headphones_B"));
  const Result<OutputConfig> config = pulse().default_output_config(b);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 96000u);
  EXPECT_EQ(config->channels, 6);
}

TEST_F(PulseBackend, UnknownSinkFailsEveryQuestionWithTheServersText) {
  const AudioDevice gone{"no_such_sink"};
  // The expected text is taken from the library for the "no such entity" code, so the backend has
  // to pass that text on with nothing added.
  const std::string text = pa_strerror(PA_ERR_NOENTITY);
  const Result<std::string> name = pulse().device_name(gone);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error(), text);
  const Result<OutputConfig> config = pulse().default_output_config(gone);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), text);
  // An unknown sink has to be refused when the stream is built, not only once it is played.
  const Result<AudioStream*> stream =
      pulse().build_output_stream(gone, OutputConfig{}, tone_callbacks(std::make_shared<Tone>()));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), text);
}

TEST_F(PulseBackend, NoSinkMeansNoDeviceUntilOneIsLoadedAgain) {
  // Takes away both null sinks, which leaves a running server without a sink; that is a different
  // case from having no server.
  ASSERT_TRUE(pactl("unload-module module-null-sink"));
  EXPECT_FALSE(pulse().default_output_device());
  ASSERT_TRUE(
      pactl("load-module module-null-sink sink_name=c "
            "sink_properties=device.description=Monitor_C"));
  const std::optional<AudioDevice> dev = pulse().default_output_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(pulse().device_name(*dev).value(), "Monitor_C");
}

TEST(PulseBackendWithoutServer, NoServerMeansNoDeviceUntilTheServerComesUp) {
  if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
  // Only prepared here, which is why this test does without the fixture: the fixture would have
  // started the server already.
  PulseTestServer server = pulse_test_server_prepare();

  EXPECT_FALSE(pulse().default_output_device());
  EXPECT_FALSE(pulse().device_name(AudioDevice{"a"}));
  EXPECT_FALSE(pulse().default_output_config(AudioDevice{"a"}));
  EXPECT_FALSE(pulse().build_output_stream(AudioDevice{"a"}, OutputConfig{},
                                           tone_callbacks(std::make_shared<Tone>())));

  ASSERT_TRUE(pulse_test_server_start(server));
  std::optional<AudioDevice> dev = pulse().default_output_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(pulse().device_name(*dev).value(), "Speakers_A");

  // The server goes away and comes back: the same process finds it again.
  pulse_test_server_stop(server);
  // Asked while the server is down, so that the backend meets the lost connection before the new
  // server appears on the same socket.
  EXPECT_FALSE(pulse().default_output_device());
  ASSERT_TRUE(pulse_test_server_start(server));
  dev = pulse().default_output_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(pulse().device_name(*dev).value(), "Speakers_A");
  pulse_test_server_remove(server);
}

// When there is no default device the backend can say why, for the engine's log line.
TEST(PulseBackendWithoutServer, NoDeviceComesWithItsCauseAndWhatWasTried) {
  if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
  PulseTestServer server = pulse_test_server_prepare();
  // The question comes before the cause: `no_device_cause` is read for the outcome of the latest
  // `default_output_device`, and a successful question leaves it empty, as checked further down.
  ASSERT_FALSE(pulse().default_output_device());
  const std::string unreachable = pulse().no_device_cause();
  // The part in brackets is the library's own reason, so only the text before and after it is
  // compared. The address tells the reader of the log which server was tried.
  EXPECT_EQ(unreachable.rfind("PulseAudio server could not be reached (", 0), 0u) << unreachable;
  EXPECT_NE(unreachable.find(") at PULSE_SERVER=unix:" + server.socket), std::string::npos)
      << unreachable;

  ASSERT_TRUE(pulse_test_server_start(server));
  ASSERT_TRUE(pulse().default_output_device());
  EXPECT_EQ(pulse().no_device_cause(), "");

  ASSERT_TRUE(pactl("unload-module module-null-sink"));
  ASSERT_FALSE(pulse().default_output_device());
  // The server answered this time, so the cause has to name it and speak of the missing sink, not
  // of a failed connection.
  const std::string no_sink = pulse().no_device_cause();
  EXPECT_EQ(no_sink.rfind("PulseAudio server ", 0), 0u) << no_sink;
  EXPECT_NE(no_sink.find(server.socket), std::string::npos) << no_sink;
  EXPECT_NE(no_sink.find("has no output sink"), std::string::npos) << no_sink;
  pulse_test_server_stop(server);
  pulse_test_server_remove(server);
}

// The exclusive output's question: no server is an error, a server without a default sink
// answers no sink, and a default sink comes with its description and text properties.
TEST(PulseBackendWithoutServer, DefaultSinkQuestionTellsNoServerFromNoSinkAndCarriesItsProperties) {
  if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
  PulseTestServer server = pulse_test_server_prepare();
  // The two layers carry different answers: a failed result means that no server was reached,
  // while a good result with an empty optional means a server without a default sink.
  const Result<std::optional<DefaultSink>> unreachable = sound_server_default_sink();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().rfind("no sound server reachable (", 0), 0u) << unreachable.error();

  ASSERT_TRUE(pulse_test_server_start(server));
  ASSERT_TRUE(pactl("load-module module-null-sink sink_name=h \"sink_properties='device.description=Headset "
                    "alsa.card=7 alsa.device=3 device.api=alsa'\""));
  ASSERT_TRUE(pactl("set-default-sink h"));
  const Result<std::optional<DefaultSink>> headset = sound_server_default_sink();
  ASSERT_TRUE(headset.ok()) << headset.error();
  ASSERT_TRUE(headset.value().has_value());
  const DefaultSink& sink = *headset.value();
  EXPECT_EQ(sink.name, "h");
  EXPECT_EQ(sink.description, "Headset");
  // The first entry spells out its type because the list's element type is deduced from it; the
  // bare braces after it then convert to the same pair.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"alsa.card", "7"},
                                   {"alsa.device", "3"},
                                   {"device.api", "alsa"},
                                   {"device.description", "Headset"}}) {
    // Looks before reading, since `at` throws on a missing key. With "(none)" a missing property
    // fails the comparison and the other keys are still checked.
    EXPECT_EQ(sink.properties.count(key) ? sink.properties.at(key) : "(none)", value) << key;
  }

  ASSERT_TRUE(pactl("unload-module module-null-sink"));
  const Result<std::optional<DefaultSink>> none = sound_server_default_sink();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none.value().has_value());
  pulse_test_server_remove(server);
}

// Builds and plays a tone stream on the sink with the sink's own configuration.
AudioStream* play_tone(const std::string& sink, const std::shared_ptr<Tone>& tone) {
  const AudioDevice dev{sink};
  const Result<OutputConfig> config = pulse().default_output_config(dev);
  // Returns null without recording a failure of its own, so callers have to assert that they got a
  // stream.
  if (!config) return nullptr;
  // Set before the stream exists, because the callback computes pitch and frame counts from these
  // two fields without a lock.
  tone->rate = config->sample_rate;
  tone->channels = config->channels;
  Result<AudioStream*> stream =
      pulse().build_output_stream(dev, config.value(), tone_callbacks(tone));
  if (!stream) {
    ADD_FAILURE() << stream.error();
    return nullptr;
  }
  const Status played = pulse().play(stream.value());
  // A failed play is recorded, but the stream is still returned: it has been built, and the caller
  // has to drop it.
  if (!played) ADD_FAILURE() << played.error();
  return stream.value();
}

TEST_F(PulseBackend, StreamPlaysAToneThatTheSinksMonitorHearsAtItsPitch) {
  // The second sink runs at another rate to prove that the stream follows its sink: a tone
  // computed for 48000 and played at 44100 would be heard at about 404 Hz, outside the 2 Hz
  // allowed.
  for (const SinkCase& c :
       {SinkCase{"a", "Speakers_A", 48000}, SinkCase{"b", "Headphones_B", 44100}}) {
    SCOPED_TRACE(c.sink);
    MonitorRecording rec =
        monitor_recording_start(c.sink, c.rate, make_test_dir("qs-rec") + "/monitor.raw");
    ASSERT_GT(rec.pid, 0);
    std::this_thread::sleep_for(2500ms);  // an idle null sink renders in long blocks

    auto tone = std::make_shared<Tone>();
    AudioStream* stream = play_tone(c.sink, tone);
    ASSERT_NE(stream, nullptr);
    // The measurement starts only after the first request, so that the time the sink needs to wake
    // does not count as lost frames.
    ASSERT_TRUE(eventually([&] { return tone->frames.load() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = tone->frames.load();
    std::this_thread::sleep_for(1000ms);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Turns the frames asked for into seconds of sound: 48000 new frames at 48000 a second are 1.0
    // s, to be compared with the time that really passed.
    const double rendered = static_cast<double>(tone->frames.load() - first) / c.rate;
    pulse().drop(stream);
    std::this_thread::sleep_for(300ms);
    const std::vector<float> samples = monitor_recording_stop(rec);

    // The stream keeps pace with the sink: what was asked for is about what time passed.
    EXPECT_NEAR(rendered, elapsed, 0.15);
    EXPECT_EQ(tone->odd_buffers.load(), 0);
    EXPECT_NEAR(tone_frequency(samples, 2, 0, c.rate), 440.0, 2.0);
    // A sine with a peak of 0.5 has an RMS of about 0.354. A stream that dropped out for part of
    // the recording or was scaled would miss it.
    EXPECT_NEAR(tone_rms(samples, 2, 0), 0.5 / std::sqrt(2.0), 0.05);
  }
}

TEST_F(PulseBackend, StreamWhoseFirstRequestExceedsOneWriteStillStarts) {
  // 20 ms of 8 channels at 192 kHz is more than the 64 KiB one write can hand out.
  auto tone = std::make_shared<Tone>();
  tone->channels = 8;
  tone->rate = 192000;
  // 20 ms at 192000 is 3840 frames; with 8 channels of 4 bytes that makes 122880 bytes, against
  // the 65536 of one write. The tone's fields are set by hand to match, since `play_tone` would
  // take the sink's own configuration.
  const OutputConfig config{8, 192000, SampleFormat::F32};
  Result<AudioStream*> stream =
      pulse().build_output_stream(AudioDevice{"a"}, config, tone_callbacks(tone));
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(pulse().play(stream.value()));
  // An idle null sink may sleep up to 2 s before it wakes for a new stream.
  ASSERT_TRUE(eventually([&] { return tone->frames.load() > 0; }));
  const std::uint64_t before = tone->frames.load();
  std::this_thread::sleep_for(500ms);
  // Half a second at 192000 is 96000 frames. The margin of 20 percent allows for requests that
  // come in blocks.
  EXPECT_NEAR(static_cast<double>(tone->frames.load() - before), 96000.0, 96000.0 * 0.2);
  // A request cut to the size of one write still has to end on a frame boundary, or the channels
  // would shift.
  EXPECT_EQ(tone->odd_buffers.load(), 0);
  pulse().drop(stream.value());
}

TEST_F(PulseBackend, NothingIsAskedOfTheDataCallbackBeforePlay) {
  auto tone = std::make_shared<Tone>();
  Result<AudioStream*> stream =
      pulse().build_output_stream(AudioDevice{"a"}, OutputConfig{}, tone_callbacks(tone));
  ASSERT_TRUE(stream) << stream.error();
  // Long enough for a stream that started by itself to ask for data. The wait after `play` then
  // shows that the callback does work, so the zero is not due to a dead stream.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tone->frames.load(), 0u);
  ASSERT_TRUE(pulse().play(stream.value()));
  EXPECT_TRUE(eventually([&] { return tone->frames.load() > 0; }));
  pulse().drop(stream.value());
}

// Each line of the short list begins with the stream's index, so the first word read is the index
// of the first stream. It stays empty when `pactl` fails or nothing plays. The server is private,
// so the stream found is the test's own.
std::string first_sink_input() {
  std::istringstream in(pactl("list short sink-inputs").value_or(""));
  std::string index;
  in >> index;
  return index;
}

struct EndCase {
  const char* how;
  // The library's code for this kind of end; its text is what the error callback has to receive.
  int error;
};

TEST_F(PulseBackend, StreamEndedByTheServerReachesTheErrorCallbackOnTheStreamThread) {
  for (const EndCase& c : {EndCase{"kill-sink-input", PA_ERR_KILLED},
                           EndCase{"server-exit", PA_ERR_CONNECTIONTERMINATED}}) {
    SCOPED_TRACE(c.how);
    // In the first round the server from `SetUp` is still running, so this relies on the start
    // also succeeding for a server that is already up.
    ASSERT_TRUE(pulse_test_server_start(server_));
    auto tone = std::make_shared<Tone>();
    AudioStream* stream = play_tone("a", tone);
    ASSERT_NE(stream, nullptr);
    // Sound has to flow before the stream is ended: the first request also stores the data thread
    // that is compared below.
    ASSERT_TRUE(eventually([&] { return tone->frames.load() > 0; }));

    if (std::string(c.how) == "kill-sink-input") {
      const std::string index = first_sink_input();
      ASSERT_FALSE(index.empty());
      ASSERT_TRUE(pulse_kill_sink_input(static_cast<std::uint32_t>(std::stoul(index))));
    } else {
      pulse_test_server_stop(server_);
    }
    ASSERT_TRUE(eventually([&] { return tone->errors.load() > 0; }));
    // Leaves time for a second report, so that the check for exactly one error means something.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tone->errors.load(), 1);
    {
      std::lock_guard lk(tone->text_mutex);
      EXPECT_EQ(tone->error_text, pa_strerror(c.error));
    }
    EXPECT_EQ(tone->error_thread.load(), tone->data_thread.load());
    pulse().drop(stream);  // a failed stream drops without waiting
  }
}

// Counts data callbacks of every stream, also of streams already dropped.
std::atomic<std::uint64_t> g_calls{0};

TEST_F(PulseBackend, NoCallbackRunsAfterDropAndTheCallbacksAreReleased) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto probe = std::make_shared<int>(0);
    // Watches the probe without keeping it alive. Both callbacks hold a share and the test gives
    // up its own below, so the pointer expires only when both callbacks have been destroyed.
    std::weak_ptr<int> watch = probe;
    StreamCallbacks cb;
    cb.data = [probe](float* data, std::size_t samples) {
      ++*probe;  // a use after the drop would be a use after free under ASan
      std::fill(data, data + samples, 0.0f);
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // widen the window
      // Counted at the end, after the sleep, so a callback still under way when `drop` returns
      // would raise the count during the 30 ms wait. The counter is global, so it can be read
      // after the probe is gone.
      ++g_calls;
    };
    cb.error = [probe](const std::string&) { ++*probe; };
    Result<AudioStream*> stream =
        pulse().build_output_stream(AudioDevice{"a"}, OutputConfig{}, std::move(cb));
    // Without this the test's own share would keep the probe alive and `watch` could not expire.
    probe.reset();
    ASSERT_TRUE(stream) << stream.error();
    // Rounds 3, 7 and 11 skip `play`, so dropping a stream that was only built is covered as well.
    if (round % 4 != 3) {  // some are never played
      ASSERT_TRUE(pulse().play(stream.value()));
    }
    // The wait grows from 0 to 33 ms over the rounds, which moves the drop to different points of
    // the start-up and of a running callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));

    pulse().drop(stream.value());
    // Checked directly after the drop, without waiting: the callbacks have to be gone by the time
    // `drop` returns.
    EXPECT_TRUE(watch.expired());
    const std::uint64_t calls = g_calls.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(g_calls.load(), calls);
  }
}

TEST_F(PulseBackend, DeviceQuestionsFromTwoThreadsWhileAStreamPlays) {
  auto tone = std::make_shared<Tone>();
  AudioStream* stream = play_tone("a", tone);
  ASSERT_NE(stream, nullptr);
  std::atomic<int> wrong{0};
  // Runs on two threads at once, so wrong answers go into an atomic count that is judged after the
  // join.
  auto ask = [&] {
    for (int i = 0; i < 50; ++i) {
      const std::optional<AudioDevice> dev = pulse().default_output_device();
      if (!dev) {
        ++wrong;
        // An empty answer has no device to ask the name of, so the round ends here.
        continue;
      }
      const Result<std::string> name = pulse().device_name(*dev);
      if (!name || name.value() != "Speakers_A") ++wrong;
    }
  };
  std::thread watchdog(ask);
  ask();
  // The thread uses `wrong` through a reference, so it has to end before the count is read and
  // before the variable goes out of scope.
  watchdog.join();
  EXPECT_EQ(wrong.load(), 0);
  // The questions must not disturb the stream that plays beside them.
  EXPECT_EQ(tone->errors.load(), 0);
  pulse().drop(stream);
}

}  // namespace
