// Master chain. Single precision throughout; the limiter rescans its window on a fixed
// 96-frame rhythm so a peak that has left the line stops holding the gain down.
#include "audio/master.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kPreGain = 0.4f;
constexpr float kThresholdDb = 16.0f;
constexpr float kDbPerNeper = 8.68588924f;
constexpr float kNeperPerDb = 0.115129247f;
constexpr float kCeiling = 0.944f;
constexpr float kDuckFloor = 0.45f;
constexpr float kDuckRise = 0.55f;

float smoothing(float seconds, float sr) noexcept { return std::exp(-1.0f / (seconds * sr)); }

}  // namespace

float master_compress(MasterState& s, float x) noexcept {
  const float over = 0.5f * std::log(x * x + 1e-20f) * kDbPerNeper + kThresholdDb;
  float t;
  if (over <= -s.comp_knee_half_db) {
    t = 0.0f;
  } else if (over >= s.comp_knee_half_db) {
    t = over * s.comp_slope;
  } else {
    const float k = over + s.comp_knee_half_db;
    t = k * k * s.comp_knee_scale * s.comp_slope;
  }
  const float coef = t > s.gain_reduction_db ? s.comp_attack_coef : s.comp_release_coef;
  s.gain_reduction_db = (s.gain_reduction_db - t) * coef + t;
  return x * std::exp(s.gain_reduction_db * -kNeperPerDb);
}

float master_saturate(const Saturation& sat, float x) noexcept {
  if (!(sat.wet > 0.0f && sat.amount > 0.0f)) return x;
  const float k = 2.0f * sat.amount / (1.0f - sat.amount);
  const float s = (k + 1.0f) * x / (k * std::fabs(x) + 1.0f);
  return s * sat.wet + (1.0f - sat.wet) * x;
}

float master_limit(MasterState& s, float x) noexcept {
  const float old = s.limiter_line[s.limiter_index];
  s.limiter_line[s.limiter_index] = x;
  if (++s.limiter_index == kLimiterWindow) s.limiter_index = 0;
  const float ax = std::fabs(x);
  if (ax > s.limiter_peak) s.limiter_peak = ax;
  if (++s.limiter_peak_count == kLimiterWindow) {
    float peak = 0.0f;
    for (float v : s.limiter_line) peak = std::max(peak, std::fabs(v));
    s.limiter_peak = peak;
    s.limiter_peak_count = 0;
  }
  const float peak_sq = s.limiter_peak * s.limiter_peak;
  const float target = peak_sq > s.limiter_ceiling_sq ? kCeiling / std::sqrt(peak_sq) : 1.0f;
  const float coef = s.limiter_gain > target ? s.limiter_attack_coef : s.limiter_release_coef;
  s.limiter_gain = (s.limiter_gain - target) * coef + target;
  return old * s.limiter_gain;
}

MasterState master_state_new(float sr) noexcept {
  MasterState s;
  s.comp_attack_coef = smoothing(0.01f, sr);
  s.comp_release_coef = smoothing(0.25f, sr);
  s.limiter_attack_coef = smoothing(0.001f, sr);
  s.limiter_release_coef = smoothing(0.05f, sr);
  return s;
}

MasterChain master_chain_new(float sr) {
  MasterChain m;
  m.state = master_state_new(sr);
  m.effects = effects_new(sr);
  return m;
}

std::uint32_t master_duck_frames(float sr) noexcept {
  const float v = 0.155f * sr;
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

float master_duck(std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                  std::uint32_t duck_frames) noexcept {
  if (!last_kick_frame || *last_kick_frame > now) return 1.0f;
  const std::uint64_t since = now - *last_kick_frame;
  if (since >= duck_frames) return 1.0f;
  const float length = std::max(static_cast<float>(duck_frames), 1.0f);
  return (static_cast<float>(since) / length) * kDuckRise + kDuckFloor;
}

float master_mix(const VoiceFrame& in, float duck) noexcept {
  float dry = in.drums;
  dry += in.lead;
  dry += in.bell;
  dry += in.pluck;
  dry += in.choir;
  dry += in.saw_lead;
  dry += in.crash;
  dry += duck * ((in.bass + in.pad) + in.sub_bass);
  return dry;
}

float master_after_effects(MasterChain& m, float stage) noexcept {
  float x = (m.state.input_gain * kPreGain) * stage;
  if (m.eq.enabled) {
    x = biquad_process(m.eq.low, x);
    x = biquad_process(m.eq.mid, x);
    x = biquad_process(m.eq.high, x);
  }
  x = master_compress(m.state, x);
  x = master_saturate(m.saturation, x);
  return master_limit(m.state, x);
}

float master_process(MasterChain& m, float dry) noexcept {
  const EffectsOut fx = effects_process(m.effects, dry);
  return master_after_effects(m, (fx.c + fx.r) + fx.e);
}

void master_set_input_gain(MasterState& s, float gain) noexcept {
  s.input_gain = std::min(4.0f, std::max(0.0f, gain));
}

void master_set_eq(MasterEq& eq, float low_freq, float low_gain_db, float mid_freq,
                   float mid_gain_db, float high_freq, float high_gain_db, float sr) noexcept {
  biquad_set_peaking(eq.low, low_freq, low_gain_db, sr);
  biquad_set_peaking(eq.mid, mid_freq, mid_gain_db, sr);
  biquad_set_peaking(eq.high, high_freq, high_gain_db, sr);
  eq.enabled = std::fabs(low_gain_db) >= 0.05f || std::fabs(mid_gain_db) >= 0.05f ||
               std::fabs(high_gain_db) >= 0.05f;
}

void master_set_saturation(Saturation& sat, float amount, float wet) noexcept {
  sat.amount = std::min(0.99f, std::max(0.0f, amount));
  sat.wet = std::min(1.0f, std::max(0.0f, wet));
}

void master_eq_clear(MasterEq& eq) noexcept {
  biquad_clear_state(eq.low);
  biquad_clear_state(eq.mid);
  biquad_clear_state(eq.high);
}
