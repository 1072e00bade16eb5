// Drum sampler: the four decoded drum samples, a pool of eight sample voices and the kick, snare
// and hat buses, each with high-pass, low-pass and peaking sections and a drive stage.
// Loading runs at the worker's set-up; everything else on the worker thread without allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "audio/biquad.h"
#include "audio/samples.h"
#include "sys/result.h"

// kick, snare, hat (closed), hatOpen.
struct DrumSamples {
  std::array<std::vector<float>, 4> buffers;
};

struct DrumVoice {
  std::uint64_t start = 0;
  float position = 0.0f;  // source samples, fractional
  float rate = 1.0f;      // source samples per output frame
  float velocity = 0.0f;
  std::uint8_t sample_index = 0;
  bool active = false;
};

inline constexpr std::size_t kDrumVoices = 8;
using DrumPool = std::array<DrumVoice, kDrumVoices>;

struct DrumConfig {
  float kick_gain = 0.316f;
  float snare_gain = 0.1f;
  float hat_gain = 0.0316f;
};

struct DrumBusFx {
  Biquad hp, lp, peak;
  float dist_amount = 0.0f;  // 0..0.99
  float dist_wet = 0.0f;     // 0..1
};

// One bus's settings as the page sends them.
struct DrumBusSettings {
  float hp_freq, lp_freq, peak_freq, peak_gain_db, dist_amount, dist_wet;
};

// Decodes kick, snare, hat, hatOpen; the first failure gives "Failed to decode '{}': {}".
Result<DrumSamples> load_drum_samples(SampleLookup lookup = sample_file_bytes);
DrumPool drum_voice_pool() noexcept;

// Index of a sample name ("kick", "snare", "hat", "hatOpen", exact bytes), or -1.
int drum_sample_index(std::string_view name) noexcept;
// Starts a hit at now + delay; false (and nothing changed) for an unknown name. A kick sets
// `last_kick_frame` to its start.
bool trigger_drum(DrumPool& pool, float pitch, float velocity, float delay_sec,
                  std::string_view name, std::uint64_t now, float sr,
                  std::uint64_t& last_kick_frame) noexcept;
// The sampler's output for frames now .. now + n - 1 (n <= 256), through the three buses;
// advances the voices.
void render_drums_span(DrumPool& pool, std::uint64_t now, std::size_t n, const DrumSamples& samples,
                       const DrumConfig& config, std::array<DrumBusFx, 3>& buses,
                       float* out) noexcept;
// The same for one frame.
float render_drums(DrumPool& pool, std::uint64_t frame, const DrumSamples& samples,
                   const DrumConfig& config, std::array<DrumBusFx, 3>& buses) noexcept;
float drum_bus_process(DrumBusFx& bus, float x) noexcept;
// Redesigns one bus at `sr`, keeping its filter memories; drive settings are clamped.
void drum_bus_set(DrumBusFx& bus, const DrumBusSettings& s, float sr) noexcept;
// Pass-through: identity sections, drive off.
DrumBusFx drum_bus_identity() noexcept;
void drum_bus_clear_state(DrumBusFx& bus) noexcept;
// Frames of now .. now + n - 1 on which all eight voices sound (started and short of their
// sample's end), read from the pool before they are rendered. For measurements: it is not on the
// render path.
std::size_t drum_pool_full_frames(const DrumPool& pool, const DrumSamples& samples,
                                  std::uint64_t now, std::size_t n) noexcept;
