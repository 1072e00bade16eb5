// The `virtual` Core Audio binding: simulated render endpoints for tests and benchmarks.
// Endpoints have a name, the formats and rates they accept, device periods and a period event
// that ticks at the device's pace, as fast as asked, or only when a test pumps it. Any
// operation can be made to fail, and what the render thread wrote is kept for inspection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/core_audio.h"

enum class CoreAudioOp {
  DefaultEndpoint,
  FriendlyName,
  Activate,
  IsFormatSupported,
  GetDevicePeriod,
  Initialize,
  SetEventHandle,
  GetService,
  Start,
  GetBufferSize,
  GetBuffer,
  ReleaseBuffer,
  Stop,
};
inline constexpr std::size_t kCoreAudioOpCount = 13;

enum class VirtualEventPace {
  Realtime,  // one event per period's duration
  Fast,      // the event is always set
  Manual,    // an event per `core_audio_virtual_pump`
};

// Calls `first_call` .. `first_call` + `calls` - 1 of `op` on the endpoint fail with `text`
// (`calls` < 0: every call from `first_call` on). Calls are counted per endpoint from 1.
struct VirtualFault {
  CoreAudioOp op;
  std::string text;
  int first_call = 1;
  int calls = -1;
};

struct VirtualEndpointSpec {
  std::string name = "Speakers (Virtual)";
  bool name_unreadable = false;
  bool accepts_f32 = true;
  bool accepts_i16 = true;
  bool accepts_extensible = true;  // false: only the plain form of a format is taken
  std::vector<std::uint32_t> rates = {44100, 48000, 96000};
  std::uint32_t reported_rate = 0;  // nonzero: the accepted form carries this rate instead
  DevicePeriod period;
  std::uint32_t buffer_frames = 0;  // what GetBufferSize reports; 0: one period of frames
  VirtualEventPace pace = VirtualEventPace::Realtime;
  std::vector<VirtualFault> faults;
  std::chrono::milliseconds activate_delay{0};  // an endpoint that answers late
  std::size_t keep_frames = 48000 * 10;         // written frames kept for inspection
};

// Forgets every endpoint; no default endpoint afterwards. Clients still open keep working.
void core_audio_virtual_reset();
// Adds an endpoint and returns its id; the first endpoint added becomes the default.
std::string core_audio_virtual_add_endpoint(const VirtualEndpointSpec& spec);
void core_audio_virtual_set_default(const std::optional<std::string>& id);

// Calls made of `op` on the endpoint, counted as each call begins.
int core_audio_virtual_calls(const std::string& id, CoreAudioOp op);
// Clients activated on the endpoint and not yet released.
int core_audio_virtual_open_clients(const std::string& id);
// The format and period (100 ns units) that the endpoint's last client was initialised with.
std::optional<WaveFormat> core_audio_virtual_format(const std::string& id);
std::int64_t core_audio_virtual_period(const std::string& id);

// Waits until the render thread of the endpoint's last client has begun waiting for its event
// `rounds` times in all (the first wait follows the first round). False after 5 s.
bool core_audio_virtual_wait_rounds(const std::string& id, std::uint64_t rounds);
// Manual pace: sets the event `rounds` times, waiting each time until the render thread has
// finished that round and waits again. False when it stops waiting (no client, loop ended).
bool core_audio_virtual_pump(const std::string& id, int rounds = 1);
// Times the render thread began waiting for its event.
std::uint64_t core_audio_virtual_waits(const std::string& id);

// Bytes written to the endpoint, oldest first, up to `keep_frames` frames of every client.
std::vector<std::uint8_t> core_audio_virtual_written(const std::string& id);
std::uint64_t core_audio_virtual_frames_written(const std::string& id);
