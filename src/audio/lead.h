// Lead bank: 16 voices of three detuned oscillators through a low-pass that follows the
// amplitude envelope. Worker thread only; no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/voice.h"

struct LeadConfig {
  float gain = 0.126f;
  float attack = 0.005f;
  float decay = 0.15f;
  float sustain = 0.05f;
  float release = 0.4f;
  float detune_cents = 12.0f;
  float filter_base_freq = 2000.0f;
  float filter_octaves = 2.0f;
  OscCode osc_code = OscCode::Triangle;
};

struct LeadVoice {
  std::uint64_t start = 0;
  std::uint64_t release_at = 0;
  std::uint64_t end = 0;
  float velocity = 0.0f;
  float phase[3] = {};
  float phase_inc[3] = {};
  float lp_state = 0.0f;
  float amp_release_level = 0.0f;
  float filter_release_level = 0.0f;  // the filter follows the one envelope: always equal
  float last_out = 0.0f;
  float declick_offset = 0.0f;
  float declick_step = 0.0f;
  bool active = false;
  bool release_levels_taken = false;
};

inline constexpr std::size_t kLeadVoices = 16;
using LeadBank = std::array<LeadVoice, kLeadVoices>;

std::size_t lead_note_on(LeadBank& bank, float freq, float velocity, float duration_sec,
                         float delay_sec, std::uint64_t now, const LeadConfig& config,
                         float sr) noexcept;
// The bank's output for frames now .. now + n - 1 (n <= kMaxSpan), and for frame `now` alone.
void lead_bank_render_span(LeadBank& bank, std::uint64_t now, std::size_t n,
                           const LeadConfig& config, float sr, float* out) noexcept;
float lead_bank_render(LeadBank& bank, std::uint64_t now, const LeadConfig& config,
                       float sr) noexcept;
