// Master chain. Single precision throughout; the limiter rescans its window on a fixed
// 96-frame rhythm so a peak that has left the line stops holding the gain down.
#include "audio/master.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio/vecmath.h"

namespace {

constexpr float kPreGain = 0.4f;
// Added to the level, so the knee is centred on -16 dB.
constexpr float kThresholdDb = 16.0f;
// 20 / ln(10), from a natural log of amplitude to decibels; the next constant is its inverse.
constexpr float kDbPerNeper = 8.68588924f;
constexpr float kNeperPerDb = 0.115129247f;
// About -0.5 dB of full scale.
constexpr float kCeiling = 0.944f;
// Floor and rise add up to 1, so the duck ends without a step.
constexpr float kDuckFloor = 0.45f;
constexpr float kDuckRise = 0.55f;

// Coefficient for steps of the form (g - t) * coef + t: after `seconds`, the distance to the
// target has shrunk to 1/e, about 37 percent. For 0.01 s at 48000 Hz it is about 0.9979.
float smoothing(float seconds, float sr) noexcept {
  return std::exp(-1.0f / (seconds * sr));
}

// Size of the scratch buffer in compress_block and so the longest block it takes. It has to stay a
// multiple of 8, because lengths are rounded up to 8 there.
constexpr std::size_t kChunk = 256;

// The block path's vector log and exp for one frame, so that one frame and a block agree.
float lane_log(float v) noexcept {
  F32x8 x;
  vec_splat(v, x);
  vec_log(x, x);
  return x[0];
}

float lane_exp(float v) noexcept {
  F32x8 x;
  vec_splat(v, x);
  vec_exp(x, x);
  return x[0];
}

inline F32x4 splat4(float v) noexcept {
  return F32x4{v, v, v, v};
}

inline F32x4 abs4(F32x4 v) noexcept {
  // Clears the sign bit of each lane and leaves the other bits alone.
  return (F32x4)((I32x4)v & I32x4{0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff});
}

// The three EQ sections in one pass: each section's recurrence waits on its own last result, so
// running them side by side lets the processor overlap them.
void eq_block(MasterEq& eq, float* x, std::size_t n) noexcept {
  // The filters work on local copies; the states are stored back after the loop so the next block
  // carries on from them.
  Biquad lo = eq.low, mid = eq.mid, hi = eq.high;
  for (std::size_t i = 0; i < n; ++i) {
    float v = x[i];
    v = biquad_process(lo, v);
    v = biquad_process(mid, v);
    x[i] = biquad_process(hi, v);
  }
  eq.low = lo;
  eq.mid = mid;
  eq.high = hi;
}

// Works in passes over `level`: squared input, its log, target reduction in dB, smoothed
// reduction, then gain. Only the smoothing depends on the frame before, so the other passes can
// run in lanes. n must not exceed kChunk.
void compress_block(MasterState& s, float* x, std::size_t n) noexcept {
  // Eight frames at a time; lanes past n hold 1 and go unused.
  const std::size_t padded = (n + 7) & ~std::size_t{7};
  float level[kChunk];
  {
    // Keeps the log away from zero: silence reads as -200 dB instead of minus infinity.
    const F32x4 tiny = splat4(1e-20f);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const F32x4 v = vec4_load(x + i);
      vec4_store(level + i, v * v + tiny);
    }
    for (; i < n; ++i) level[i] = x[i] * x[i] + 1e-20f;
    // With n = 13, entries 13 to 15 are filled so that the last group of eight holds defined
    // values.
    for (; i < padded; ++i) level[i] = 1.0f;
  }
  for (std::size_t i = 0; i < padded; i += 8) {
    F32x8 v;
    vec_load(level + i, v);
    vec_log(v, v);
    vec_store(v, level + i);
  }
  // The target reduction of every frame: the knee's three pieces side by side, then the one
  // that applies picked lane by lane.
  const float knee = s.comp_knee_half_db, slope = s.comp_slope, scale = s.comp_knee_scale;
  {
    const F32x4 half = splat4(0.5f), db = splat4(kDbPerNeper), threshold = splat4(kThresholdDb);
    const F32x4 knee4 = splat4(knee), below = splat4(-knee), slope4 = splat4(slope);
    const F32x4 scale4 = splat4(scale), zero = splat4(0.0f);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      const F32x4 over = half * vec4_load(level + i) * db + threshold;
      const F32x4 k = over + knee4;
      F32x4 t = k * k * scale4 * slope4;
      // The order of the two picks matters with a knee of 0: at over = 0 both conditions hold and
      // the second one gives 0. The curved piece also starts from 0 at over = -knee.
      t = over >= knee4 ? over * slope4 : t;
      t = over <= below ? zero : t;
      vec4_store(level + i, t);
    }
    // The last one to three frames use the same formulas in the same order of operations as the
    // lanes, so a frame's place in the block should not change its curve.
    for (; i < n; ++i) {
      const float over = 0.5f * level[i] * kDbPerNeper + kThresholdDb;
      float t;
      if (over <= -knee) {
        t = 0.0f;
      } else if (over >= knee) {
        t = over * slope;
      } else {
        const float k = over + knee;
        t = k * k * scale * slope;
      }
      level[i] = t;
    }
  }
  const float attack = s.comp_attack_coef, release = s.comp_release_coef;
  // With an infinite or NaN coefficient, the step gives NaN even when g equals t. Skipping it
  // would then differ from master_compress, so in that case no step is skipped.
  const bool settles = std::isfinite(attack) && std::isfinite(release);  // 0 x coef is 0
  float g = s.gain_reduction_db;
  for (std::size_t i = 0; i < n; ++i) {
    const float t = level[i];
    // Once settled, g equals t and the step gives t back exactly; skipping it then lets the
    // next frame start without waiting for this one's arithmetic.
    if (g != t || !settles) {
      // Reduction is a positive number of dB, so a target above g means more compression and takes
      // the attack coefficient.
      const float coef = t > g ? attack : release;
      g = (g - t) * coef + t;
    }
    // From dB of reduction to the exponent of a gain: 6 dB gives -0.69, and exp of that is about
    // 0.5.
    level[i] = g * -kNeperPerDb;
  }
  s.gain_reduction_db = g;
  for (std::size_t i = n; i < padded; ++i) level[i] = 0.0f;
  for (std::size_t i = 0; i < padded; i += 8) {
    F32x8 v;
    vec_load(level + i, v);
    vec_exp(v, v);
    vec_store(v, level + i);
  }
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) vec4_store(x + i, vec4_load(x + i) * vec4_load(level + i));
  for (; i < n; ++i) x[i] = x[i] * level[i];
}

void saturate_block(const Saturation& sat, float* x, std::size_t n) noexcept {
  // Leaves the block untouched when either setting is zero, negative or NaN.
  if (!(sat.wet > 0.0f && sat.amount > 0.0f)) return;
  // Amount 0.5 gives k = 2: an input of 0.5 becomes 3 * 0.5 / (2 * 0.5 + 1) = 0.75, while 1 stays
  // 1. Quiet parts are lifted and full scale is kept.
  const float k = 2.0f * sat.amount / (1.0f - sat.amount);
  const F32x4 k4 = splat4(k), k1 = splat4(k + 1.0f), one = splat4(1.0f);
  const F32x4 wet = splat4(sat.wet), dry = splat4(1.0f - sat.wet);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const F32x4 v = vec4_load(x + i);
    const F32x4 s = k1 * v / (k4 * abs4(v) + one);
    vec4_store(x + i, s * wet + dry * v);
  }
  for (; i < n; ++i) x[i] = master_saturate(sat, x[i]);
}

// Largest |v| over the limiter's line. Every |v| is +0 or more, so the order of the comparisons
// does not change the result (a NaN never wins, as in one-by-one std::max from 0).
float line_peak(const float* line) noexcept {
  // The loads take four entries at a time, so any other window length would read past the end.
  static_assert(kLimiterWindow % 4 == 0);
  F32x4 peak = splat4(0.0f);
  for (int i = 0; i < kLimiterWindow; i += 4) {
    const F32x4 v = abs4(vec4_load(line + i));
    peak = peak < v ? v : peak;
  }
  float p = 0.0f;
  for (int l = 0; l < 4; ++l) p = std::max(p, peak[l]);
  return p;
}

// The line delays the signal by one window while the gain follows the newest input, so the gain
// starts to fall before a peak comes out.
void limit_block(MasterState& s, float* x, std::size_t n) noexcept {
  const float ceiling_sq = s.limiter_ceiling_sq;
  const float attack = s.limiter_attack_coef, release = s.limiter_release_coef;
  const bool settles = std::isfinite(attack) && std::isfinite(release);
  unsigned index = s.limiter_index;
  std::uint32_t count = s.limiter_peak_count;
  float peak = s.limiter_peak, gain = s.limiter_gain;
  for (std::size_t i = 0; i < n; ++i) {
    const float in = x[i];
    const float old = s.limiter_line[index];
    s.limiter_line[index] = in;
    if (++index == kLimiterWindow) index = 0;
    const float ax = std::fabs(in);
    // Between rescans the peak can only grow. With the 96-frame window, a peak stays in force for
    // 96 to 191 frames, depending on where in the rhythm it arrives.
    if (ax > peak) peak = ax;
    if (++count == kLimiterWindow) {
      // The newest sample is already in the line, so the rescan includes it.
      peak = line_peak(s.limiter_line);
      count = 0;
    }
    const float peak_sq = peak * peak;
    // A peak of 2 gives a target of 0.944 / 2 = 0.472, which would bring it down to the ceiling.
    const float target = peak_sq > ceiling_sq ? kCeiling / std::sqrt(peak_sq) : 1.0f;
    if (gain != target || !settles) {  // as in the compressor
      const float coef = gain > target ? attack : release;
      gain = (gain - target) * coef + target;
    }
    x[i] = old * gain;
  }
  s.limiter_index = index;
  s.limiter_peak_count = count;
  s.limiter_peak = peak;
  s.limiter_gain = gain;
}

}  // namespace

// One-frame form of compress_block. It shares the state and the lane versions of log and exp, so
// the two can be mixed on one stream. It has no settled shortcut; there the step would return the
// same value.
float master_compress(MasterState& s, float x) noexcept {
  const float over = 0.5f * lane_log(x * x + 1e-20f) * kDbPerNeper + kThresholdDb;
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
  return x * lane_exp(s.gain_reduction_db * -kNeperPerDb);
}

float master_saturate(const Saturation& sat, float x) noexcept {
  if (!(sat.wet > 0.0f && sat.amount > 0.0f)) return x;
  const float k = 2.0f * sat.amount / (1.0f - sat.amount);
  const float s = (k + 1.0f) * x / (k * std::fabs(x) + 1.0f);
  return s * sat.wet + (1.0f - sat.wet) * x;
}

// One-frame form of limit_block on the same line, index and counter.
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
  // At 48000 Hz, 1 ms is 48 frames, half the window, so the gain has covered about 86 percent of
  // the way to its target when the peak comes out.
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

// 0.155 s, or 7440 frames at 48000 Hz. The tests before the cast keep NaN, negative and oversized
// products out of it.
std::uint32_t master_duck_frames(float sr) noexcept {
  const float v = 0.155f * sr;
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

float master_duck(std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                  std::uint32_t duck_frames) noexcept {
  // A kick can be scheduled ahead of `now`; until its frame comes there is no duck.
  if (!last_kick_frame || *last_kick_frame > now) return 1.0f;
  const std::uint64_t since = now - *last_kick_frame;
  if (since >= duck_frames) return 1.0f;
  const float length = std::max(static_cast<float>(duck_frames), 1.0f);
  // Rises in a straight line: 0.45 on the kick's frame, 0.725 after 3720 of 7440 frames, and 1
  // from the end on.
  return (static_cast<float>(since) / length) * kDuckRise + kDuckFloor;
}

// The duck lowers bass, pad and sub-bass; the rest passes at full level. Float sums depend on
// their order, so changing it can change the last bits of the output.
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

// The same stages in the same order as master_after_effects_block. Both advance the filters,
// compressor and limiter held in `m`.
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

void master_mix_block(const VoiceFrame* in, std::size_t n,
                      std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                      std::uint32_t duck_frames, float* out) noexcept {
  // Only frames [lo, hi) can fall inside the duck; before the kick and after its rise the
  // factor is 1.
  std::size_t lo = n, hi = n;
  if (last_kick_frame) {
    const std::uint64_t kick = *last_kick_frame;
    // With now = 1000, n = 256, a kick at 1100 and 7440 duck frames, lo is 100 and hi is 256.
    // Without a kick both stay at n, and the first loop does it all.
    lo = kick > now ? static_cast<std::size_t>(std::min<std::uint64_t>(kick - now, n)) : 0;
    const std::uint64_t end = kick + duck_frames;  // first frame past the rise
    // If the sum wrapped past 64 bits, hi stays at n and master_duck decides frame by frame.
    if (end >= kick)
      hi = end > now ? static_cast<std::size_t>(std::min<std::uint64_t>(end - now, n)) : 0;
    // Keeps lo <= hi, so the three loops together write each frame exactly once.
    hi = std::max(hi, lo);
  }
  for (std::size_t i = 0; i < lo; ++i) out[i] = master_mix(in[i], 1.0f);
  for (std::size_t i = lo; i < hi; ++i)
    out[i] = master_mix(in[i], master_duck(last_kick_frame, now + i, duck_frames));
  for (std::size_t i = hi; i < n; ++i) out[i] = master_mix(in[i], 1.0f);
}

void master_after_effects_block(MasterChain& m, float* x, std::size_t n) noexcept {
  // Any n is accepted: longer blocks are cut to fit the compressor's buffer. The stages keep their
  // state in `m`, so a cut does not restart them.
  for (std::size_t done = 0; done < n; done += kChunk) {
    float* c = x + done;
    const std::size_t len = std::min(kChunk, n - done);
    const float gain = m.state.input_gain * kPreGain;
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) vec4_store(c + i, splat4(gain) * vec4_load(c + i));
    for (; i < len; ++i) c[i] = gain * c[i];
    if (m.eq.enabled) eq_block(m.eq, c, len);
    compress_block(m.state, c, len);
    saturate_block(m.saturation, c, len);
    limit_block(m.state, c, len);
  }
}

// Input and output of the effects are the same buffer, so `x` is overwritten at each stage.
void master_process_block(MasterChain& m, float* x, std::size_t n) noexcept {
  effects_process_block(m.effects, x, x, n);
  master_after_effects_block(m, x, n);
}

float master_process(MasterChain& m, float dry) noexcept {
  const EffectsOut fx = effects_process(m.effects, dry);
  return master_after_effects(m, (fx.c + fx.r) + fx.e);
}

void master_set_input_gain(MasterState& s, float gain) noexcept {
  // The argument order matters for NaN: std::max returns its first argument when the comparison
  // fails, so a NaN gain becomes 0.
  s.input_gain = std::min(4.0f, std::max(0.0f, gain));
}

void master_set_eq(MasterEq& eq, float low_freq, float low_gain_db, float mid_freq,
                   float mid_gain_db, float high_freq, float high_gain_db, float sr) noexcept {
  biquad_set_peaking(eq.low, low_freq, low_gain_db, sr);
  biquad_set_peaking(eq.mid, mid_freq, mid_gain_db, sr);
  biquad_set_peaking(eq.high, high_freq, high_gain_db, sr);
  // With all three gains within 0.05 dB of zero, the EQ is skipped while rendering. The bands are
  // set above either way.
  eq.enabled = std::fabs(low_gain_db) >= 0.05f || std::fabs(mid_gain_db) >= 0.05f ||
               std::fabs(high_gain_db) >= 0.05f;
}

void master_set_saturation(Saturation& sat, float amount, float wet) noexcept {
  // The cap at 0.99 keeps 1 - amount above zero where the saturation divides by it; k then reaches
  // at most about 198. NaN becomes 0 in both settings.
  sat.amount = std::min(0.99f, std::max(0.0f, amount));
  sat.wet = std::min(1.0f, std::max(0.0f, wet));
}

// Leaves `enabled` as it was.
void master_eq_clear(MasterEq& eq) noexcept {
  biquad_clear_state(eq.low);
  biquad_clear_state(eq.mid);
  biquad_clear_state(eq.high);
}
