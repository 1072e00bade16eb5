// Opening the shared-mode output on virtual devices.
#include "audio/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "audio/engine_log.h"
#include "audio/stats.h"
#include "counts_since.h"
#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

// Setup selects the virtual backend and then empties its device list, so a test sees just the
// devices it adds itself. With none added, open fails, as the end of EachRefusalGivesItsText
// shows.
class SharedOutputOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    use_private_tmpdir();
    audio_output_select(virtual_audio_backend());
    virtual_audio_reset();
  }
  // Just the consumer end goes to the stream; nothing here writes to the ring. The callbacks
  // therefore run with no audio to play, which is enough for tests about counts, texts and
  // priority.
  static Result<OutputStream> open() { return open_output_stream(48000.0f, ring_buffer_new().consumer); }
};

// These four texts are beginnings of lines, not whole lines. This one stops before the task index,
// which can differ from run to run.
constexpr const char* kElevated =
    "[native audio] audio thread elevated to MMCSS Pro Audio (task index: ";
constexpr const char* kFallback =
    "[native audio] AvSetMmThreadCharacteristicsW(Pro Audio) failed; falling back";
constexpr const char* kTimeCritical =
    "[native audio] audio thread priority elevated to TIME_CRITICAL (MMCSS unavailable)";
constexpr const char* kNotRaised =
    "[native audio] SetThreadPriority(TIME_CRITICAL) failed (engine still works at default "
    "priority)";

// The priority lines in `text`, in order, each given as the known text it starts with.
std::vector<std::string> priority_lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    for (const char* known : {kElevated, kFallback, kTimeCritical, kNotRaised}) {
      // rfind with position 0 matches at the start of the line only. The known text is stored
      // instead of the line, so a varying tail such as the task index drops out and the results
      // compare equal.
      if (line.rfind(known, 0) == 0) found.push_back(known);
    }
  }
  return found;
}

// Whether the lines from `first` on are exactly those of one raise.
bool one_raise(const std::vector<std::string>& lines, std::size_t first) {
  // Without this guard, begin() + first could point past the end, which is undefined. When first
  // equals the size, rest is empty and matches no outcome, so a raise that printed nothing gives
  // false.
  if (first > lines.size()) return false;
  const std::vector<std::string> rest(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                      lines.end());
  // Whole lists are compared, so a repeated raise fails too: two kElevated lines in rest equal
  // none of the three outcomes.
  const std::vector<std::vector<std::string>> outcomes = {
      {kElevated}, {kFallback, kTimeCritical}, {kFallback, kNotRaised}};
  return std::find(outcomes.begin(), outcomes.end(), rest) != outcomes.end();
}

}  // namespace

TEST_F(SharedOutputOpen, ReportsTheDeviceInTheStartTextAndTheLog) {
  // The log has to be open before the stream is, because the start line is looked up in it at the
  // end.
  open_engine_log();
  VirtualDeviceSpec spec;
  spec.pace = VirtualPace::Manual;
  virtual_audio_add_device(spec);
  Result<OutputStream> out = open();
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string text =
      "Native audio engine started on 'Speakers_A' via Virtual/SHARED (sample rate: 48000Hz, "
      "channels: 2, format: F32, buffer: device default)";
  EXPECT_EQ(out->start_text, text);
  EXPECT_EQ(out->rate, 48000.0f);
  EXPECT_NE(read_file(engine_log_path()).find("] " + text + "\n"), std::string::npos);
}

struct FailureCase {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*prepare)(VirtualDeviceSpec&);
  const char* text;
};

TEST_F(SharedOutputOpen, EachRefusalGivesItsText) {
  const FailureCase cases[] = {
      {"no config", [](VirtualDeviceSpec& s) { s.config_error = "config gone"; },
       "Failed to get default config for 'Speakers_A': config gone"},
      {"16-bit default", [](VirtualDeviceSpec& s) { s.format = SampleFormat::I16; },
       "Unsupported sample format: i16 (only F32 in this build)"},
      {"build fails", [](VirtualDeviceSpec& s) { s.build_error = "no stream"; },
       "Failed to build stream on 'Speakers_A': no stream"},
      {"play fails", [](VirtualDeviceSpec& s) { s.play_error = "cannot play"; },
       "Failed to start stream on 'Speakers_A': cannot play"},
      {"unreadable name", [](VirtualDeviceSpec& s) { s.name_unreadable = true; s.build_error = "x"; },
       "Failed to build stream on 'unknown': x"},
  };
  for (const FailureCase& c : cases) {
    // Clears the device of the previous case, so the one added below is the only candidate for the
    // default.
    virtual_audio_reset();
    VirtualDeviceSpec spec;
    c.prepare(spec);
    const std::string id = virtual_audio_add_device(spec);
    Result<OutputStream> out = open();
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error(), c.text) << c.what;
    // A refused open must leave no stream behind. This matters in the "play fails" case, where the
    // error comes after the build step.
    EXPECT_EQ(virtual_audio_open_streams(id), 0) << c.what;
  }
  virtual_audio_reset();
  EXPECT_EQ(open().error(), "No default output device available");
}

TEST_F(SharedOutputOpen, AnUnreadableNameShowsAsUnknownInTheStartText) {
  VirtualDeviceSpec spec;
  spec.name_unreadable = true;
  virtual_audio_add_device(spec);
  Result<OutputStream> out = open();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->start_text.find("Native audio engine started on 'unknown' via"), 0u);
}

TEST_F(SharedOutputOpen, AStreamErrorIsCountedAndChangesNothingElse) {
  StderrCapture err;
  VirtualDeviceSpec spec;
  spec.pace = VirtualPace::Manual;
  const std::string id = virtual_audio_add_device(spec);
  // Created before the stream opens, so the counts below cover the stream's whole life.
  const CountsSince counted;
  Result<OutputStream> out = open();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(virtual_audio_raise_stream_error(id, "device unplugged"));
  ASSERT_TRUE(wait_until([&] { return counted(&EngineStatsSnapshot::stream_errors) == 1; }));
  EXPECT_NE(err.text().find("[native audio] stream error: device unplugged\n"), std::string::npos);
  // The error leaves the stream open, and the pump below shows that it still runs callbacks.
  EXPECT_EQ(virtual_audio_open_streams(id), 1);
  EXPECT_TRUE(virtual_audio_pump(id, 1));
  EXPECT_EQ(counted(&EngineStatsSnapshot::callback_count), 1u);
}

TEST_F(SharedOutputOpen, ACallbackCountsFramesAndTheFirstCallbackOfAThreadRaisesItsPriorityOnce) {
  StderrCapture err;
  VirtualDeviceSpec spec;
  spec.pace = VirtualPace::Manual;
  const std::string id = virtual_audio_add_device(spec);
  const CountsSince counted;
  Result<OutputStream> out = open();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(virtual_audio_pump(id, 3));
  EXPECT_EQ(counted(&EngineStatsSnapshot::callback_count), 3u);
  // Three callbacks of 480 frames make 1440. The counter goes by frames: counting both channels
  // separately would give 2880.
  EXPECT_EQ(counted(&EngineStatsSnapshot::samples_rendered), 1440u);
  // Whether the system grants the raise depends on who runs the test; either way one raise
  // prints one outcome, or the fallback line and then one outcome.
  const std::vector<std::string> raised = priority_lines(err.text());
  EXPECT_TRUE(one_raise(raised, 0)) << err.text();

  // A rebuilt stream runs on a new thread, which raises itself again.
  out->output.close();
  Result<OutputStream> again = open();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(virtual_audio_pump(id, 2));
  const std::vector<std::string> after = priority_lines(err.text());
  // The captured text still holds the first raise, so checking starts after its lines. If that
  // raise printed the fallback and one outcome, raised.size() is 2 and the new lines begin at
  // index 2.
  EXPECT_TRUE(one_raise(after, raised.size())) << err.text();
}
