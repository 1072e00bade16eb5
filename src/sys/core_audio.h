// The Core Audio binding: an exclusive, event-driven render stream on the default endpoint.
// One record of operations per backend, chosen once per process before the engine starts:
// `alsa` (the product: the hw: device behind the sound server's default output, opened
// directly) or `virtual` (simulated endpoints for tests). The opening operations run on the
// worker thread and answer with results; the render operations run on the render thread,
// allocate nothing and answer with a borrowed error text (null on success) that stays valid
// while the client lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.h"
#include "sys/sound_server.h"

inline constexpr std::uint16_t kWaveFormatPcm = 0x0001;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 0x0003;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
inline constexpr std::uint32_t kSpeakerFrontLeft = 0x1;
inline constexpr std::uint32_t kSpeakerFrontRight = 0x2;

enum class WaveSubFormat { IeeeFloat, Pcm };

// A wave format as the device is asked for it: a plain one (`cb_size` 0, the last three fields
// unused) or an extensible one (`cb_size` 22).
struct WaveFormat {
  std::uint16_t format_tag = kWaveFormatExtensible;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint32_t avg_bytes_per_sec = 48000 * 8;
  std::uint16_t block_align = 8;
  std::uint16_t bits_per_sample = 32;
  std::uint16_t cb_size = 22;
  std::uint16_t valid_bits_per_sample = 32;
  std::uint32_t channel_mask = kSpeakerFrontLeft | kSpeakerFrontRight;
  WaveSubFormat sub_format = WaveSubFormat::IeeeFloat;
};

// Stereo extensible formats at `rate`: 32-bit float and 16-bit integer.
WaveFormat wave_format_f32_stereo(std::uint32_t rate) noexcept;
WaveFormat wave_format_i16_stereo(std::uint32_t rate) noexcept;
// Whether the samples are 32-bit float (else 16-bit integer), whatever the form.
bool wave_format_is_float(const WaveFormat& f) noexcept;

// Device periods in 100-nanosecond units.
struct DevicePeriod {
  std::int64_t default_period = 100000;
  std::int64_t minimum_period = 30000;
};

struct CoreAudioEndpoint;  // owned by the backend; ended by `release_endpoint`
struct CoreAudioClient;    // owned by the backend; ended by `release_client`, outlives its endpoint

struct CoreAudioBinding {
  const char* name;
  // Per-thread set-up of the platform's component model; nothing to do where there is none.
  void (*co_initialize)() noexcept;

  Result<CoreAudioEndpoint*> (*default_render_endpoint)();
  Result<std::string> (*friendly_name)(CoreAudioEndpoint* endpoint);
  Result<CoreAudioClient*> (*activate)(CoreAudioEndpoint* endpoint);
  void (*release_endpoint)(CoreAudioEndpoint* endpoint) noexcept;

  // Exclusive mode, this form; answers the format as the device takes it (its rate may differ
  // from the one asked). See `core_audio_query_format` for the other forms.
  Result<WaveFormat> (*is_format_supported)(CoreAudioClient* client, const WaveFormat& format);
  Result<DevicePeriod> (*get_device_period)(CoreAudioClient* client);
  // Exclusive, event-driven; buffer duration and periodicity both `period` (100 ns units).
  Status (*initialize)(CoreAudioClient* client, const WaveFormat& format, std::int64_t period);
  Status (*set_event_handle)(CoreAudioClient* client);
  Status (*get_service)(CoreAudioClient* client);  // the render client
  Status (*start)(CoreAudioClient* client);

  // Render thread from here on.
  const char* (*get_buffer_size)(CoreAudioClient* client, std::uint32_t* frames) noexcept;
  const char* (*get_buffer)(CoreAudioClient* client, std::uint32_t frames,
                            std::uint8_t** data) noexcept;
  const char* (*release_buffer)(CoreAudioClient* client, std::uint32_t frames) noexcept;
  // Waits for the device's period event for at most `timeout_ms`; a time-out is not reported.
  void (*wait_for_event)(CoreAudioClient* client, std::uint32_t timeout_ms) noexcept;
  const char* (*stop)(CoreAudioClient* client) noexcept;
  void (*release_client)(CoreAudioClient* client) noexcept;
};

// Owners that release an endpoint or a client through the binding that made it.
struct CoreAudioEndpointRelease {
  const CoreAudioBinding* binding = nullptr;
  void operator()(CoreAudioEndpoint* e) const noexcept { binding->release_endpoint(e); }
};
struct CoreAudioClientRelease {
  const CoreAudioBinding* binding = nullptr;
  void operator()(CoreAudioClient* c) const noexcept { binding->release_client(c); }
};
using CoreAudioEndpointPtr = std::unique_ptr<CoreAudioEndpoint, CoreAudioEndpointRelease>;
using CoreAudioClientPtr = std::unique_ptr<CoreAudioClient, CoreAudioClientRelease>;

// The process-wide binding; `alsa` unless a test or the driver chose another first.
const CoreAudioBinding& core_audio();
void core_audio_select(const CoreAudioBinding& binding);

const CoreAudioBinding& alsa_core_audio_binding();
const CoreAudioBinding& virtual_core_audio_binding();

// Asks for `format` unchanged; when refused, for the same stereo format in its plain form and
// with other channel masks. Answers the first form accepted, or the refusal of the unchanged one.
Result<WaveFormat> core_audio_query_format(const CoreAudioBinding& binding, CoreAudioClient* client,
                                           const WaveFormat& format);

// An ALSA PCM device as `hw:CARD,DEVICE` names it.
struct AlsaPcmAddress {
  int card = 0;
  int device = 0;
};
// The card and device behind a sound-server sink: `alsa.card` and `alsa.device` (PulseAudio's
// ALSA sinks, PipeWire's PulseAudio server), else `api.alsa.pcm.card` and `api.alsa.pcm.device`
// (PipeWire). The first pair with either key present is taken whole or not at all: an error
// says which key is missing or malformed. None for a sink with neither pair (Bluetooth,
// network, null, virtual, a filter).
Result<std::optional<AlsaPcmAddress>> alsa_pcm_from_sink_properties(
    const SinkProperties& properties);

// Unicode lower-casing of a UTF-8 name (invalid bytes become U+FFFD first).
std::string core_audio_lowercase(std::string_view name);
