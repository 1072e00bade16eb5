// The layer voices: sub-bass and saw lead (synthesised, four voices each), bell and choir
// (pitched samples), pluck (noise-filled delay line) and crash (decaying band of noise). Their
// settings are fixed. Loading runs at the worker's set-up; the rest on the worker thread without
// allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/samples.h"
#include "sys/result.h"

struct LayerSettings {
  float subbass_gain = 0.22f;
  float subbass_attack = 0.005f;
  float subbass_release = 0.15f;
  float saw_lead_gain = 0.2f;
  float saw_lead_attack = 0.02f;
  float saw_lead_decay = 0.1f;
  float saw_lead_sustain = 0.7f;
  float saw_lead_release = 0.25f;
  float saw_lead_cutoff = 3000.0f;
  float bell_gain = 0.18f;
  float choir_gain = 0.2f;
  float pluck_gain = 0.28f;
  float pluck_damping = 0.998f;
  float crash_gain = 0.18f;
  float crash_decay = 2.5f;
};

struct LayerSamples {
  std::array<std::vector<float>, 4> bells;  // bell-C4, bell-D4, bell-E4, bell-F4
  std::vector<float> choir;                 // choir-Cmaj, averaged to mono
  std::array<float, 4> bell_notes = {60.0f, 62.0f, 64.0f, 65.0f};
};

struct SubBassVoice {
  std::uint64_t start = 0;
  std::uint64_t release_at = 0;
  float velocity = 0.0f;
  float phase = 0.0f;
  float phase_inc = 0.0f;
  float level = 1.0f;  // last gate level; the release decays from it
  bool active = false;
};

struct SawLeadVoice {
  std::uint64_t start = 0;
  std::uint64_t release_at = 0;
  float velocity = 0.0f;
  float phase = 0.0f;      // cycles
  float phase_inc = 0.0f;  // cycles per frame
  float level = 1.0f;
  float lp_state = 0.0f;
  bool active = false;
};

struct BellVoice {
  unsigned sample_index = 0;
  std::uint64_t start = 0;
  float velocity = 0.0f;
  float position = 0.0f;
  float rate = 1.0f;
  bool active = false;
};

struct ChoirVoice {
  std::uint64_t start = 0;
  float velocity = 0.0f;
  float position = 0.0f;
  float rate = 1.0f;
  bool active = false;
};

inline constexpr std::size_t kPluckLine = 1024;

struct PluckVoice {
  std::array<float, kPluckLine> line{};
  unsigned period = 0;  // 8..1024 entries of `line` in use
  unsigned index = 0;
  std::uint64_t start = 0;
  float velocity = 0.0f;
  std::uint32_t remaining = 0;
  bool active = false;
};

struct CrashVoice {
  std::uint64_t start = 0;
  float velocity = 0.0f;
  std::uint32_t rng = 0x12345678u;
  float level = 0.0f;
  float decay_mul = 0.0f;
  float lp1 = 0.0f, lp2 = 0.0f;
  bool active = false;
};

struct LayerVoices {
  std::array<SubBassVoice, 4> sub_bass;
  std::array<SawLeadVoice, 4> saw_lead;
  std::array<BellVoice, 8> bell;
  std::array<ChoirVoice, 4> choir;
  std::array<PluckVoice, 8> pluck;
  std::array<CrashVoice, 4> crash;
};

// Every voice back to idle, pluck lines zeroed, in place.
void layer_voices_reset(LayerVoices& v) noexcept;

// Decodes the four bells, then the choir; the first failure gives "Failed to decode '{}': {}".
Result<LayerSamples> load_layer_samples(SampleLookup lookup = sample_file_bytes);

// 32-bit linear congruential step; returns a sample in [-1, 1) from bits 8..23 of the new state.
inline float noise_next(std::uint32_t& state) noexcept {
  state = state * 1103515245u + 12345u;
  return static_cast<float>(static_cast<int>((state >> 8) & 0xFFFFu) - 32768) / 32768.0f;
}

// 69 + 12 log2(freq / 440), not rounded.
float note_from_freq(float freq) noexcept;

// Lowest-index free slot, else the earliest start (lowest index on ties).
template <class Voice, std::size_t N>
std::size_t choose_earliest_slot(const std::array<Voice, N>& bank) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (!bank[i].active) return i;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (bank[i].start < bank[best].start) best = i;
  }
  return best;
}

void subbass_note_on(LayerVoices& v, float freq, float velocity, float duration_sec,
                     float delay_sec, std::uint64_t now, float sr) noexcept;
void saw_lead_note_on(LayerVoices& v, float freq, float velocity, float duration_sec,
                      float delay_sec, std::uint64_t now, float sr) noexcept;
void bell_note_on(LayerVoices& v, const LayerSamples& samples, float freq, float velocity,
                  float delay_sec, std::uint64_t now, float sr) noexcept;
void choir_note_on(LayerVoices& v, float freq, float velocity, float delay_sec, std::uint64_t now,
                   float sr) noexcept;
void pluck_note_on(LayerVoices& v, float freq, float velocity, float delay_sec, std::uint64_t now,
                   float sr) noexcept;
void crash_on(LayerVoices& v, const LayerSettings& s, float velocity, float delay_sec,
              std::uint64_t now, float sr) noexcept;

// Each family's output for frames now .. now + n - 1 (n <= 256), gain included; advances its
// voices.
void subbass_bank_render_span(LayerVoices& v, const LayerSettings& s, std::uint64_t now,
                              std::size_t n, float sr, float* out) noexcept;
void saw_lead_bank_render_span(LayerVoices& v, const LayerSettings& s, std::uint64_t now,
                               std::size_t n, float sr, float* out) noexcept;
void bell_bank_render_span(LayerVoices& v, const LayerSamples& samples, const LayerSettings& s,
                           std::uint64_t now, std::size_t n, float* out) noexcept;
void choir_bank_render_span(LayerVoices& v, const LayerSamples& samples, const LayerSettings& s,
                            std::uint64_t now, std::size_t n, float* out) noexcept;
void pluck_bank_render_span(LayerVoices& v, const LayerSettings& s, std::uint64_t now,
                            std::size_t n, float* out) noexcept;
void crash_bank_render_span(LayerVoices& v, const LayerSettings& s, std::uint64_t now,
                            std::size_t n, float* out) noexcept;
// The same for frame `now` alone.
float subbass_bank_render(LayerVoices& v, const LayerSettings& s, std::uint64_t now,
                          float sr) noexcept;
float saw_lead_bank_render(LayerVoices& v, const LayerSettings& s, std::uint64_t now,
                           float sr) noexcept;
float bell_bank_render(LayerVoices& v, const LayerSamples& samples, const LayerSettings& s,
                       std::uint64_t now) noexcept;
float choir_bank_render(LayerVoices& v, const LayerSamples& samples, const LayerSettings& s,
                        std::uint64_t now) noexcept;
float pluck_bank_render(LayerVoices& v, const LayerSettings& s, std::uint64_t now) noexcept;
float crash_bank_render(LayerVoices& v, const LayerSettings& s, std::uint64_t now) noexcept;
