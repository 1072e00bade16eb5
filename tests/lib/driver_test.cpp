// The headless driver as a user scripts it: a real process fed a script on standard input.
#include <fcntl.h>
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

#include "driver_util.h"
#include "support/pulse_server.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One driver process gets the whole script, so later answers depend on earlier lines. The first
// bass note comes before the engine is started and must fail, which is why the statistics near the
// end count two bass notes although three were sent.
TEST(Driver, AScriptedRunStartsTheEnginePlaysNotesAndReadsTheirCount) {
  ASSERT_TRUE(fs::exists(driver_path())) << driver_path();
  // The driver gets this new folder as HOME, so nothing in the real home is read or written.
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
  // `run_driver` returns once the driver has exited, so all answers are there to be compared. They
  // come in script order, one JSON value a line.
  DriverRun r = run_driver(script, "--output virtual --pace fast", home);
  EXPECT_EQ(r.exit_code, 0);
  // This has to be an ASSERT: the checks below index up to 13, and a shorter list would be read
  // past its end.
  ASSERT_EQ(r.answers.size(), 14u) << r.stdout_text;  // the blank line is skipped
  EXPECT_EQ(r.answers[0], json({{"err", "Audio engine not started"}}));
  // `value` gives "" when the answer has no "ok" key, so a failed start shows up as a text
  // mismatch with the answer printed instead of as an exception.
  const std::string started = r.answers[1].value("ok", "");
  EXPECT_EQ(started.rfind("Native audio engine started on 'Virtual Output'", 0), 0u) << started;
  EXPECT_EQ(r.answers[2], json({{"ok", "Audio engine already running"}}));
  // Answers 3 to 7 are the four notes and the panic. The note with velocity 1.5 is accepted too,
  // and so is the panic with a bytes payload, because that command takes no arguments that the
  // payload could fail to supply.
  for (int i : {3, 4, 5, 6, 7}) EXPECT_EQ(r.answers[i], json({{"ok", nullptr}})) << i;
  EXPECT_EQ(r.answers[8]["err"],
            "invalid args `velocity` for command `native_crash`: command native_crash expected a "
            "value for key velocity but the IPC call used a bytes payload");
  // An unknown command and the line that is not JSON both get an error in their turn, and the
  // script goes on. In "not json" the parser expects `null` after the n, so the o at byte 2 is the
  // first wrong one.
  EXPECT_EQ(r.answers[9], json({{"err", "Command native_foo not found"}}));
  EXPECT_EQ(r.answers[10],
            json({{"err", "invalid request: not JSON (invalid literal at byte 2)"}}));
  EXPECT_EQ(r.answers[11], json({{"ok", nullptr}}));
  // A reference into `r.answers`, not a copy. The counts show that the notes reached the engine,
  // which an "ok" answer alone would not prove.
  const json& stats = r.answers[12]["ok"];
  EXPECT_EQ(stats["bass_notes_received"], 2);
  EXPECT_EQ(stats["drum_hits_received"], 1);
  EXPECT_EQ(stats["pad_notes_received"], 1);
  EXPECT_GT(stats["samples_rendered"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r.answers[13]["ok"]["fft_db"].size(), 64u);
  EXPECT_EQ(r.answers[13]["ok"]["wave"].size(), 256u);
}

// The realtime pace makes the script's sleep matter: the one-second capture has to be complete
// before the input ends, and 2.5 seconds leave it room. The note is sent before the recording is
// started and lasts half a second, so its sound falls inside the capture.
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
  // The rate is checked first because the expected file size below is worked out from 44100.
  EXPECT_NE(started.find("sample rate: 44100Hz"), std::string::npos) << started;
  // The third answer holds the path of the file. If the command failed this is "", and the folder
  // comparison and the existence check report it.
  const std::string path = r.answers[2].value("ok", "");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home) / "Documents" / "Quenvar Synth");
  ASSERT_TRUE(fs::exists(path)) << path;
  // One second of 16-bit stereo at the device's rate after a 44-byte header.
  EXPECT_EQ(fs::file_size(path), 44u + 44100u * 4u);
  std::ifstream wav(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), std::istreambuf_iterator<char>());
  // Guards the reads of the header tags at offsets 0 and 8, which would otherwise run past a file
  // that was cut short.
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
  EXPECT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
  bool sound = false;
  // Starts after the 44 header bytes and goes through the 16-bit samples two bytes at a time. One
  // nonzero byte is enough to tell sound from silence, so the loop stops there.
  for (std::size_t i = 44; i + 1 < bytes.size() && !sound; i += 2) sound = bytes[i] || bytes[i + 1];
  EXPECT_TRUE(sound) << "the bass note should be in the recording";
}

// The only run here that plays with no options at all, so the choice of output is left to the
// driver's own default.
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
  // `run_driver` has waited for the driver to exit, so the server is no longer needed. It is
  // stopped and removed before the checks because a failing ASSERT leaves the test at once and
  // would skip the cleanup.
  pulse_test_server_stop(server);
  pulse_test_server_remove(server);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.answers.size(), 4u) << r.stdout_text;
  const std::string started = r.answers[0].value("ok", "");
  // The name in quotes is the sink the driver picked, so this fails if it fell back to another
  // output such as the virtual one.
  EXPECT_EQ(started.rfind("Native audio engine started on 'Speakers_A'", 0), 0u) << r.answers[0];
  EXPECT_EQ(r.answers[3]["ok"]["bass_notes_received"], 1);
  // An idle null sink may take up to 2 s to ask for its first block; the worker renders
  // ahead into the ring meanwhile.
  EXPECT_GT(r.answers[3]["ok"]["render_frame"].get<std::uint64_t>(), 0u) << r.answers[3];
}

// Refused options end the driver with status 2 and leave standard output empty, so a reader of the
// answers never meets text that is not JSON. Asking for help is no error: it exits with 0 and
// prints the usage on standard output.
TEST(Driver, RefusesUnknownOptionsWithItsUsage) {
  const std::string home = make_test_dir("qs-home");
  // `run_driver` splits each string at blanks, so "--output alsa" becomes two arguments and the
  // last entry is an option without its value. "--rate 10" is a proper number and still refused.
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

// Requests that once ended the driver or held all of their bytes: each is answered with an
// error, and the next request is answered as usual.
TEST(Driver, HostileLinesAreAnsweredWithAnErrorAndTheDriverGoesOn) {
  constexpr std::size_t kCap = 1 << 20;  // the README's line cap
  // 200,000 bytes here and 600,001 for the nested objects below, both well under the cap of
  // 1,048,576, so it must be the depth and not the length that gets them refused.
  const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  deep_objects += "1" + std::string(100000, '}');
  // A request of exactly the cap is still read; one byte more is not.
  const std::string at_cap_head = R"({"sleep": 0, "pad": ")";
  // The head is 21 bytes and the closing quote and brace are 2, so 1,048,553 fill characters bring
  // the line to exactly 1,048,576 bytes. The line break added later does not count towards the
  // cap.
  const std::string at_cap = at_cap_head + std::string(kCap - at_cap_head.size() - 2, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string line;
    json answer;
  };
  const json too_long = {{"err", "invalid request: line longer than 1048576 bytes"}};
  const json too_deep = {{"err", "invalid request: nested more than 64 levels deep"}};
  // Puts a parser message into the full answer. The byte positions in these messages count from 1:
  // in `{"sleep":0}` followed by a NUL, the object takes bytes 1 to 11 and the NUL is byte 12.
  auto not_json = [](const char* why) {
    return json({{"err", std::string("invalid request: not JSON (") + why + ")"}});
  };
  // Characters are also counted from 1. In "AAF=" the F is 000101, and before a single '=' its low
  // two bits carry no data, so the 1 there is refused as character 3. In "/w==" the w is 110000,
  // whose low four bits are clear, so it passes.
  auto bad_base64 = [](const char* why) {
    return json(
        {{"err", std::string("invalid request: \"bytes\" must be base64 text (") + why + ")"}});
  };
  // The cases sit in pairs around each limit. The request object is itself a level, so 63 arrays
  // inside it make 64 and pass, while 64 make 65 and fail. Cases with `native_foo` expect "not
  // found", which shows that the request was read in full before the lookup. Strings holding a NUL
  // are built with an explicit length, since otherwise they would end at it.
  const std::vector<Case> cases = {
      {"arguments nested 100,000 deep in arrays",
       R"({"cmd": "native_crash", "args": )" + deep_arrays + "}", too_deep},
      {"arguments nested 100,000 deep in objects",
       R"({"cmd": "native_crash", "args": )" + deep_objects + "}", too_deep},
      {"a whole request nested 100,000 deep", deep_arrays, too_deep},
      {"a request of 64 levels",
       R"({"cmd": "native_foo", "args": )" + std::string(63, '[') + std::string(63, ']') + "}",
       {{"err", "Command native_foo not found"}}},
      {"a request of 65 levels",
       R"({"cmd": "native_foo", "args": )" + std::string(64, '[') + std::string(64, ']') + "}",
       too_deep},
      {"a line of exactly the cap", at_cap, {{"ok", nullptr}}},
      {"a line one byte over the cap", at_cap.substr(0, at_cap.size() - 1) + " }", too_long},
      {"a line of 5 MiB", R"({"cmd": "native_panic", "pad": ")" + std::string(5 << 20, 'y') + "\"}",
       too_long},
      {"a name that is not UTF-8", "{\"cmd\": \"native_\xff\"}",
       not_json("invalid string: ill-formed UTF-8 byte at byte 17")},
      {"a name with a NUL",
       R"({"cmd": "native_panic\u0000"})",
       {{"err", std::string("Command native_panic") + '\0' + " not found"}}},
      {"a NUL byte in the line", std::string("{\"cmd\"\0: 1}", 11),
       not_json("unexpected NUL character at byte 7")},
      {"text after a NUL", std::string("{\"sleep\":0}\0junk", 16),
       not_json("unexpected NUL character at byte 12")},
      {"a NUL at the end", std::string("{\"sleep\":0}\0", 12),
       not_json("unexpected NUL character at byte 12")},
      {"a NUL inside a string", std::string("{\"cmd\": \"native_panic\0\"}", 24),
       not_json("unexpected NUL character at byte 22")},
      {"a NUL first", std::string("\0{\"sleep\":0}", 12),
       not_json("unexpected NUL character at byte 1")},
      {"an error before a NUL", std::string("{\"cmd\" x\0", 9),
       not_json("invalid literal at byte 8")},
      {"a request cut short", R"({"cmd": "native_panic")",
       not_json("unexpected end of input at byte 23")},
      {"a number beyond a double", R"({"cmd": "native_crash", "args": {"velocity": 1e999}})",
       not_json("number out of range at byte 50")},
      {"bytes of a length that is not a multiple of 4",
       R"({"cmd": "native_panic", "bytes": "AAE"})",
       bad_base64("its length is not a multiple of 4")},
      {"bytes in the URL-safe alphabet", R"({"cmd": "native_panic", "bytes": "AA-_"})",
       bad_base64("character 3 is not in the base64 alphabet")},
      {"bytes with a blank", R"({"cmd": "native_panic", "bytes": "AA E"})",
       bad_base64("character 3 is not in the base64 alphabet")},
      {"bytes with a NUL", R"({"cmd": "native_panic", "bytes": "AAE\u0000"})",
       bad_base64("character 4 is not in the base64 alphabet")},
      {"bytes with padding inside", R"({"cmd": "native_panic", "bytes": "AA=AAAAA"})",
       bad_base64("'=' at character 3, before its end")},
      {"bytes with three '='", R"({"cmd": "native_panic", "bytes": "A==="})",
       bad_base64("more than two '=' at its end")},
      {"bytes with unused bits set before '=='", R"({"cmd": "native_panic", "bytes": "AAAAAB=="})",
       bad_base64("character 6 has unused bits set")},
      {"bytes with unused bits set before '='", R"({"cmd": "native_panic", "bytes": "AAF="})",
       bad_base64("character 3 has unused bits set")},
      {"bytes with only the used bits set before '=='",
       R"({"cmd": "native_foo", "bytes": "/w=="})",
       {{"err", "Command native_foo not found"}}},
      {"valid bytes",
       R"({"cmd": "native_foo", "bytes": "AAE="})",
       {{"err", "Command native_foo not found"}}},
      {"valid bytes to a command without arguments",
       R"({"cmd": "native_panic", "bytes": "AAE="})",
       {{"err", "Audio engine not started"}}},
      {"empty bytes",
       R"({"cmd": "native_foo", "bytes": ""})",
       {{"err", "Command native_foo not found"}}},
      {"JSON that is not an object",
       R"(["native_panic"])",
       {{"err", "invalid request: expected a JSON object on one line"}}},
      {"a sleep of 1e300 seconds",
       R"({"sleep": 1e300})",
       {{"err", "invalid request: \"sleep\" must be a number of seconds from 0 to 86400"}}},
      {"a sleep below 0",
       R"({"sleep": -1})",
       {{"err", "invalid request: \"sleep\" must be a number of seconds from 0 to 86400"}}},
  };
  std::string script;
  // A harmless request follows each case, so the answer to case i is at 2i and the follow-up's at
  // 2i + 1. A driver that stopped or lost its place in the input would break the second one.
  for (const Case& c : cases) script += c.line + "\n{\"sleep\": 0}\n";
  script += "{\"sleep\": 0}";  // the last line needs no line break
  DriverRun r = run_driver(
      DriverSetup{script, "--output virtual --pace fast", make_test_dir("qs-home"), {}, -1});
  // The exit code is -1 when a signal ended the driver, so the signal is printed to tell a crash
  // from an ordinary failure.
  EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal;
  // Two answers a case and one for the last line. The output is cut to 2,000 characters so that a
  // failure message stays readable.
  ASSERT_EQ(r.answers.size(), 2 * cases.size() + 1) << r.stdout_text.substr(0, 2000);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r.answers[2 * i], cases[i].answer) << cases[i].what;
    EXPECT_EQ(r.answers[2 * i + 1], json({{"ok", nullptr}})) << "after " << cases[i].what;
  }
  EXPECT_EQ(r.answers.back(), json({{"ok", nullptr}}));
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the process. Both
// halves therefore check that no signal ended the driver, and then how it exited.
TEST(Driver, WithoutAReaderOfStandardErrorTheCommandsGoOnAndWithoutOneOfItsAnswersItStops) {
  const std::string script = R"({"cmd": "start_native_engine"}
{"cmd": "native_bass_note", "args": {"freq": 110, "velocity": 1.5, "durationSec": 0.2, "delaySec": 0}}
{"sleep": 0.3}
{"cmd": "native_engine_stats"}
)";
  // The last value, 2, makes standard error the pipe without a reader. The velocity of 1.5 is out
  // of range on purpose, so that the driver has a notice to write there.
  DriverRun r = run_driver(
      DriverSetup{script, "--output virtual --pace fast", make_test_dir("qs-home"), {}, 2});
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.answers.size(), 4u) << r.stdout_text;
  EXPECT_TRUE(r.answers[0].contains("ok")) << r.answers[0];
  EXPECT_EQ(r.answers[1], json({{"ok", nullptr}}));  // clamped, its notice lost
  // The note still reached the engine after its notice could not be written.
  EXPECT_EQ(r.answers[3]["ok"]["bass_notes_received"], 1);

  // Without a reader of its answers the driver stops instead of playing the rest unheard.
  DriverRun unread = run_driver(
      DriverSetup{script, "--output virtual --pace fast", make_test_dir("qs-home"), {}, 1});
  EXPECT_EQ(unread.signal, 0);
  EXPECT_EQ(unread.exit_code, 1);
}

// Without a sound server the answer keeps its text, and standard error says what was tried.
TEST(Driver, WithoutASoundServerTheStartSaysWhatWasTriedOnStandardError) {
  // Nothing is ever created in this folder, so neither socket path below can exist.
  const std::string dir = make_test_dir("qs-nopulse");
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string tried;
  };
  // An entry ending in '=' takes the variable out of the driver's environment. The second case
  // removes the settings that could point a PulseAudio client elsewhere, which leaves the socket
  // under XDG_RUNTIME_DIR.
  const std::vector<Case> cases = {
      {"PULSE_SERVER names a socket that is not there",
       {"PULSE_SERVER=unix:" + dir + "/gone/native"},
       "at PULSE_SERVER=unix:" + dir + "/gone/native"},
      {"the default socket of the runtime folder",
       {"PULSE_SERVER=", "PULSE_RUNTIME_PATH=", "DISPLAY=", "XDG_RUNTIME_DIR=" + dir},
       "at " + dir + "/pulse/native"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DriverRun r = run_driver(DriverSetup{R"({"cmd": "start_native_engine"})"
                                         "\n",
                                         "", make_test_dir("qs-home"), c.env, -1});
    // A start that fails is an ordinary error answer, so the driver still reaches the end of its
    // input and exits with 0.
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.answers.size(), 1u) << r.stdout_text;
    EXPECT_EQ(r.answers[0], json({{"err", "No default output device available"}}));
    const std::string cause = "[native audio] PulseAudio server could not be reached (";
    const std::size_t at = r.stderr_text.find(cause);
    ASSERT_NE(at, std::string::npos) << r.stderr_text;
    // Cuts out the rest of the line from the cause onwards, so the address has to be on that same
    // line and not just somewhere in the log.
    const std::string line = r.stderr_text.substr(at, r.stderr_text.find('\n', at) - at);
    EXPECT_NE(line.find(c.tried), std::string::npos) << line;
    EXPECT_EQ(r.stderr_text.find(cause, at + 1), std::string::npos) << "one line only";
  }
}

}  // namespace
