/*
 * Computes the coefficients of one filter section: each design limits the frequency, derives its
 * angle and bandwidth term, and has set divide the raw terms by a0.
 */
#include "audio/biquad.h"

#include <cmath>

namespace {

constexpr float kTwoPi = 6.2831855f;

float held_below_nyquist(float freq, float sample_rate) noexcept {
  // At 48000 Hz the limit is about 23976. A NaN frequency fails the comparison and becomes the
  // limit too.
  const float limit = std::nextafter(sample_rate * 0.5f, 0.0f) * 0.999f;
  return freq < limit ? freq : limit;
}

void set(Biquad& q, float b0, float b1, float b2, float a0, float a1, float a2) noexcept {
  q.b0 = b0 / a0;
  q.b1 = b1 / a0;
  q.b2 = b2 / a0;
  q.a1 = a1 / a0;
  q.a2 = a2 / a0;
}

}  // namespace

void biquad_set_highpass(Biquad& q, float freq, float sample_rate) noexcept {
  const float w0 = kTwoPi * held_below_nyquist(freq, sample_rate) / sample_rate;
  const float c = std::cos(w0), s = std::sin(w0);
  // Equals s / (2Q) with Q about 0.707, the Butterworth response without a resonant bump.
  const float alpha = s / 1.414f;
  set(q, (1.0f + c) / 2.0f, -(1.0f + c), (1.0f + c) / 2.0f, 1.0f + alpha, -2.0f * c, 1.0f - alpha);
}

void biquad_set_lowpass(Biquad& q, float freq, float sample_rate) noexcept {
  const float w0 = kTwoPi * held_below_nyquist(freq, sample_rate) / sample_rate;
  const float c = std::cos(w0), s = std::sin(w0);
  const float alpha = s / 1.414f;
  set(q, (1.0f - c) / 2.0f, 1.0f - c, (1.0f - c) / 2.0f, 1.0f + alpha, -2.0f * c, 1.0f - alpha);
}

void biquad_set_peaking(Biquad& q, float freq, float gain_db, float sample_rate) noexcept {
  const float w0 = kTwoPi * held_below_nyquist(freq, sample_rate) / sample_rate;
  const float c = std::cos(w0), s = std::sin(w0);
  const float alpha = s * 0.5f;
  // The centre gain is a squared, hence 40 and not 20: 12 dB gives a near 2, a gain near 4.
  const float a = std::pow(10.0f, gain_db / 40.0f);
  set(q, 1.0f + alpha * a, -2.0f * c, 1.0f - alpha * a, 1.0f + alpha / a, -2.0f * c,
      1.0f - alpha / a);
}
