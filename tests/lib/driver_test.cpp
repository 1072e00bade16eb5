// The headless driver as a user scripts it: a real process fed a script on standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_server.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The driver is built beside the tests: build/src next to build/tests.
std::string driver_path() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" /
          "quenvar-synth-driver")
      .string();
}

struct DriverRun {
  int exit_code = -1;
  std::vector<json> answers;
  std::string stdout_text;
};

// Runs the driver on the virtual device with `script` on its standard input, in a fresh home
// and temporary folder.
DriverRun run_driver(const std::string& script, const std::string& options,
                     const std::string& home) {
  const std::string dir = make_test_dir("qs-driver");
  const std::string in = dir + "/script.jsonl", out = dir + "/answers.jsonl";
  std::ofstream(in) << script;
  const std::string cmd = "HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/config' TMPDIR='" +
                          dir + "' '" + driver_path() + "' " + options + " < '" + in + "' > '" +
                          out + "' 2>'" + dir + "/stderr.txt'";
  DriverRun r;
  const int status = std::system(cmd.c_str());
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream answers(out);
  std::stringstream all;
  all << answers.rdbuf();
  r.stdout_text = all.str();
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);)
    r.answers.push_back(json::parse(line, nullptr, false));
  return r;
}

TEST(Driver, AScriptedRunStartsTheEnginePlaysNotesAndReadsTheirCount) {
  ASSERT_TRUE(fs::exists(driver_path())) << driver_path();
  const std::string home = make_test_dir("qs-home");
  const std::string script =
      R"({"cmd": "native_bass_note", "args": {"freq": 110, "velocity": 0.8, "durationSec": 0.5, "delaySec": 0}}
{"cmd": "start_native_engine"}
{"cmd": "start_native_engine", "args": {"ignored": true}}
{"cmd": "native_bass_note", "args": {"freq": 110, "velocity": 0.8, "durationSec": 0.5, "delaySec": 0}}
{"cmd": "native_bass_note", "args": {"freq": 220, "velocity": 1.5, "durationSec": 0.5, "delaySec": 0.1}}
{"cmd": "native_drum_hit", "args": {"sample": "kick", "pitch": 60, "velocity": 1, "delaySec": 0}}
{"cmd": "native_pad_note", "args": {"freq": 440, "velocity": 0.5, "durationSec": 1, "delaySec": 0}}

{"cmd": "native_panic", "bytes": "AAE="}
{"cmd": "native_crash", "bytes": "AAE="}
{"cmd": "native_foo"}
not json
{"sleep": 0.3}
{"cmd": "native_engine_stats"}
{"cmd": "native_audio_data"}
)";
  DriverRun r = run_driver(script, "--output virtual --pace fast", home);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.answers.size(), 14u) << r.stdout_text;  // the blank line is skipped
  EXPECT_EQ(r.answers[0], json({{"err", "Audio engine not started"}}));
  const std::string started = r.answers[1].value("ok", "");
  EXPECT_EQ(started.rfind("Native audio engine started on 'Virtual Output'", 0), 0u) << started;
  EXPECT_EQ(r.answers[2], json({{"ok", "Audio engine already running"}}));
  for (int i : {3, 4, 5, 6, 7}) EXPECT_EQ(r.answers[i], json({{"ok", nullptr}})) << i;
  EXPECT_EQ(r.answers[8]["err"],
            "invalid args `velocity` for command `native_crash`: command native_crash expected a "
            "value for key velocity but the IPC call used a bytes payload");
  EXPECT_EQ(r.answers[9], json({{"err", "Command native_foo not found"}}));
  EXPECT_TRUE(r.answers[10].contains("err"));
  EXPECT_EQ(r.answers[11], json({{"ok", nullptr}}));
  const json& stats = r.answers[12]["ok"];
  EXPECT_EQ(stats["bass_notes_received"], 2);
  EXPECT_EQ(stats["drum_hits_received"], 1);
  EXPECT_EQ(stats["pad_notes_received"], 1);
  EXPECT_GT(stats["samples_rendered"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r.answers[13]["ok"]["fft_db"].size(), 64u);
  EXPECT_EQ(r.answers[13]["ok"]["wave"].size(), 256u);
}

TEST(Driver, ARecordingStartedFromAScriptLeavesItsWavFileAtTheAnsweredPath) {
  const std::string home = make_test_dir("qs-home");
  const std::string script = R"({"cmd": "start_native_engine"}
{"cmd": "native_bass_note", "args": {"freq": 110, "velocity": 1, "durationSec": 0.5, "delaySec": 0}}
{"cmd": "native_start_recording", "args": {"durationSec": 1}}
{"sleep": 2.5}
)";
  DriverRun r = run_driver(script, "--output virtual --rate 44100 --pace realtime", home);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.answers.size(), 4u) << r.stdout_text;
  const std::string started = r.answers[0].value("ok", "");
  EXPECT_NE(started.find("sample rate: 44100Hz"), std::string::npos) << started;
  const std::string path = r.answers[2].value("ok", "");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home) / "Documents" / "Quenvar Synth");
  ASSERT_TRUE(fs::exists(path)) << path;
  // One second of 16-bit stereo at the device's rate after a 44-byte header.
  EXPECT_EQ(fs::file_size(path), 44u + 44100u * 4u);
  std::ifstream wav(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
  bool sound = false;
  for (std::size_t i = 44; i + 1 < bytes.size() && !sound; i += 2) sound = bytes[i] || bytes[i + 1];
  EXPECT_TRUE(sound) << "the bass note should be in the recording";
}

TEST(Driver, WithoutAnOutputOptionItPlaysOnThePulseAudioServersDefaultSink) {
  if (!pulse_test_server_available()) GTEST_SKIP() << "no pulseaudio on this machine";
  PulseTestServer server = pulse_test_server_prepare();
  ASSERT_TRUE(pulse_test_server_start(server));
  const std::string home = make_test_dir("qs-home");
  const std::string script = R"({"cmd": "start_native_engine"}
{"cmd": "native_bass_note", "args": {"freq": 110, "velocity": 1, "durationSec": 0.2, "delaySec": 0}}
{"sleep": 0.5}
{"cmd": "native_engine_stats"}
)";
  DriverRun r = run_driver(script, "", home);
  pulse_test_server_stop(server);
  pulse_test_server_remove(server);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.answers.size(), 4u) << r.stdout_text;
  const std::string started = r.answers[0].value("ok", "");
  EXPECT_EQ(started.rfind("Native audio engine started on 'Speakers_A'", 0), 0u) << r.answers[0];
  EXPECT_EQ(r.answers[3]["ok"]["bass_notes_received"], 1);
  // An idle null sink may take up to 2 s to ask for its first block; the worker renders
  // ahead into the ring meanwhile.
  EXPECT_GT(r.answers[3]["ok"]["render_frame"].get<std::uint64_t>(), 0u) << r.answers[3];
}

TEST(Driver, RefusesUnknownOptionsWithItsUsage) {
  const std::string home = make_test_dir("qs-home");
  for (const char* options :
       {"--output alsa", "--pace slow", "--rate x", "--rate 10", "--bogus", "--output"}) {
    DriverRun r = run_driver("", options, home);
    EXPECT_EQ(r.exit_code, 2) << options;
    EXPECT_EQ(r.stdout_text, "");
  }
  DriverRun help = run_driver("", "--help", home);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.stdout_text.rfind("usage: quenvar-synth-driver", 0), 0u);
}

}  // namespace
