// The `virtual` audio output backend: simulated devices for tests and throughput runs.
// Devices have a name, rate, channels and format; the default is switchable; every operation
// can be made to fail; each stream has its own callback thread that asks for a period of
// frames at the device's pace, as fast as possible, or only when a test pumps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/audio_output.h"

enum class VirtualPace {
  Realtime,  // one period every period's duration
  Fast,      // periods back to back with a short sleep between them (a real-time callback
             // thread must not spin: it would starve a renderer sharing its core)
  Manual,    // only when `virtual_audio_pump` asks
};

struct VirtualDeviceSpec {
  std::string name = "Speakers_A";
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t period_frames = 480;
  VirtualPace pace = VirtualPace::Realtime;
  // Faults: an empty text means the operation succeeds.
  bool name_unreadable = false;
  std::string config_error;
  std::string build_error;
  std::string play_error;
  std::chrono::milliseconds config_delay{0};  // a device that answers late
  std::size_t keep_played_frames = 48000 * 10;  // played frames kept for inspection
};

// Forgets every device and stream state; no default device afterwards.
void virtual_audio_reset();
// Adds a device and returns its id; the first device added becomes the default.
std::string virtual_audio_add_device(const VirtualDeviceSpec& spec);
void virtual_audio_remove_device(const std::string& id);
// Makes a device the default, or leaves no default device.
void virtual_audio_set_default(const std::optional<std::string>& id);
// Changes a device's settings (the rate of a live device can change, as a null sink's can).
void virtual_audio_update_device(const std::string& id, const VirtualDeviceSpec& spec);

// Times the device's default configuration was asked for.
int virtual_audio_config_requests(const std::string& id);
// Number of streams built on a device and not yet dropped.
int virtual_audio_open_streams(const std::string& id);
// Manual pace: runs `periods` data callbacks on the device's open stream and waits for them.
// Returns false when the device has no open stream.
bool virtual_audio_pump(const std::string& id, int periods = 1);
// Reports a stream error on the device's open stream (on its callback thread).
bool virtual_audio_raise_stream_error(const std::string& id, const std::string& text);
// Interleaved samples the device's streams have played, oldest first (bounded).
std::vector<float> virtual_audio_played(const std::string& id);
// Frames played since the device was added.
std::uint64_t virtual_audio_frames_played(const std::string& id);
