// One second-order filter section (transposed direct form II) with the three cookbook designs
// used by the drum buses and the master EQ. Worker thread; no allocation.
#pragma once

struct Biquad {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;  // divided by a0
  float z1 = 0.0f, z2 = 0.0f;
};

inline float biquad_process(Biquad& q, float x) noexcept {
  const float y = q.b0 * x + q.z1;
  q.z1 = q.b1 * x + q.z2 - q.a1 * y;
  q.z2 = q.b2 * x - q.a2 * y;
  return y;
}

// The designs replace the coefficients and keep z1, z2. A frequency at or above half the
// sample rate would make the section unstable, so it is held just below it.
void biquad_set_highpass(Biquad& q, float freq, float sample_rate) noexcept;
void biquad_set_lowpass(Biquad& q, float freq, float sample_rate) noexcept;
void biquad_set_peaking(Biquad& q, float freq, float gain_db, float sample_rate) noexcept;
inline void biquad_clear_state(Biquad& q) noexcept { q.z1 = q.z2 = 0.0f; }
inline Biquad biquad_identity() noexcept { return Biquad{}; }
