// Pad bank: 32 voices of three detuned oscillators, no filter. Worker thread only; no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/voice.h"

struct PadConfig {
  float gain = 0.0631f;
  float attack = 1.5f;
  float decay = 0.5f;
  float sustain = 0.85f;
  float release = 1.8f;  // also fixes the end frame of notes started while in force
  float detune_cents = 30.0f;
  OscCode osc_code = OscCode::Saw;
};

struct PadVoice {
  std::uint64_t start = 0;
  std::uint64_t release_at = 0;
  std::uint64_t end = 0;
  float velocity = 0.0f;
  float phase[3] = {};
  float phase_inc[3] = {};  // low, centre, high
  float release_level = 0.0f;
  float last_out = 0.0f;
  float declick_offset = 0.0f;
  float declick_step = 0.0f;
  bool active = false;
  bool release_levels_taken = false;
};

inline constexpr std::size_t kPadVoices = 32;
using PadBank = std::array<PadVoice, kPadVoices>;

PadBank pad_bank_new() noexcept;
std::size_t pad_note_on(PadBank& bank, float freq, float velocity, float duration_sec,
                        float delay_sec, std::uint64_t now, const PadConfig& config,
                        float sr) noexcept;
// The bank's output for frames now .. now + n - 1 (n <= kMaxSpan), and for frame `now` alone.
void pad_bank_render_span(PadBank& bank, std::uint64_t now, std::size_t n, const PadConfig& config,
                          float sr, float* out) noexcept;
float pad_bank_render(PadBank& bank, std::uint64_t now, const PadConfig& config, float sr) noexcept;
// New pad release time. Shortening brings the end of every held note forward to its own
// release_at plus the new release, never nearer than 1 ms past `now`; lengthening moves none.
void pad_release_set(PadBank& bank, PadConfig& config, float release, std::uint64_t now,
                     float sr) noexcept;

// Start phases and detuned increments of a three-oscillator voice (pad and lead).
template <class Voice>
void three_osc_start(Voice& v, std::uint64_t t0, float freq, float detune_cents,
                     float sr) noexcept {
  const std::uint64_t h = start_hash(t0);
  v.phase[0] = start_phase(h, 1000);
  v.phase[1] = start_phase(h >> 10, 1000);
  v.phase[2] = start_phase(h >> 20, 1000);
  const float down = std::exp2(detune_cents * 0.5f / -1200.0f);
  const float up = std::exp2(detune_cents * 0.5f / 1200.0f);
  v.phase_inc[0] = kTwoPi * freq * down / sr;
  v.phase_inc[1] = kTwoPi * freq / sr;
  v.phase_inc[2] = kTwoPi * freq * up / sr;
}
