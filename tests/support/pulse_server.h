// A private PulseAudio server for one test process, started like scripts/pulse-test-server.sh:
// null sink "a" ("Speakers_A", 48,000 Hz, the default) and null sink "b" ("Headphones_B",
// 44,100 Hz). Each process gets its own, since ctest runs test processes in parallel and the
// tests change the default sink, unload sinks and kill streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PulseTestServer {
  std::string dir;     // runtime folder of the server
  std::string socket;  // its native socket; PULSE_SERVER points here
  pid_t pid = -1;
};

// False where no pulseaudio is installed (QS_NO_PULSE set by the test script, or no binary).
bool pulse_test_server_available();
// Makes the folder and points this process's clients (PULSE_SERVER) at the socket; no server yet.
PulseTestServer pulse_test_server_prepare();
// Starts the server on the prepared socket (again after a stop) and waits until it answers.
bool pulse_test_server_start(PulseTestServer& server);
// Ends the server by its pid and waits for it; harmless when it is not running.
void pulse_test_server_stop(PulseTestServer& server);
// Removes the folder after a final stop.
void pulse_test_server_remove(PulseTestServer& server);

// Runs pactl with the arguments against this process's server: its output, or none on failure.
std::optional<std::string> pactl(const std::string& args);

// A recording of a sink's monitor by parec as interleaved float samples. Start it at least
// 2.5 s before the sound: an idle null sink renders in blocks of up to 2 s.
struct MonitorRecording {
  pid_t pid = -1;
  std::string path;
  std::uint32_t rate = 0;
  std::uint16_t channels = 2;
};
MonitorRecording monitor_recording_start(const std::string& sink, std::uint32_t rate,
                                         const std::string& path);
// Stops parec and returns what it recorded.
std::vector<float> monitor_recording_stop(MonitorRecording& rec);

// Frequency in Hz of one channel's tone from the median period between rising zero crossings,
// between the first and the last sample whose level exceeds `floor`; 0 when there is none.
double tone_frequency(const std::vector<float>& interleaved, std::uint16_t channels,
                      std::uint16_t channel, std::uint32_t rate, float floor = 0.05f);
// RMS of one channel between the first and the last sample whose level exceeds `floor`.
double tone_rms(const std::vector<float>& interleaved, std::uint16_t channels,
                std::uint16_t channel, float floor = 0.05f);

// Plays silence on a sink from another client (pacat) at a rate. A sink that plays something
// keeps its rate; an idle one takes the rate of a stream the server moves onto it.
pid_t pulse_play_silence(const std::string& sink, std::uint32_t rate);
// Ends a child started by these helpers and waits for it.
void pulse_child_stop(pid_t pid);

// Ends a playback stream from the server's side, as a user's mixer can (pactl has no such
// command): the stream's client sees it killed.
bool pulse_kill_sink_input(std::uint32_t index);
