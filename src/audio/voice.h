// Pieces shared by the three subtractive synth banks (bass, pad, lead): waveforms, the ADSR
// envelope, declick, slot choice and start phases; and the bass bank itself. Worker thread only;
// nothing here allocates.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "audio/frames.h"
#include "audio/vecmath.h"

enum class OscCode : std::uint8_t { Saw = 0, Triangle = 1, Sine = 2, Square = 3 };

// "sine"/"fatsine", "triangle"/"fattriangle"/"tri"/"fattri", "square"/"fatsquare"; anything
// else is a saw. The "fat" forms pick the same waveform: the oscillator count is per bank.
OscCode osc_type_from_name(std::string_view name) noexcept;

// PolyBLEP sawtooth for phase tau and increment delta, both in cycles.
inline float polyblep_saw(float tau, float delta) noexcept {
  const float naive = 2.0f * tau - 1.0f;
  float c = 0.0f;
  if (delta > tau) {
    const float x = tau / delta;
    c = 2.0f * x - x * x - 1.0f;
  } else if (tau > 1.0f - delta) {
    const float x = (tau - 1.0f) / delta;
    c = x * x + 2.0f * x + 1.0f;
  }
  return naive - c;
}

// A bank renders up to one block per call: envelopes voice by voice, eight frames at a time;
// oscillators, filters and declick frame after frame with the voices side by side, eight slots
// to a group, one lane per slot (voice_lanes.h); the bank sum still adds the voices in slot
// order.
inline constexpr std::size_t kMaxSpan = 256;
inline constexpr std::size_t kLanes = 8;

// Envelope times of one frame: raw values for the comparisons, floored ones for the divisions.
struct EnvTimes {
  float attack, decay, sustain, release;
  float attack_div, decay_div, release_div;
};

inline EnvTimes env_times(float attack, float decay, float sustain, float release) noexcept {
  constexpr float kFloor = 0.000001f;
  return {attack,
          decay,
          sustain,
          release,
          std::fmax(attack, kFloor),
          std::fmax(decay, kFloor),
          std::fmax(release, kFloor)};
}

// Start phase in [0, 2pi) from a 0..modulus-1 remainder: a pure function of the start frame, so
// notes that start together are in phase.
inline float start_phase(std::uint64_t h, std::uint64_t modulus) noexcept {
  return (static_cast<float>(h % modulus) / static_cast<float>(modulus)) * kTwoPi;
}
inline std::uint64_t start_hash(std::uint64_t t0) noexcept {
  return t0 * 0x9E3779B1ull;
}

// The slot for a note starting at t0: a free one; else the releasing one nearest its end; else
// the oldest started; else (all scheduled later) the latest scheduled. Ties: lowest index.
template <class Voice, std::size_t N>
std::size_t choose_synth_slot(const std::array<Voice, N>& bank, std::uint64_t t0) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (!bank[i].active) return i;
  }
  std::size_t best = N;
  for (std::size_t i = 0; i < N; ++i) {
    const Voice& v = bank[i];
    if (v.release_at <= t0 && v.end > t0 && (best == N || v.end - t0 < bank[best].end - t0))
      best = i;
  }
  if (best != N) return best;
  for (std::size_t i = 0; i < N; ++i) {
    if (bank[i].start <= t0 && (best == N || bank[i].start < bank[best].start)) best = i;
  }
  if (best != N) return best;
  best = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (bank[i].start > bank[best].start) best = i;
  }
  return best;
}

// Carries a taken slot's last output into the new note (to fall to 0 over 64 frames).
template <class Voice>
void declick_capture(Voice& v) noexcept {
  if (v.active && !(v.last_out == 0.0f)) {
    v.declick_offset = v.last_out;
    v.declick_step = v.last_out * 0.015625f;
  } else {
    v.declick_offset = 0.0f;
    v.declick_step = 0.0f;
  }
}

// Takes the slot for a synth note starting `delay_sec` after `now` and sets what bass, pad and
// lead notes share: declick, gate and end frames. Returns the slot; the caller sets the rest.
template <class Voice, std::size_t N>
std::size_t synth_note_begin(std::array<Voice, N>& bank, float velocity, float duration_sec,
                             float delay_sec, float release_sec, std::uint64_t now,
                             float sr) noexcept {
  const std::uint64_t t0 = now + secs_to_frames(delay_sec, sr);
  const std::uint64_t gate = secs_to_frames(duration_sec, sr);
  const std::size_t slot = choose_synth_slot(bank, t0);
  Voice& v = bank[slot];
  declick_capture(v);
  v.active = true;
  v.release_levels_taken = false;
  v.velocity = velocity;
  v.start = t0;
  v.release_at = t0 + gate;
  v.end = v.release_at + secs_to_frames(release_sec, sr);
  return slot;
}

// One-pole low-pass coefficient for cutoff fc.
inline float one_pole_coeff(float fc, float sr) noexcept {
  return (1.0f / sr) / (1.0f / (kTwoPi * fc) + 1.0f / sr);
}

// 1/sqrt(n) for n sounding voices of a pad or lead frame; no scaling below two.
inline float bank_scale(int n) noexcept {
  return n >= 2 ? 1.0f / std::sqrt(static_cast<float>(n)) : 1.0f;
}

struct BassConfig {
  float gain = 0.251f;
  float amp_attack = 0.005f;
  float amp_decay = 0.2f;
  float amp_sustain = 0.6f;
  float amp_release = 0.3f;
  float filter_base_freq = 100.0f;
  float filter_octaves = 3.0f;
  float filter_attack = 0.005f;
  float filter_decay = 0.18f;
  float filter_sustain = 0.4f;
  float filter_release = 0.3f;
  OscCode osc_code = OscCode::Saw;
};

struct BassVoice {
  std::uint64_t start = 0;
  std::uint64_t release_at = 0;
  std::uint64_t end = 0;
  float velocity = 0.0f;
  float phase = 0.0f;
  float phase_inc = 0.0f;
  float lp_state = 0.0f;
  float amp_release_level = 0.0f;
  float filter_release_level = 0.0f;
  float last_out = 0.0f;
  float declick_offset = 0.0f;
  float declick_step = 0.0f;
  bool active = false;
  bool release_levels_taken = false;
};

inline constexpr std::size_t kBassVoices = 8;
using BassBank = std::array<BassVoice, kBassVoices>;

// Starts a note at now + delay on the slot chosen for that frame; returns the slot.
std::size_t bass_note_on(BassBank& bank, float freq, float velocity, float duration_sec,
                         float delay_sec, std::uint64_t now, const BassConfig& config,
                         float sr) noexcept;

// Amplitude envelope and filter cutoff (Hz) of a sounding voice on frame `now`; takes the
// release levels on the first release frame.
struct BassEnvelopes {
  float amp;
  float cutoff;
};
BassEnvelopes bass_voice_envelopes(BassVoice& v, std::uint64_t now, const BassConfig& config,
                                   float sr) noexcept;
// One voice's output on frame `now` (0 when silent).
float bass_voice_render(BassVoice& v, std::uint64_t now, const BassConfig& config,
                        float sr) noexcept;
// Plain sum of the eight voices, slot 0 first, for frames now .. now + n - 1 (n <= kMaxSpan).
void bass_bank_render_span(BassBank& bank, std::uint64_t now, std::size_t n,
                           const BassConfig& config, float sr, float* out) noexcept;
float bass_bank_render(BassBank& bank, std::uint64_t now, const BassConfig& config,
                       float sr) noexcept;

template <class Bank>
std::uint64_t bank_active_count(const Bank& bank) noexcept {
  std::uint64_t n = 0;
  for (const auto& v : bank) n += v.active ? 1 : 0;
  return n;
}

// Frames of now .. now + n - 1 on which every slot of a synth bank sounds (started and not yet
// at its end), read from the bank as it stands before they are rendered. For measurements: it
// is not on the render path.
template <class Bank>
std::size_t bank_full_frames(const Bank& bank, std::uint64_t now, std::size_t n) noexcept {
  std::uint64_t from = now, to = now + n;
  for (const auto& v : bank) {
    if (!v.active) return 0;
    from = v.start > from ? v.start : from;
    to = v.end < to ? v.end : to;
  }
  return to > from ? static_cast<std::size_t>(to - from) : 0;
}
