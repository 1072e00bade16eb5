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

// Renders the group of eight pad or lead voices g[0..7] over frames now .. now + n - 1 into the
// bank's sums (slot order) and counts of non-zero outputs. The lead's low-pass follows its one
// envelope, which also sets its filter release level.
template <class Voice, class Config>
[[gnu::always_inline]] inline bool three_osc_group_render(Voice* g, const Config& c,
                                                          std::uint64_t now, std::size_t n,
                                                          float sr, F32x8* outs) noexcept {
  constexpr bool kFiltered = requires(Voice & v) {
    v.lp_state;
  };
  SpanLanes s;
  if (!span_lanes(g, now, n, s)) return false;
  const EnvTimes e = env_times(c.attack, c.decay, c.sustain, c.release);
  // Envelopes (and the lead's filter coefficients) voice by voice, frames side by side.
  LaneRows env;
  [[maybe_unused]] LaneRows coeff;
  for (std::size_t l = 0; l < kLanes; ++l) {
    Voice& v = g[l];
    std::size_t from, to;
    if (!span_lane(s, l, from, to)) {
      row_clear(env[l], n);
      if constexpr (kFiltered) row_clear(coeff[l], n);
      continue;
    }
    if constexpr (kFiltered) {
      env_run(e, v.start, v.release_at, v.amp_release_level, v.release_levels_taken, now, from, to,
              n, sr, env[l]);
      v.filter_release_level = v.amp_release_level;  // one envelope drives both
      coeff_run(env[l], coeff[l], from, to, n, c.filter_base_freq, c.filter_octaves, sr);
    } else {
      env_run(e, v.start, v.release_at, v.release_level, v.release_levels_taken, now, from, to, n,
              sr, env[l]);
    }
  }
  // Oscillators, filter and declick frame by frame, voices side by side.
  F32x8 phase[3], inc[3], delta[3], velocity, lp = {};
  DeclickLanes declick;
  for (std::size_t l = 0; l < kLanes; ++l) {
    const Voice& v = g[l];
    for (int k = 0; k < 3; ++k) {
      phase[k][l] = v.phase[k];
      inc[k][l] = v.phase_inc[k];
      delta[k][l] = v.phase_inc[k] / kTwoPi;
    }
    velocity[l] = v.velocity;
    if constexpr (kFiltered) lp[l] = v.lp_state;
    declick_lane_load(declick, l, v);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const I32x8 iv = lanes_splat(static_cast<std::int32_t>(i));
    const I32x8 on = ~lanes_ilt(iv, s.from) & lanes_ilt(iv, s.to);
    if (!lanes_any(on)) {
      outs[i] = F32x8{};
      continue;
    }
    const F32x8 o0 = osc_lanes(c.osc_code, phase[0], delta[0]);
    const F32x8 o1 = osc_lanes(c.osc_code, phase[1], delta[1]);
    const F32x8 o2 = osc_lanes(c.osc_code, phase[2], delta[2]);
    for (int k = 0; k < 3; ++k) phase[k] = phase_advance(phase[k], inc[k], on);
    const F32x8 mix = (o0 + o1 + o2) * 0.33333334f;
    F32x8 y;
    if constexpr (kFiltered) {
      lp = lanes_select(on, lp + rows_column(coeff, i) * (mix - lp), lp);
      y = rows_column(env, i) * lp * velocity * c.gain;
    } else {
      y = rows_column(env, i) * mix * velocity * c.gain;
    }
    outs[i] = declick_lanes(declick, y, on);
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    Voice& v = g[l];
    if (s.to[l] <= s.from[l]) continue;
    for (int k = 0; k < 3; ++k) v.phase[k] = phase[k][l];
    if constexpr (kFiltered) v.lp_state = lp[l];
    declick_lane_store(declick, l, v);
  }
  return true;
}

// The bank's output for frames now .. now + n - 1: the sum scaled by 1/sqrt of the voices heard.
template <std::size_t N, class Voice, class Config>
[[gnu::always_inline]] inline void three_osc_bank_render(std::array<Voice, N>& bank,
                                                         const Config& c, std::uint64_t now,
                                                         std::size_t n, float sr,
                                                         float* out) noexcept {
  static_assert(N % kLanes == 0);
  constexpr std::size_t kGroups = N / kLanes;
  F32x8 outs[kGroups][kMaxSpan];
  bool used[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g)
    used[g] = three_osc_group_render(bank.data() + g * kLanes, c, now, n, sr, outs[g]);
  // The voices' outputs in slot order, after the groups, so that the additions of one frame
  // overlap with the next frame's instead of waiting on each frame's oscillators.
  int last = 0;
  float scale = 1.0f;
  for (std::size_t f = 0; f < n; ++f) {
    float sum = 0.0f;
    int sounding = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (used[g]) bank_add(outs[g][f], sum, sounding);
    }
    if (sounding != last) {
      last = sounding;
      scale = bank_scale(last);
    }
    out[f] = sum * scale;
  }
}
