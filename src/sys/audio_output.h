// The audio output library: shared-mode float streams on the default output device.
// One record of operations per backend, chosen once per process before the engine starts:
// `pulse` (the product, libpulse) or `virtual` (simulated devices for tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sys/result.h"

enum class SampleFormat { F32, I16, U16, I32 };

// The library's own name for a sample format ("f32", "i16", ...).
const char* sample_format_name(SampleFormat f) noexcept;

struct AudioDevice {
  std::string id;  // backend's handle: a sink name, or a virtual device's id
};

struct OutputConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
};

// Callbacks of one stream. Both run on the stream's own thread, one call at a time; the data
// callback gets the whole device buffer of a period as interleaved floats (length counts the
// samples of all channels). They must not allocate, lock or block.
struct StreamCallbacks {
  std::function<void(float* data, std::size_t samples)> data;
  std::function<void(const std::string& error)> error;
};

struct AudioStream;  // owned by the backend; ended by `drop`

struct AudioBackend {
  const char* short_name;  // shown in start texts: "PulseAudio" for the product
  std::optional<AudioDevice> (*default_output_device)();
  Result<std::string> (*device_name)(const AudioDevice& device);
  Result<OutputConfig> (*default_output_config)(const AudioDevice& device);
  // The stream uses the configuration's channels and rate with the device's default buffer.
  Result<AudioStream*> (*build_output_stream)(const AudioDevice& device, const OutputConfig& config,
                                              StreamCallbacks callbacks);
  Status (*play)(AudioStream* stream);
  // Stops the stream; when it returns no callback runs any more and the callbacks are released.
  void (*drop)(AudioStream* stream);
  // Why the last `default_output_device` on the calling thread found none (the server could
  // not be reached, it has no sink, ...), for a log line; empty when it found one.
  std::string (*no_device_cause)();
};

// The process-wide backend; `pulse` unless a test or the driver chose another first.
const AudioBackend& audio_output();
void audio_output_select(const AudioBackend& backend);

const AudioBackend& pulse_audio_backend();
const AudioBackend& virtual_audio_backend();
